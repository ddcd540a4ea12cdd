// Raw datagrams through tessalbridged itself, started as a process the way a
// user runs the example (raw groups gA and gB bridged by b1, on free loopback
// ports; default log level, syslog on), against a plain recvfrom/sendto
// forwarder thread and a batched recvmmsg/sendmmsg one (kBatch per call), all
// measured in the same run, round-robin over kRounds rounds:
//  - saturation: a batched generator offers more than any of them carries for
//    kSaturation; the figures are the datagrams per second that reach the
//    batched sink and the CPU the forwarder used (cores: the forwarder
//    thread's, or every thread of the daemon process);
//  - 10 kpps: kLatencyPackets datagrams paced at 10000 per second, each
//    stamped with its send time; one-way p50 and p99 at the sink, and CPU.
// At 10 kpps the generator also sends straight to the sink ("direct"): what
// each forwarder adds to the one-way delay is its figure less the direct
// path's, and the summary gives those too.
// Each figure carries the machine's 1-minute load average taken when it was
// measured ("load1"); a summary of the medians with their ratios follows the
// benchmark output, and for each daemon run the CPU of its busiest threads.
//
// TESSAL_BENCH_DAEMON names another daemon binary to measure instead of this
// build's. TESSAL_BENCH_BASELINE_DAEMON names a second one (an older build)
// measured in every round right after the first ("baseline"), so that a
// before-and-after figure is taken under the same load. For less noise, pin
// the run to a set of cores: taskset -c 4-7 build/release/bench/DaemonBridgeBench.

#include "bench/ForwardingBench.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

namespace {

using namespace ForwardingBench;

constexpr auto kSaturation = std::chrono::milliseconds(3000);
constexpr int kLatencyPackets = 30000;  // three seconds at 10 kpps
constexpr int kRounds = 3;

const char* daemonPath() {
    const char* path = std::getenv("TESSAL_BENCH_DAEMON");
    return (path != nullptr && *path != '\0') ? path : TESSALBRIDGED_PATH;
}

// The daemon measured beside it, or null.
const char* baselineDaemonPath() {
    const char* path = std::getenv("TESSAL_BENCH_BASELINE_DAEMON");
    return (path != nullptr && *path != '\0') ? path : nullptr;
}

// tessalbridged in its own scratch directory, bridging a free receive port to
// the sink.
class Daemon {
public:
    explicit Daemon(uint16_t sinkPort, const char* binary = daemonPath()) : _rxPort(freePort()) {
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
            ::execl(binary, binary, cfg.c_str(), "-allowmulti", static_cast<char*>(nullptr));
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
    bool ready(const BatchedSink& sink) const {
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

    // CPU time of every thread of the process, by thread name (threads of
    // one name summed), in nanoseconds.
    std::map<std::string, uint64_t> threadCpuNanos() const {
        std::map<std::string, uint64_t> out;
        const std::string tasks = "/proc/" + std::to_string(_pid) + "/task";
        DIR* dir = ::opendir(tasks.c_str());
        if (dir == nullptr) {
            return out;
        }
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            const std::string base = tasks + "/" + entry->d_name;
            std::string name;
            std::getline(std::ifstream(base + "/comm"), name);
            uint64_t nanos = 0;
            std::ifstream(base + "/schedstat") >> nanos;
            out[name] += nanos;
        }
        ::closedir(dir);
        return out;
    }
    uint64_t cpuNanos() const {
        uint64_t total = 0;
        for (const auto& [name, nanos] : threadCpuNanos()) {
            total += nanos;
        }
        return total;
    }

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

// The baseline daemon in the shape the drivers want.
class BaselineDaemon : public Daemon {
public:
    explicit BaselineDaemon(uint16_t sinkPort) : Daemon(sinkPort, baselineDaemonPath()) {}
};

// No forwarder at all: the generator sends to the sink itself.
class DirectPath {
public:
    explicit DirectPath(uint16_t sinkPort) : _sinkPort(sinkPort) {}
    bool ready(const BatchedSink&) const { return true; }
    uint16_t port() const { return _sinkPort; }
    uint64_t cpuNanos() const { return 0; }
    std::map<std::string, uint64_t> threadCpuNanos() const { return {}; }

private:
    uint16_t _sinkPort;
};

// A forwarder thread in the shape the drivers want.
template <typename Forwarder>
class ThreadSubject {
public:
    explicit ThreadSubject(uint16_t sinkPort) : _forwarder(sinkPort) {}
    bool ready(const BatchedSink&) const { return true; }
    uint16_t port() { return _forwarder.port(); }
    uint64_t cpuNanos() { return _forwarder.cpuNanos(); }
    std::map<std::string, uint64_t> threadCpuNanos() const { return {}; }

private:
    Forwarder _forwarder;
};

enum Mode_t { mdSaturation, mdPaced };
const char* const kSubjects[] = {"direct", "plain", "batched", "daemon", "baseline"};

struct Figure {
    double value;
    double load;
};
// subject -> figure name -> one entry per round.
std::map<std::string, std::map<std::string, std::vector<Figure>>> g_figures;
std::vector<std::string> g_threadReports;

void record(benchmark::State& state, const std::string& subject, const char* name, double value, double load) {
    state.counters[name] = value;
    g_figures[subject][name].push_back({value, load});
}

double secondsBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Keeps a line with the CPU of the daemon's busiest threads over a measurement
// (nothing for a forwarder thread, which has no thread list).
void noteBusiestThreads(const std::string& subject, const char* when, const std::map<std::string, uint64_t>& before,
                        const std::map<std::string, uint64_t>& after, double seconds, double load) {
    if (after.empty()) {
        return;
    }
    std::vector<std::pair<double, std::string>> busiest;
    for (const auto& [name, nanos] : after) {
        auto earlier = before.find(name);
        const uint64_t used = nanos - (earlier != before.end() ? earlier->second : 0);
        busiest.emplace_back(static_cast<double>(used) / 1e9 / seconds, name);
    }
    std::sort(busiest.rbegin(), busiest.rend());
    std::ostringstream line;
    line << subject << " threads at " << when << " (load " << load << "):";
    for (size_t i = 0; i < busiest.size() && i < 6; ++i) {
        char figure[32];
        std::snprintf(figure, sizeof(figure), " %.0f%%", busiest[i].first * 100);
        line << " " << busiest[i].second << figure;
    }
    g_threadReports.push_back(line.str());
}

template <typename Subject>
void saturate(benchmark::State& state, const std::string& subject, Subject& forwarder, BatchedSink& sink) {
    for (auto _ : state) {
        const uint64_t base = sink.count();
        const uint64_t cpuBefore = forwarder.cpuNanos();
        const auto threadsBefore = forwarder.threadCpuNanos();
        const auto begin = std::chrono::steady_clock::now();
        const uint64_t offered = offerBatched(forwarder.port(), kSaturation);
        const auto [seen, lastArrival] = waitForQuiet(sink);
        const uint64_t cpuAfter = forwarder.cpuNanos();
        const auto threadsAfter = forwarder.threadCpuNanos();
        const double seconds = secondsBetween(begin, lastArrival);
        const double load = loadAverage();
        state.SetIterationTime(seconds);
        record(state, subject, "delivered_per_s", static_cast<double>(seen - base) / seconds, load);
        record(state, subject, "cpu_cores_saturated", static_cast<double>(cpuAfter - cpuBefore) / 1e9 / seconds,
               load);
        state.counters["offered_per_s"] = static_cast<double>(offered) / secondsBetween(begin, begin + kSaturation);
        state.counters["load1"] = load;

        noteBusiestThreads(subject, "saturation", threadsBefore, threadsAfter, seconds, load);
    }
}

template <typename Subject>
void pace(benchmark::State& state, const std::string& subject, Subject& forwarder, BatchedSink& sink) {
    const int generator = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(forwarder.port());
    uint8_t payload[kPayload] = {'T'};
    for (auto _ : state) {
        sink.takeDelays();
        const uint64_t cpuBefore = forwarder.cpuNanos();
        const auto threadsBefore = forwarder.threadCpuNanos();
        const auto begin = std::chrono::steady_clock::now();
        auto next = begin;
        for (int i = 0; i < kLatencyPackets; ++i) {
            std::this_thread::sleep_until(next);
            const int64_t sent = nowNs();
            std::memcpy(payload + 1, &sent, sizeof sent);
            ::sendto(generator, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            next += std::chrono::microseconds(100);
        }
        const auto end = std::chrono::steady_clock::now();
        const uint64_t cpuAfter = forwarder.cpuNanos();
        const auto threadsAfter = forwarder.threadCpuNanos();
        std::this_thread::sleep_for(kQuiet * 4);
        std::vector<int64_t> delays = sink.takeDelays();
        std::sort(delays.begin(), delays.end());
        const double seconds = secondsBetween(begin, end);
        const double load = loadAverage();
        state.SetIterationTime(seconds);
        record(state, subject, "p50us", quantileUs(delays, 0.50), load);
        record(state, subject, "p99us", quantileUs(delays, 0.99), load);
        record(state, subject, "cpu_cores_10kpps", static_cast<double>(cpuAfter - cpuBefore) / 1e9 / seconds, load);
        state.counters["lost"] = static_cast<double>(kLatencyPackets) - static_cast<double>(delays.size());
        state.counters["load1"] = load;
        noteBusiestThreads(subject, "10 kpps", threadsBefore, threadsAfter, seconds, load);
    }
    ::close(generator);
}

template <typename Subject>
void measure(benchmark::State& state, const std::string& subject, Mode_t mode) {
    BatchedSink sink;
    Subject forwarder(sink.port());
    if (!forwarder.ready(sink)) {
        state.SkipWithError("the daemon did not forward");
        return;
    }
    if (mode == mdSaturation) {
        saturate(state, subject, forwarder, sink);
    } else {
        pace(state, subject, forwarder, sink);
    }
}

void registerRound(int round) {
    for (Mode_t mode : {mdSaturation, mdPaced}) {
        for (int s = 0; s < 5; ++s) {
            // The direct path forwards nothing to saturate.
            if ((s == 0 && mode == mdSaturation) || (s == 4 && baselineDaemonPath() == nullptr)) {
                continue;
            }
            const std::string subject = kSubjects[s];
            const std::string name = std::string("BM_") + (mode == mdSaturation ? "Saturation/" : "Paced10kpps/") +
                                     subject + "/round:" + std::to_string(round);
            std::function<void(benchmark::State&)> run;
            if (s == 0) {
                run = [subject, mode](benchmark::State& st) { measure<DirectPath>(st, subject, mode); };
            } else if (s == 1) {
                run = [subject, mode](benchmark::State& st) { measure<ThreadSubject<PlainForwarder>>(st, subject, mode); };
            } else if (s == 2) {
                run = [subject, mode](benchmark::State& st) {
                    measure<ThreadSubject<BatchedForwarder>>(st, subject, mode);
                };
            } else if (s == 3) {
                run = [subject, mode](benchmark::State& st) { measure<Daemon>(st, subject, mode); };
            } else {
                run = [subject, mode](benchmark::State& st) { measure<BaselineDaemon>(st, subject, mode); };
            }
            benchmark::RegisterBenchmark(name.c_str(), run)
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    }
}

// The median figure of a subject, with the load it was measured at.
Figure median(const std::string& subject, const char* name) {
    std::vector<Figure> figures = g_figures[subject][name];
    if (figures.empty()) {
        return {0, 0};
    }
    std::sort(figures.begin(), figures.end(), [](const Figure& a, const Figure& b) { return a.value < b.value; });
    return figures[(figures.size() - 1) / 2];
}

void printSummary() {
    struct Row {
        const char* name;
        const char* label;
        double scale;
        const char* unit;
        bool overDirect;  // less the direct path's median
    };
    const Row rows[] = {
        {"delivered_per_s", "delivered at saturation", 1e-3, "k/s", false},
        {"cpu_cores_saturated", "CPU at saturation", 1, "cores", false},
        {"p50us", "one-way p50 at 10 kpps", 1, "us", false},
        {"p99us", "one-way p99 at 10 kpps", 1, "us", false},
        {"p50us", "added p50 at 10 kpps", 1, "us", true},
        {"p99us", "added p99 at 10 kpps", 1, "us", true},
        {"cpu_cores_10kpps", "CPU at 10 kpps", 100, "%", false},
    };
    const bool baseline = baselineDaemonPath() != nullptr;
    std::printf("\nMedians of %d rounds (1-minute load average when measured in brackets); daemon %s", kRounds,
                daemonPath());
    if (baseline) {
        std::printf(", baseline %s", baselineDaemonPath());
    }
    std::printf("\n");
    const Figure direct50 = median("direct", "p50us");
    const Figure direct99 = median("direct", "p99us");
    std::printf("direct path at 10 kpps: p50 %.1f us (%.1f), p99 %.1f us (%.1f)\n", direct50.value, direct50.load,
                direct99.value, direct99.load);
    std::printf("%-26s %22s %22s %22s", "", "plain", "batched", "daemon");
    if (baseline) {
        std::printf(" %22s", "baseline");
    }
    std::printf(" %15s %13s", "daemon/batched", "daemon/plain");
    if (baseline) {
        std::printf(" %16s", "daemon/baseline");
    }
    std::printf("\n");
    for (const Row& row : rows) {
        const char* subjects[] = {"plain", "batched", "daemon", "baseline"};
        Figure figures[4];
        const int count = baseline ? 4 : 3;
        for (int i = 0; i < count; ++i) {
            figures[i] = median(subjects[i], row.name);
            if (row.overDirect) {
                figures[i].value -= (std::string(row.name) == "p50us" ? direct50 : direct99).value;
            }
        }
        std::printf("%-26s", row.label);
        for (int i = 0; i < count; ++i) {
            char cell[48];
            std::snprintf(cell, sizeof(cell), "%.1f %s (%.1f)", figures[i].value * row.scale, row.unit,
                          figures[i].load);
            std::printf(" %22s", cell);
        }
        auto ratio = [&](int a, int b) { return figures[b].value != 0 ? figures[a].value / figures[b].value : 0.0; };
        std::printf(" %14.2fx %12.2fx", ratio(2, 1), ratio(2, 0));
        if (baseline) {
            std::printf(" %15.2fx", ratio(2, 3));
        }
        std::printf("\n");
    }
    for (const std::string& line : g_threadReports) {
        std::printf("%s\n", line.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int round = 1; round <= kRounds; ++round) {
        registerRound(round);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary();
    return 0;
}
