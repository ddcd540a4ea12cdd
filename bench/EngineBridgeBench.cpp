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

#include "common/base/Logging.h"
#include "common/exec/TaskExecutor.h"
#include "tessal/engine/Engine.h"
#include "tessal/group/Group.h"

namespace {

constexpr auto kBlast = std::chrono::milliseconds(500);
constexpr auto kQuiet = std::chrono::milliseconds(50);
constexpr size_t kPayload = 172;
constexpr int kLatencyPackets = 20000;  // two seconds at 10 kpps

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int boundSocket(uint16_t port = 0) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    const timeval tick{0, 100 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof(tick));
    int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    return fd;
}

uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

uint16_t freePort() {
    const int fd = boundSocket();
    const uint16_t port = portOf(fd);
    ::close(fd);
    return port;
}

// Counts arrivals and, for datagrams stamped with their send time, keeps the
// one-way delay.
class Sink {
public:
    Sink() : _fd(boundSocket()), _thread([this] { run(); }) {}
    ~Sink() {
        _stop.store(true);
        _thread.join();
        ::close(_fd);
    }
    uint16_t port() { return portOf(_fd); }
    uint64_t count() const { return _count.load(std::memory_order_acquire); }
    std::vector<int64_t> takeDelays() {
        std::lock_guard<std::mutex> guard(_lock);
        std::vector<int64_t> out;
        out.swap(_delays);
        return out;
    }

private:
    void run() {
        uint8_t buffer[2048];
        while (!_stop.load()) {
            const ssize_t n = ::recv(_fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                continue;
            }
            if (static_cast<size_t>(n) >= sizeof(int64_t) + 1 && buffer[0] == 'T') {
                int64_t sent;
                std::memcpy(&sent, buffer + 1, sizeof sent);
                std::lock_guard<std::mutex> guard(_lock);
                _delays.push_back(nowNs() - sent);
            }
            _count.fetch_add(1, std::memory_order_release);
        }
    }
    int _fd;
    std::atomic<bool> _stop{false};
    std::atomic<uint64_t> _count{0};
    std::mutex _lock;
    std::vector<int64_t> _delays;  // guarded by _lock
    std::thread _thread;
};

class PlainForwarder {
public:
    explicit PlainForwarder(uint16_t sinkPort)
        : _fd(boundSocket()), _out(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), _target(loopback(sinkPort)),
          _thread([this] { run(); }) {}
    ~PlainForwarder() {
        _stop.store(true);
        _thread.join();
        ::close(_fd);
        ::close(_out);
    }
    uint16_t port() { return portOf(_fd); }

private:
    void run() {
        uint8_t buffer[4096];
        while (!_stop.load()) {
            sockaddr_storage from{};
            socklen_t len = sizeof(from);
            const ssize_t n = ::recvfrom(_fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0) {
                ::sendto(_out, buffer, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&_target),
                         sizeof(_target));
            }
        }
    }
    int _fd;
    int _out;
    sockaddr_in _target;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// An engine with raw groups A (receives on its port) and B (sends to the
// sink), bridged.
class EngineBridge {
public:
    explicit EngineBridge(uint16_t sinkPort) : _rxPort(freePort()) {
        if (ILogger* logger = Logging::getLogger()) {
            logger->setMaxLevel(ILogger::Error);
        }
        _engine.performInitialization();
        nlohmann::json p;
        p["dataDirectory"] = "/tmp";
        p["security"]["certificate"]["certificate"] = "bench";
        p["security"]["certificate"]["key"] = "bench";
        p["internals"]["watchdog"]["enabled"] = false;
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

void driveThroughput(benchmark::State& state, uint16_t port, const Sink& sink) {
    const std::string payload(kPayload, 'x');
    const int generator = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(port);
    uint64_t offered = 0;
    uint64_t forwarded = 0;
    for (auto _ : state) {
        const uint64_t base = sink.count();
        const auto begin = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - begin < kBlast) {
            for (int k = 0; k < 64; ++k) {
                ::sendto(generator, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            }
            offered += 64;
        }
        uint64_t seen = sink.count();
        auto lastArrival = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - lastArrival < kQuiet) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const uint64_t now = sink.count();
            if (now != seen) {
                seen = now;
                lastArrival = std::chrono::steady_clock::now();
            }
        }
        forwarded += seen - base;
        state.SetIterationTime(std::chrono::duration<double>(lastArrival - begin).count());
    }
    ::close(generator);
    state.SetItemsProcessed(static_cast<int64_t>(forwarded));
    state.counters["dropped"] = static_cast<double>(offered - forwarded);
}

void driveLatency(benchmark::State& state, uint16_t port, Sink& sink) {
    const int generator = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(port);
    uint8_t payload[kPayload] = {'T'};
    std::vector<int64_t> delays;
    for (auto _ : state) {
        sink.takeDelays();
        const auto begin = std::chrono::steady_clock::now();
        auto next = begin;
        for (int i = 0; i < kLatencyPackets; ++i) {
            std::this_thread::sleep_until(next);
            const int64_t sent = nowNs();
            std::memcpy(payload + 1, &sent, sizeof sent);
            ::sendto(generator, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            next += std::chrono::microseconds(100);
        }
        std::this_thread::sleep_for(kQuiet * 4);
        auto taken = sink.takeDelays();
        delays.insert(delays.end(), taken.begin(), taken.end());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
    ::close(generator);
    std::sort(delays.begin(), delays.end());
    auto at = [&](double q) {
        return delays.empty() ? 0.0 : static_cast<double>(delays[static_cast<size_t>(q * (delays.size() - 1))]) / 1000.0;
    };
    state.counters["p50us"] = at(0.50);
    state.counters["p99us"] = at(0.99);
    state.counters["received"] = static_cast<double>(delays.size());
}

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
