// Raw datagrams through an engine bridge of two loopback groups (packet
// events off, as the daemon runs them), against a plain recvfrom/sendto
// forwarder thread measured in the same run:
//  - throughput: datagrams per second reaching the sink while a generator
//    offers more than either forwarder carries;
//  - latency: datagrams paced at 10000 per second, each carrying its send
//    time; the sink records the one-way time, reported as p50/p99 in
//    microseconds (counters "p50us", "p99us").

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/ForwardingBench.h"
#include "common/base/Logging.h"
#include "common/exec/TaskExecutor.h"
#include "tessal/engine/Engine.h"
#include "tessal/group/Group.h"

namespace {

using namespace ForwardingBench;

// An engine with raw groups A (receives on its port) and B (sends to the
// sink), bridged.
class EngineBridge {
public:
    explicit EngineBridge(uint16_t sinkPort) : _rxPort(freePort()) {
        if (ILogger* logger = Logging::getLogger()) {
            logger->setMaxLevel(ILogger::Error);
        }
        _engine.performInitialization();
        const nlohmann::json p = enginePolicy();
        _engine.setPolicy(p.dump().c_str());
        _engine.start();
        _engine.createGroup(group("A", _rxPort, freePort()).dump().c_str());
        _engine.createGroup(group("B", freePort(), sinkPort).dump().c_str());
        _engine.createBridge(R"({"id":"ab","groups":["A","B"]})");
        _engine.joinGroup("A");
        _engine.joinGroup("B");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!_ready && std::chrono::steady_clock::now() < deadline) {
            _engine.getMainExecutor()->submitAndWait("benchReady", [this] {
                Group* a = _engine.findGroup("A");
                Group* b = _engine.findGroup("B");
                _ready = a != nullptr && b != nullptr && a->isActiveTransportConnected() &&
                         b->isActiveTransportConnected();
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~EngineBridge() {
        _engine.stop();
        _engine.performCleanup();
    }
    bool ready() const { return _ready; }
    uint16_t port() const { return _rxPort; }

private:
    static nlohmann::json group(const std::string& id, uint16_t rx, uint16_t tx) {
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
    uint16_t _rxPort;
    Engine _engine;
    bool _ready = false;
};

void BM_PlainForwarderThroughput(benchmark::State& state) {
    Sink sink;
    PlainForwarder forwarder(sink.port());
    driveThroughput(state, forwarder.port(), sink);
}

void BM_EngineBridgeThroughput(benchmark::State& state) {
    Sink sink;
    EngineBridge bridge(sink.port());
    if (!bridge.ready()) {
        state.SkipWithError("groups did not connect");
        return;
    }
    driveThroughput(state, bridge.port(), sink);
}

void BM_PlainForwarderLatency10kpps(benchmark::State& state) {
    Sink sink;
    PlainForwarder forwarder(sink.port());
    driveLatency(state, forwarder.port(), sink);
}

void BM_EngineBridgeLatency10kpps(benchmark::State& state) {
    Sink sink;
    EngineBridge bridge(sink.port());
    if (!bridge.ready()) {
        state.SkipWithError("groups did not connect");
        return;
    }
    driveLatency(state, bridge.port(), sink);
}

}  // namespace

BENCHMARK(BM_PlainForwarderThroughput)->UseManualTime()->Iterations(4);
BENCHMARK(BM_EngineBridgeThroughput)->UseManualTime()->Iterations(4);
BENCHMARK(BM_PlainForwarderLatency10kpps)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineBridgeLatency10kpps)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
