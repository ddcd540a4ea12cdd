#pragma once

// Test and benchmark aid for floods of talkers: the daemon's audio bridge in
// mode 1 (group A, G.711, bridged one stream per talker to group B, Opus, both
// playing into the null speaker), G.711 packets with the group's header
// extension, a real talker at its pace (a tone whose pitch tells which of its
// blocks of frames is heard), a flood of new SSRCs at a given rate, a sink
// that keeps what B sends, and the real talker's share of what left during
// and after a flood. No test framework: the benchmarks use it too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessal/engine/Engine.h"
#include "tessal/engine/testing/AudioPolicyForTests.h"
#include "tessal/engine/testing/RawGroupJsonForTests.h"
#include "tessal/media/codecs/G711.h"
#include "tessal/media/rtp/GroupRtpHeaderExtension.h"

namespace EngineTestSupport {

using FloodClock = std::chrono::steady_clock;
using FloodBytes = std::vector<uint8_t>;

constexpr uint32_t kFloodRealSsrc = 0x5EA17A1Cu;
constexpr const char* kFloodRealAlias = "real-talker";

// The real talker's tone keeps one pitch for a block of frames, and the
// pitches repeat only after kFloodTonePitches blocks (2.4 s, longer than any
// bridged frame may wait): whoever hears a pitch begin knows which block began.
constexpr uint32_t kFloodToneBlockFrames = 5;
constexpr uint32_t kFloodTonePitches = 24;

inline double floodTonePitchHz(uint32_t pitch) {
    return 350.0 + 128.0 * static_cast<double>(pitch % kFloodTonePitches);
}

// A UDP socket on 127.0.0.1 (port 0: the system's choice) with a large
// receive buffer; a receive waits at most patienceMs.
class FloodSocket {
public:
    explicit FloodSocket(int patienceMs = 100) {
        _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = to(0);
        (void)::bind(_fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
        const int big = 4 << 20;
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        const timeval patience{patienceMs / 1000, (patienceMs % 1000) * 1000};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    }
    ~FloodSocket() { ::close(_fd); }
    FloodSocket(const FloodSocket&) = delete;
    FloodSocket& operator=(const FloodSocket&) = delete;

    int port() const {
        sockaddr_in a{};
        socklen_t n = sizeof(a);
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }
    void sendTo(int port, const FloodBytes& b) const {
        const sockaddr_in a = to(port);
        ::sendto(_fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    }
    ssize_t receive(uint8_t* into, size_t size) const { return ::recv(_fd, into, size, 0); }

private:
    static sockaddr_in to(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    int _fd = -1;
};

// Packet n (from 0) of 20 ms G.711 mu-law, the marker on the first, with the
// group header extension when extension is given.
inline FloodBytes floodPacket(uint32_t ssrc, uint32_t n, const FloodBytes& codes, const FloodBytes& extension = {}) {
    const auto sequence = static_cast<uint16_t>(n + 1);
    FloodBytes b{static_cast<uint8_t>(extension.empty() ? 0x80 : 0x90), static_cast<uint8_t>(n == 0 ? 0x80 : 0x00),
                 static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
    for (uint32_t v : {160u * n, ssrc}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            b.push_back(static_cast<uint8_t>(v >> shift));
        }
    }
    if (!extension.empty()) {
        const size_t words = (extension.size() + 3) / 4;
        for (uint16_t v : {GroupRtpHeaderExtension::kProfile, static_cast<uint16_t>(words)}) {
            b.push_back(static_cast<uint8_t>(v >> 8));
            b.push_back(static_cast<uint8_t>(v));
        }
        b.insert(b.end(), extension.begin(), extension.end());
        b.resize(b.size() + (4 * words - extension.size()), 0);
    }
    b.insert(b.end(), codes.begin(), codes.end());
    return b;
}

// A talker's details: its alias (at most 16 characters), priority 0, no flags.
inline FloodBytes floodTalkerExtension(const std::string& text) {
    uint8_t alias[16];
    std::memset(alias, ' ', sizeof(alias));
    std::memcpy(alias, text.data(), std::min(text.size(), sizeof(alias)));
    uint8_t out[GroupRtpHeaderExtension::kBufferBytes] = {};
    const size_t n = GroupRtpHeaderExtension::build(0, 0, GroupRtpHeaderExtension::kExtAlias, out, alias, nullptr, 0, 0);
    return FloodBytes(out, out + n);
}

// Groups A (G.711, receiving on rxA) and B (Opus, sending to sinkPort) of the
// engine, bridged ("AB") and joined, both playing into the null speaker; the
// flood's zombies go after 2 s instead of 15. False without a null speaker.
// The caller waits for the groups to connect.
inline bool createFloodBridge(Engine& engine, int rxA, int txA, int rxB, int sinkPort) {
    int speaker = -1;
    std::string devices;
    engine.getAudioDevicesJson(devices);
    const nlohmann::json list = nlohmann::json::parse(devices, nullptr, false);
    if (list.is_object() && list.contains("list")) {
        for (const auto& d : list["list"]) {
            if (d.value("name", "") == Engine::kNullSpeakerName && d.value("direction", 0) == 2) {
                speaker = d.value("deviceId", -1);
            }
        }
    }
    if (speaker < 0) {
        return false;
    }
    nlohmann::json a = audioBridgeGroup("A", rxA, txA, 1, speaker);
    a["rtpProfile"]["zombieLifetimeMs"] = 2000;
    engine.createGroup(a.dump().c_str());
    nlohmann::json b = audioBridgeGroup("B", rxB, sinkPort, 25, speaker);
    b["rtpProfile"]["zombieLifetimeMs"] = 2000;
    engine.createGroup(b.dump().c_str());
    engine.createBridge(R"({"id":"AB","groups":["A","B"]})");
    engine.joinGroup("A");
    engine.joinGroup("B");
    return true;
}

// What B sends, as the sink hears it: every packet's time, SSRC, whether it
// carried audio and the alias of its header extension (when it had one).
class FloodBridgedSink {
public:
    struct Packet {
        FloodClock::time_point at;
        uint32_t ssrc = 0;
        bool audio = false;
        std::string alias;
        FloodBytes payload;  // what follows the header and its extension
    };

    FloodBridgedSink() : _thread([this] { run(); }) {}
    ~FloodBridgedSink() {
        _stop = true;
        _thread.join();
    }
    int port() const { return _socket.port(); }
    std::vector<Packet> packets() {
        std::lock_guard<std::mutex> guard(_lock);
        return _packets;
    }
    // Audio packets of the streams that carried that alias so far.
    uint64_t audioOf(const std::string& alias) {
        std::lock_guard<std::mutex> guard(_lock);
        const std::set<uint32_t>& streams = _streamsOf[alias];
        uint64_t n = 0;
        for (const Packet& p : _packets) {
            n += p.audio && streams.count(p.ssrc) != 0 ? 1 : 0;
        }
        return n;
    }
    // When the latest audio packet of a stream with that alias came (none:
    // the clock's epoch).
    FloodClock::time_point lastAudioAt(const std::string& alias) {
        std::lock_guard<std::mutex> guard(_lock);
        const std::set<uint32_t>& streams = _streamsOf[alias];
        for (auto it = _packets.rbegin(); it != _packets.rend(); ++it) {
            if (it->audio && streams.count(it->ssrc) != 0) {
                return it->at;
            }
        }
        return FloodClock::time_point{};
    }
    // The aliases with that prefix of which audio arrived.
    size_t aliasesWithAudio(const std::string& prefix) {
        std::lock_guard<std::mutex> guard(_lock);
        std::set<uint32_t> withAudio;
        for (const Packet& p : _packets) {
            if (p.audio) {
                withAudio.insert(p.ssrc);
            }
        }
        size_t n = 0;
        for (const auto& [alias, streams] : _streamsOf) {
            bool heard = false;
            for (uint32_t ssrc : streams) {
                heard = heard || withAudio.count(ssrc) != 0;
            }
            n += heard && alias.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

private:
    void run() {
        std::vector<uint8_t> b(65536);
        while (!_stop) {
            const ssize_t n = _socket.receive(b.data(), b.size());
            if (n < 12) {
                continue;
            }
            Packet p;
            p.at = FloodClock::now();
            p.ssrc = (uint32_t(b[8]) << 24) | (uint32_t(b[9]) << 16) | (uint32_t(b[10]) << 8) | b[11];
            size_t at = 12 + 4 * (b[0] & 0x0f);
            if ((b[0] & 0x10) != 0 && static_cast<size_t>(n) >= at + 4) {
                const size_t words = (b[at + 2] << 8) | b[at + 3];
                const uint8_t* data = b.data() + at + 4;
                // Flags (2), priority, content flags, then the alias.
                if (static_cast<size_t>(n) >= at + 4 + 4 + 16 && (data[3] & GroupRtpHeaderExtension::kExtAlias) != 0) {
                    std::string alias(reinterpret_cast<const char*>(data + 4), 16);
                    p.alias = alias.substr(0, alias.find_first_of(std::string(" \0", 2)));
                }
                at += 4 + 4 * words;
            }
            p.audio = static_cast<size_t>(n) > at;
            if (p.audio) {
                p.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + n);
            }
            std::lock_guard<std::mutex> guard(_lock);
            if (!p.alias.empty()) {
                _streamsOf[p.alias].insert(p.ssrc);
            }
            _packets.push_back(std::move(p));
        }
    }

    FloodSocket _socket;
    std::atomic<bool> _stop{false};
    std::mutex _lock;
    std::vector<Packet> _packets;                          // guarded by _lock
    std::map<std::string, std::set<uint32_t>> _streamsOf;  // guarded by _lock
    std::thread _thread;
};

// The real talker at its pace, its alias in every packet: frame n is a tone
// at the pitch of its block (floodTonePitchHz(n / kFloodToneBlockFrames)).
// It keeps when it sent each frame.
class FloodRealTalker {
public:
    explicit FloodRealTalker(int port) : _port(port), _thread([this] { run(); }) {}
    ~FloodRealTalker() {
        _stop = true;
        _thread.join();
    }
    // When frame n went, for every frame sent so far.
    std::vector<FloodClock::time_point> sendTimes() {
        std::lock_guard<std::mutex> guard(_lock);
        return _sent;
    }

private:
    void run() {
        G711::initializeTables();
        const FloodBytes extension = floodTalkerExtension(kFloodRealAlias);
        auto next = FloodClock::now();
        for (uint32_t n = 0; !_stop; ++n) {
            const FloodBytes packet =
                floodPacket(kFloodRealSsrc, n, ulawTone(n, floodTonePitchHz(n / kFloodToneBlockFrames)), extension);
            {
                std::lock_guard<std::mutex> guard(_lock);
                _sent.push_back(FloodClock::now());
            }
            _socket.sendTo(_port, packet);
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    }

    FloodSocket _socket;
    const int _port;
    std::atomic<bool> _stop{false};
    std::mutex _lock;
    std::vector<FloodClock::time_point> _sent;  // guarded by _lock
    std::thread _thread;
};

// One flood: talkers SSRCs from firstSsrc on, packets G.711 packets of
// silence each, round by round over the SSRCs, at rate datagrams a second
// (in slices every 5 ms). Returns when its last datagram went.
inline FloodClock::time_point sendFlood(int port, uint32_t firstSsrc, uint32_t talkers, uint16_t packets,
                                        uint32_t rate) {
    FloodSocket flooder;
    const FloodBytes silence(160, 0xFF);
    const uint32_t perSlice = std::max<uint32_t>(1, rate / 200);
    auto next = FloodClock::now();
    uint32_t inSlice = 0;
    for (uint16_t n = 0; n < packets; ++n) {
        for (uint32_t i = 0; i < talkers; ++i) {
            flooder.sendTo(port, floodPacket(firstSsrc + i, n, silence));
            if (++inSlice == perSlice) {
                inSlice = 0;
                next += std::chrono::milliseconds(5);
                std::this_thread::sleep_until(next);
            }
        }
    }
    return FloodClock::now();
}

// What the sink heard of one flood sent from `from` to `to`: the real
// talker's share of its 20 ms frames while the flood lasted and its longest
// gap then, its share in the two seconds from 2 s after the flood on, when
// the last packet of any other stream came after the flood's last datagram,
// and how many packets of other streams came.
struct FloodOutcome {
    double shareDuring = 0;
    double longestGapMs = 0;
    double shareAfter = 0;
    double latestOtherMs = 0;
    uint64_t otherPackets = 0;
};

inline FloodOutcome measureFlood(const std::vector<FloodBridgedSink::Packet>& packets, FloodClock::time_point from,
                                 FloodClock::time_point to) {
    std::set<uint32_t> real;
    for (const auto& p : packets) {
        if (p.alias == kFloodRealAlias) {
            real.insert(p.ssrc);
        }
    }
    const auto ms = [](FloodClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    FloodOutcome out;
    uint64_t during = 0;
    uint64_t after = 0;
    FloodClock::time_point last = from;
    for (const auto& p : packets) {
        if (real.count(p.ssrc) == 0) {
            if (p.at > to) {
                out.latestOtherMs = std::max(out.latestOtherMs, ms(p.at - to));
            }
            out.otherPackets++;
            continue;
        }
        if (!p.audio) {
            continue;
        }
        if (p.at >= from && p.at <= to) {
            during++;
            out.longestGapMs = std::max(out.longestGapMs, ms(p.at - last));
            last = p.at;
        } else if (p.at >= to + std::chrono::seconds(2) && p.at < to + std::chrono::seconds(4)) {
            after++;
        }
    }
    if (last <= to) {
        out.longestGapMs = std::max(out.longestGapMs, ms(to - last));
    }
    out.shareDuring = static_cast<double>(during) / std::max(1.0, ms(to - from) / 20.0);
    out.shareAfter = static_cast<double>(after) / 100.0;
    return out;
}

}  // namespace EngineTestSupport
