// Raw datagrams through tessalbridged itself, started as a process on the
// example's bridge shape (raw groups gA and gB bridged by b1, on free loopback
// ports; log level warning), against the plain one-thread recvfrom/sendto
// forwarder and the direct path (generator to sink, the floor), each measured
// in the same run:
//  - throughput: 5 s of saturation, forwarded datagrams per second;
//  - latency: 5 s paced at 10 kpps, one-way p50/p99 in microseconds.
// Three repetitions each; read the medians. "dropped" and "lost" give the loss.

#include "bench/ForwardingBench.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using namespace ForwardingBench;

constexpr auto kRun = std::chrono::milliseconds(5000);
constexpr int kLatencyPackets = 50000;  // five seconds at 10 kpps

// tessalbridged in its own scratch directory, bridging a free receive port to
// the sink.
class Daemon {
public:
    explicit Daemon(uint16_t sinkPort) : _rxPort(freePort()) {
        char pattern[] = "/tmp/tessal-daemon-bench.XXXXXX";
        const char* dir = ::mkdtemp(pattern);
        if (dir == nullptr) {
            return;
        }
        _dir = dir;
        const std::string bridging = _dir + "/bridging.json";
        std::ofstream(bridging) << R"({"bridges":[{"id":"b1","groups":["gA","gB"]}],"groups":[)"
                                << group("gA", _rxPort, freePort()) << "," << group("gB", freePort(), sinkPort)
                                << "]}";
        const std::string configuration = _dir + "/daemon.json";
        std::ofstream(configuration) << R"({"id":"bench-)" << ::getpid() << R"(","bridgingConfigurationFileName":")"
                                     << bridging
                                     << R"(","bridgingConfigurationFileCheckSecs":0,"configurationCheckSignalName":"",)"
                                     << R"("enginePolicy":{"dataDirectory":")" << _dir
                                     << R"(","networking":{"defaultNic":"lo"},)"
                                     << R"("security":{"certificate":{"certificate":"bench","key":"bench"}}}})";
        _pid = ::fork();
        if (_pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string cfg = "-cfg:" + configuration;
            ::execl(TESSALBRIDGED_PATH, TESSALBRIDGED_PATH, cfg.c_str(), "-ll:2", "-nosyslog", "-allowmulti",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Daemon() {
        if (_pid > 0) {
            ::kill(_pid, SIGINT);
            ::waitpid(_pid, nullptr, 0);
        }
        if (!_dir.empty()) {
            std::system(("rm -rf '" + _dir + "'").c_str());
        }
    }

    // Sends probes until one crosses the bridge (the groups join some time
    // after the start).
    bool waitUntilForwarding(const Sink& sink) const {
        const int generator = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = loopback(_rxPort);
        const uint64_t before = sink.count();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool crossed = false;
        while (!crossed && std::chrono::steady_clock::now() < deadline) {
            ::sendto(generator, "p", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            crossed = sink.count() > before;
        }
        ::close(generator);
        std::this_thread::sleep_for(kQuiet);
        return crossed;
    }

    uint16_t port() const { return _rxPort; }

private:
    static std::string group(const std::string& id, uint16_t rx, uint16_t tx) {
        return R"({"id":")" + id + R"(","type":3,"interfaceName":"lo","blockAdvertising":true,)" +
               R"("rx":{"address":"127.0.0.1","port":)" + std::to_string(rx) + R"(},)" +
               R"("tx":{"address":"127.0.0.1","port":)" + std::to_string(tx) + "}}";
    }

    uint16_t _rxPort;
    std::string _dir;
    pid_t _pid = -1;
};

void BM_DirectThroughput(benchmark::State& state) {
    Sink sink;
    driveThroughput(state, sink.port(), sink, kRun);
}

void BM_PlainForwarderThroughput(benchmark::State& state) {
    Sink sink;
    PlainForwarder forwarder(sink.port());
    driveThroughput(state, forwarder.port(), sink, kRun);
}

void BM_DaemonThroughput(benchmark::State& state) {
    Sink sink;
    Daemon daemon(sink.port());
    if (!daemon.waitUntilForwarding(sink)) {
        state.SkipWithError("the daemon did not forward");
        return;
    }
    driveThroughput(state, daemon.port(), sink, kRun);
}

void BM_DirectLatency10kpps(benchmark::State& state) {
    Sink sink;
    driveLatency(state, sink.port(), sink, kLatencyPackets);
}

void BM_PlainForwarderLatency10kpps(benchmark::State& state) {
    Sink sink;
    PlainForwarder forwarder(sink.port());
    driveLatency(state, forwarder.port(), sink, kLatencyPackets);
}

void BM_DaemonLatency10kpps(benchmark::State& state) {
    Sink sink;
    Daemon daemon(sink.port());
    if (!daemon.waitUntilForwarding(sink)) {
        state.SkipWithError("the daemon did not forward");
        return;
    }
    sink.takeDelays();
    driveLatency(state, daemon.port(), sink, kLatencyPackets);
}

}  // namespace

BENCHMARK(BM_DirectThroughput)->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainForwarderThroughput)->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_DaemonThroughput)->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_DirectLatency10kpps)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainForwarderLatency10kpps)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonLatency10kpps)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
