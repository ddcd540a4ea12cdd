// Talkers per core of an audio bridge as the daemon runs it (the flat API,
// an 8000 Hz mono engine without hardware audio, the null speaker as the
// groups' output): N talkers of 20 ms G.711 mu-law into group A for 10 s,
// bridged one stream per talker to group B as Opus at 16 kbit/s, 20 ms.
//
// The figure is N / (CPU of the process's engine threads / wall time), the
// CPU of the benchmark's own generator and sink threads taken out. In the
// same run, the baseline: the same frames decoded with the G.711 decoder and
// encoded with the Opus encoder alone, one of each per talker, on one
// thread; its talkers per core are N x 10 s / its CPU time. "ratio" is the
// bridge's figure over the codecs' (1: the bridge costs what the codecs
// cost). "pacedRatio" is the same over the codecs run at the talk's pace,
// one round of frames per 20 ms with the thread asleep between rounds: the
// codecs' state and code leave the caches between frames, as they do in the
// bridge, and at few talkers that alone costs the codecs about twice their
// back-to-back CPU. "delivered" is the share of the frames sent that left B, "load" the
// one-minute load average at the end. "switchesPerFrameTime" counts the
// context switches of the engine's threads (voluntary and involuntary) per
// 20 ms of the talk: the fixed cost of a tick, whatever the talkers.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/ForwardingBench.h"
#include "tessal/api/TessalApi.h"
#include "tessal/engine/testing/AudioPolicyForTests.h"
#include "tessal/engine/testing/RawGroupJsonForTests.h"
#include "tessal/media/codecs/G711.h"
#include "tessal/media/codecs/IDecoder.h"
#include "tessal/media/codecs/IEncoder.h"
#include "tessal/media/codecs/RtpPayloadManager.h"

namespace {

using namespace ForwardingBench;

constexpr int kSeconds = 10;
constexpr int kFramesPerSecond = 50;
constexpr size_t kFrameSamples = 160;
constexpr const char* kNullSpeakerName = "76964560-4910-4523-9F06-0CA9ADCB7490";
constexpr const char* kOpusName = "ctOpus16000";  // what group B sends (encoder 25)

std::atomic<int> g_joined{0};
std::atomic<int> g_bridges{0};

// Context switches of this process's threads that are not the benchmark's
// own (those keep the process's name).
uint64_t engineThreadSwitches() {
    uint64_t total = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return 0;
    }
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::string name;
        std::getline(std::ifstream(dir + "/comm"), name);
        if (name.rfind("AudioBridgeBen", 0) == 0) {
            continue;
        }
        std::ifstream status(dir + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                total += std::stoull(line.substr(line.find(':') + 1));
            }
        }
    }
    ::closedir(tasks);
    return total;
}

uint64_t clockNanos(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// One second of mu-law frames per talker: a tone of its own frequency.
std::vector<std::vector<uint8_t>> talkerFrames(int talker) {
    const double hz = 300.0 + 11.0 * talker;
    std::vector<std::vector<uint8_t>> frames;
    for (int f = 0; f < kFramesPerSecond; f++) {
        frames.push_back(EngineTestSupport::ulawTone(static_cast<uint32_t>(f), hz, kFrameSamples));
    }
    return frames;
}

// The library, once per process: groups A (G.711) and B (Opus, to the sink)
// in one multistream bridge.
class AudioBridge {
public:
    explicit AudioBridge(uint16_t sinkPort) : _rxPort(freePort()) {
        G711::initializeTables();
        tessalSetLogLevel(1);
        TessalEventCallbacks table{};
        table.onGroupJoined = [](const char*, const char*) { g_joined++; };
        table.onBridgeCreated = [](const char*, const char*) { g_bridges++; };
        tessalRegisterEventCallbacks(&table);
        const nlohmann::json p = EngineTestSupport::audioPolicy("/tmp", {{"networking", {{"defaultNic", "lo"}}}, {"audio", {{"enabled", true}}}});
        if (tessalInitialize(p.dump().c_str(), "{}", nullptr) != 0 || tessalStart() != 0) {
            return;
        }
        int speaker = -1;
        const nlohmann::json devices = nlohmann::json::parse(tessalGetAudioDevices(), nullptr, false);
        if (devices.is_object() && devices.contains("list")) {
            for (const auto& d : devices["list"]) {
                if (d.value("name", "") == kNullSpeakerName && d.value("direction", 0) == 2) {
                    speaker = d.value("deviceId", -1);
                }
            }
        }
        tessalCreateGroup(EngineTestSupport::audioBridgeGroup("A", _rxPort, freePort(), 1, speaker).dump().c_str());
        tessalCreateGroup(EngineTestSupport::audioBridgeGroup("B", freePort(), sinkPort, 25, speaker).dump().c_str());
        tessalCreateBridge(R"({"id":"ab","groups":["A","B"]})");
        tessalJoinGroup("A");
        tessalJoinGroup("B");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((g_joined < 2 || g_bridges < 1) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        _ready = g_joined == 2 && g_bridges == 1;
    }
    ~AudioBridge() { tessalShutdown(); }
    bool ready() const { return _ready; }
    uint16_t port() const { return _rxPort; }

private:
    uint16_t _rxPort;
    bool _ready = false;
};

// Counts the datagrams reaching its port on a thread of its own. It empties
// the socket every 5 ms rather than sleeping in a read: a reader blocked on
// the socket is woken by each arrival in the sending thread's system call,
// and on a busy machine preempts that thread, which would charge the bridge's
// sender for the sink's wake-ups.
class CountingSink {
public:
    CountingSink() : _fd(boundSocket()), _thread([this] { run(); }) {}
    ~CountingSink() {
        _stop = true;
        _thread.join();
        ::close(_fd);
    }
    uint16_t port() const { return portOf(_fd); }
    uint64_t count() const { return _count; }
    uint64_t cpuNanos() { return threadCpuNanos(_thread); }

private:
    static constexpr unsigned kSlots = 64;
    void run() {
        std::vector<uint8_t> buffers(kSlots * 2048);
        mmsghdr messages[kSlots]{};
        iovec vectors[kSlots]{};
        for (unsigned i = 0; i < kSlots; ++i) {
            vectors[i] = {buffers.data() + i * 2048, 2048};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        while (!_stop) {
            int got;
            while ((got = ::recvmmsg(_fd, messages, kSlots, MSG_DONTWAIT, nullptr)) > 0) {
                _count += static_cast<uint64_t>(got);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    int _fd;
    std::atomic<bool> _stop{false};
    std::atomic<uint64_t> _count{0};
    std::thread _thread;
};

// talkers packets every 20 ms for kSeconds from one socket, an SSRC each.
void talk(uint16_t rxPort, int talkers, uint32_t ssrcBase, const std::vector<std::vector<std::vector<uint8_t>>>& frames) {
    const int fd = boundSocket();
    const sockaddr_in to = loopback(rxPort);
    auto next = std::chrono::steady_clock::now();
    std::vector<uint8_t> packet(12 + kFrameSamples);
    for (int n = 0; n < kSeconds * kFramesPerSecond; n++) {
        for (int t = 0; t < talkers; t++) {
            const uint32_t ssrc = ssrcBase + static_cast<uint32_t>(t);
            const uint16_t sequence = static_cast<uint16_t>(n + 1);
            const uint32_t timestamp = static_cast<uint32_t>(n) * kFrameSamples;
            packet[0] = 0x80;
            packet[1] = n == 0 ? 0x80 : 0x00;
            packet[2] = static_cast<uint8_t>(sequence >> 8);
            packet[3] = static_cast<uint8_t>(sequence);
            for (int i = 0; i < 4; i++) {
                packet[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
                packet[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
            }
            const auto& frame = frames[static_cast<size_t>(t)][static_cast<size_t>(n % kFramesPerSecond)];
            std::copy(frame.begin(), frame.end(), packet.begin() + 12);
            ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
    ::close(fd);
}

// The codecs alone: CPU nanoseconds of decoding and encoding every frame of
// the talkers, one decoder and one encoder per talker; back to back, or
// paced, one round of the talkers' frames per 20 ms as they arrive.
uint64_t codecsAloneNanos(int talkers, const std::vector<std::vector<std::vector<uint8_t>>>& frames, bool paced) {
    RtpPayloadManager payloads;
    payloads.setEngineFormat(8000, 1);
    payloads.setRtpMap(RtpPayloadManager::defaultRtpMap());
    std::vector<std::unique_ptr<IDecoder>> decoders;
    std::vector<std::unique_ptr<IEncoder>> encoders;
    for (int t = 0; t < talkers; t++) {
        decoders.emplace_back(payloads.createDecoderByName("ctG711ulaw"));
        encoders.emplace_back(payloads.createEncoderByName(kOpusName, 0));
        decoders.back()->start();
        encoders.back()->setFramingMs(20);
        encoders.back()->start();
    }
    std::vector<int16_t> pcm(kFrameSamples * 4);
    std::vector<uint8_t> out(4000);
    const uint64_t start = clockNanos(CLOCK_THREAD_CPUTIME_ID);
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; n < kSeconds * kFramesPerSecond; n++) {
        if (paced) {
            next += std::chrono::milliseconds(1000 / kFramesPerSecond);
            std::this_thread::sleep_until(next);
        }
        for (int t = 0; t < talkers; t++) {
            const auto& frame = frames[static_cast<size_t>(t)][static_cast<size_t>(n % kFramesPerSecond)];
            const int32_t samples = decoders[t]->decode(frame.data(), frame.size(), pcm.data(), pcm.size());
            encoders[t]->addSamples(pcm.data(), static_cast<size_t>(samples > 0 ? samples : 0), true);
            uint64_t encoded = 0;
            while (encoders[t]->encode(out.data(), out.size(), &encoded) > 0) {
                benchmark::DoNotOptimize(out.data());
            }
        }
    }
    return clockNanos(CLOCK_THREAD_CPUTIME_ID) - start;
}

void BM_AudioBridgeTalkersPerCore(benchmark::State& state) {
    static CountingSink sink;
    static AudioBridge bridge(sink.port());
    static uint32_t ssrcBase = 0x40000000;
    if (!bridge.ready()) {
        state.SkipWithError("the groups did not join");
        return;
    }
    const int talkers = static_cast<int>(state.range(0));
    std::vector<std::vector<std::vector<uint8_t>>> frames;
    for (int t = 0; t < talkers; t++) {
        frames.push_back(talkerFrames(t));
    }
    for (auto _ : state) {
        // The bridge: the engine threads' CPU over the talk.
        ssrcBase += 0x10000;  // new talkers for every round
        const uint64_t sinkBefore = sink.count();
        const uint64_t sinkCpuBefore = sink.cpuNanos();
        const uint64_t switchesBefore = engineThreadSwitches();
        const uint64_t processBefore = clockNanos(CLOCK_PROCESS_CPUTIME_ID);
        const auto wallBefore = std::chrono::steady_clock::now();
        uint64_t generatorCpu = 0;
        std::thread generator([&] {
            talk(bridge.port(), talkers, ssrcBase, frames);
            generatorCpu = clockNanos(CLOCK_THREAD_CPUTIME_ID);
        });
        generator.join();
        const uint64_t switches = engineThreadSwitches() - switchesBefore;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        const uint64_t engineCpu = clockNanos(CLOCK_PROCESS_CPUTIME_ID) - processBefore - generatorCpu -
                                   (sink.cpuNanos() - sinkCpuBefore);
        // The streams' last frames and end markers, then quiet.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double delivered = static_cast<double>(sink.count() - sinkBefore) /
                                 static_cast<double>(talkers * kSeconds * kFramesPerSecond);

        const uint64_t codecCpu = codecsAloneNanos(talkers, frames, false);
        const uint64_t pacedCodecCpu = codecsAloneNanos(talkers, frames, true);
        const double bridgeTalkersPerCore = talkers / (static_cast<double>(engineCpu) / 1e9 / wall);
        const double codecTalkersPerCore = talkers * kSeconds / (static_cast<double>(codecCpu) / 1e9);
        const double pacedCodecTalkersPerCore = talkers * kSeconds / (static_cast<double>(pacedCodecCpu) / 1e9);
        state.SetIterationTime(wall);
        state.counters["bridgeTalkersPerCore"] = bridgeTalkersPerCore;
        state.counters["codecTalkersPerCore"] = codecTalkersPerCore;
        state.counters["ratio"] = bridgeTalkersPerCore / codecTalkersPerCore;
        state.counters["pacedCodecTalkersPerCore"] = pacedCodecTalkersPerCore;
        state.counters["pacedRatio"] = bridgeTalkersPerCore / pacedCodecTalkersPerCore;
        state.counters["bridgeCpuPercent"] = 100.0 * static_cast<double>(engineCpu) / 1e9 / wall;
        state.counters["delivered"] = delivered;
        state.counters["switchesPerFrameTime"] = static_cast<double>(switches) / (wall * kFramesPerSecond);
        state.counters["load"] = loadAverage();
    }
}

}  // namespace

BENCHMARK(BM_AudioBridgeTalkersPerCore)
    ->Arg(10)
    ->Arg(50)
    ->Arg(100)
    ->Arg(200)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
