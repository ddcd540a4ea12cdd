// Raw datagrams through an engine bridge of a direct raw group A and a raw
// group G, with G either direct (the baseline measured in the same run) or
// behind the test router over a TLS ("tcp"), WebSocket ("wss") or QUIC link:
//  - out: generator -> A's receive port -> bridge -> G -> G's transmit port
//    (direct) or G's stream -> router in tap mode -> one datagram per stream
//    message to the sink;
//  - in: generator -> G's receive port (direct) or the router's injection
//    port -> G's stream -> G -> bridge -> A -> A's transmit port (the sink).
// Each case offers more than the path carries for 5 s, three times; the
// counter "median_pps" is the median of the three rates at the sink, counting
// only what arrived within the 5 s, "after_window" what a backlog delivered
// later ("drain_ms" how long that took, median), "dropped" what never
// arrived, "ratio" the rate against the direct path of the same direction
// and size measured earlier in the same run, "load" the 1-minute load
// average as the case began. Payloads of 172 and 1200 bytes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/ForwardingBench.h"
#include "common/base/Logging.h"
#include "common/exec/TaskExecutor.h"
#include "config/Keltohub.h"
#include "tessal/engine/Engine.h"
#include "tessal/group/Group.h"
#include "tessal/transport/testing/LeafForTests.h"
#include "tessal/transport/testing/TestRouter.h"

namespace {

using namespace ForwardingBench;
using TestSupport::TestRouter;

enum Path_t { pDirect = 0, pTls = 1, pWss = 2, pQuic = 3 };

nlohmann::json rawGroup(const std::string& id, uint16_t rx, uint16_t tx) {
    nlohmann::json g;
    g["type"] = 3;
    g["id"] = id;
    g["interfaceName"] = "lo";
    g["rx"]["address"] = "127.0.0.1";
    g["rx"]["port"] = rx;
    g["tx"]["address"] = "127.0.0.1";
    g["tx"]["port"] = tx;
    g["blockAdvertising"] = true;
    g["disablePacketEvents"] = true;
    return g;
}

// The engine, A and G bridged, and for a linked G the router. out: the sink
// takes G's traffic (else A's). entry() is the port the generator feeds.
class LinkBridge {
public:
    LinkBridge(Path_t path, bool out, uint16_t sinkPort) : _aRx(freePort()), _gRx(freePort()) {
        if (ILogger* logger = Logging::getLogger()) {
            logger->setMaxLevel(ILogger::Error);
        }
        if (path != pDirect) {
            TestRouter::Options options;
            options.webSocket = path == pWss;
            options.tls = path == pTls;
            options.quic = path == pQuic;
            options.streamMode = TestRouter::smTap;
            options.tapPort = sinkPort;
            options.injectStreams = {"G"};
            options.observationLimit = 16;
            _router = std::make_unique<TestRouter>(options);
            if (!_router->start()) {
                return;
            }
        }
        _engine.performInitialization();
        const nlohmann::json p = enginePolicy();
        _engine.setPolicy(p.dump().c_str());
        _engine.start();
        _engine.createGroup(rawGroup("A", _aRx, out ? freePort() : sinkPort).dump().c_str());
        nlohmann::json g = rawGroup("G", _gRx, out ? sinkPort : freePort());
        if (_router) {
            const TestRouter::Server_t server =
                path == pTls ? TestRouter::svTls : (path == pWss ? TestRouter::svWebSocket : TestRouter::svQuic);
            ConfigurationObjects::Keltohub entry = TestSupport::routerEntry(*_router, server);
            entry.host.address = "127.0.0.1";
            entry.host.port = _router->port(server);
            entry.protocol = path == pTls ? ConfigurationObjects::Keltohub::ptTcp
                                          : (path == pWss ? ConfigurationObjects::Keltohub::ptWss
                                                          : ConfigurationObjects::Keltohub::ptQuic);
            g["keltohubs"] = nlohmann::json::array({nlohmann::json(entry)});
        }
        _engine.createGroup(g.dump().c_str());
        _engine.createBridge(R"({"id":"ag","groups":["A","G"]})");
        _engine.joinGroup("A");
        _engine.joinGroup("G");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!_ready && std::chrono::steady_clock::now() < deadline) {
            _engine.getMainExecutor()->submitAndWait("benchReady", [this] {
                Group* a = _engine.findGroup("A");
                Group* gr = _engine.findGroup("G");
                _ready = a != nullptr && gr != nullptr && a->isActiveTransportConnected() &&
                         gr->isActiveTransportConnected();
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        _entry = out ? _aRx : (_router ? static_cast<uint16_t>(_router->injectPort(0)) : _gRx);
    }
    ~LinkBridge() {
        _engine.stop();
        _engine.performCleanup();
    }
    bool ready() const { return _ready; }
    uint16_t entry() const { return _entry; }

private:
    uint16_t _aRx;
    uint16_t _gRx;
    uint16_t _entry = 0;
    std::unique_ptr<TestRouter> _router;
    Engine _engine;
    bool _ready = false;
};

// The direct path's median by direction and size, for the linked cases that
// run after it in the same process.
std::map<std::pair<bool, size_t>, double>& directMedians() {
    static std::map<std::pair<bool, size_t>, double> medians;
    return medians;
}

void BM_RouterLink(benchmark::State& state, Path_t path, bool out) {
    const size_t size = static_cast<size_t>(state.range(0));
    Sink sink;
    LinkBridge bridge(path, out, sink.port());
    if (!bridge.ready()) {
        state.SkipWithError("groups did not connect");
        return;
    }
    const std::string payload(size, 'x');
    const int generator = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(bridge.entry());
    const double load = loadAverage();
    std::vector<double> rates;
    std::vector<double> drainMs;
    uint64_t offered = 0;
    uint64_t inWindow = 0;
    uint64_t drained = 0;
    constexpr auto kWindow = std::chrono::seconds(5);
    for (auto _ : state) {
        const uint64_t base = sink.count();
        const auto begin = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - begin < kWindow) {
            for (int k = 0; k < 64; ++k) {
                ::sendto(generator, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof(to));
            }
            offered += 64;
        }
        // The rate counts what reached the sink within the window; what a
        // backlog delivers afterwards is only reported, and drained before
        // the next run starts.
        const auto end = std::chrono::steady_clock::now();
        const uint64_t atEnd = sink.count();
        const auto [seen, lastArrival] = waitForQuiet(sink);
        const double seconds = std::chrono::duration<double>(end - begin).count();
        inWindow += atEnd - base;
        drained += seen - atEnd;
        rates.push_back(static_cast<double>(atEnd - base) / seconds);
        drainMs.push_back(
            lastArrival > end ? std::chrono::duration<double, std::milli>(lastArrival - end).count() : 0.0);
        state.SetIterationTime(seconds);
    }
    ::close(generator);
    const double pps = median(rates);
    state.SetItemsProcessed(static_cast<int64_t>(inWindow));
    state.counters["median_pps"] = pps;
    state.counters["dropped"] = static_cast<double>(offered - inWindow - drained);
    state.counters["after_window"] = static_cast<double>(drained);
    state.counters["drain_ms"] = median(drainMs);
    state.counters["load"] = load;
    if (path == pDirect) {
        directMedians()[{out, size}] = pps;
    } else if (const auto it = directMedians().find({out, size}); it != directMedians().end() && it->second > 0) {
        state.counters["ratio"] = pps / it->second;
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_RouterLink, direct_out, pDirect, true)->Arg(172)->Arg(1200)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_RouterLink, tls_out, pTls, true)->Arg(172)->Arg(1200)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_RouterLink, wss_out, pWss, true)->Arg(172)->Arg(1200)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_RouterLink, quic_out, pQuic, true)->Arg(172)->Arg(1200)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_RouterLink, direct_in, pDirect, false)->Arg(172)->Arg(1200)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_RouterLink, tls_in, pTls, false)->Arg(172)->Arg(1200)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_RouterLink, wss_in, pWss, false)->Arg(172)->Arg(1200)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_RouterLink, quic_in, pQuic, false)->Arg(172)->Arg(1200)->UseManualTime()->Iterations(3);
