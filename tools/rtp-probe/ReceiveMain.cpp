// tessal-rtp-recv: binds a UDP port and prints every RTP packet that arrives
// (SSRC, payload type, sequence, timestamp, size), decodes the payloads and
// reports the level and strongest frequency of what it heard.
//
//   tessal-rtp-recv [--count N] [--timeout-secs S] [--wav FILE] [--quiet] [HOST:]PORT
//
// Listens on 127.0.0.1 unless a host is given. With --count it stops after N
// packets; with --timeout-secs it stops, and exits 1, when nothing arrived
// for S seconds. --wav writes the decoded audio (8000 Hz mono, every
// talker's packets in the order they arrived) when the run ends. A summary
// per SSRC ends the run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tools/rtp-probe/PayloadDecoder.h"
#include "tools/rtp-probe/ProbeAudio.h"
#include "tools/rtp-probe/RtpProbePacket.h"
#include "tools/udp-probe/ProbeDatagram.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: tessal-rtp-recv [--count N] [--timeout-secs S] [--wav FILE] [--quiet] [HOST:]PORT\n");
    return 2;
}

struct Talker {
    uint64_t packets = 0;
    uint16_t lastSequence = 0;
    uint64_t outOfSequence = 0;  // packets whose sequence number is not the previous one's plus one
    uint8_t payloadType = 0;
};

}  // namespace

int main(int argc, char** argv) {
    unsigned long long count = 0;
    unsigned long long timeoutSecs = 0;
    bool quiet = false;
    std::string wavPath;
    std::string endpoint;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if ((arg == "--count" || arg == "--timeout-secs") && i + 1 < argc) {
            unsigned long long value = 0;
            if (!UdpProbe::parseNumber(argv[++i], value)) {
                return usage();
            }
            (arg == "--count" ? count : timeoutSecs) = value;
        } else if (arg == "--wav" && i + 1 < argc) {
            wavPath = argv[++i];
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (endpoint.empty() && arg[0] != '-') {
            endpoint = arg;
        } else {
            return usage();
        }
    }
    std::string host;
    uint16_t port = 0;
    if (endpoint.empty() || !UdpProbe::parseEndpoint(endpoint, host, port)) {
        return usage();
    }
    const int fd = UdpProbe::bindReceiver("tessal-rtp-recv", host, port);
    if (fd < 0) {
        return fd == -2 ? 2 : 1;
    }
    UdpProbe::installStopHandlers();
    std::printf("listening on %s:%u\n", host.c_str(), port);
    std::fflush(stdout);

    RtpProbe::PayloadDecoder decoder;
    std::vector<int16_t> audio;
    std::map<uint32_t, Talker> talkers;
    std::vector<uint8_t> buffer(UdpProbe::kMaxDatagramSize + 1);
    uint64_t received = 0;
    uint64_t notRtp = 0;
    uint64_t undecoded = 0;
    int rc = 0;
    while (!UdpProbe::stopRequested() && (count == 0 || received < count)) {
        pollfd p{fd, POLLIN, 0};
        const int waitMs = timeoutSecs == 0 ? 500 : static_cast<int>(timeoutSecs * 1000);
        const int ready = poll(&p, 1, waitMs);
        if (ready == 0) {
            if (timeoutSecs != 0) {
                std::fprintf(stderr, "tessal-rtp-recv: nothing arrived for %llu s\n", timeoutSecs);
                rc = 1;
                break;
            }
            continue;
        }
        if (ready < 0) {
            continue;  // interrupted; the loop looks at the stop flag
        }
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            continue;
        }
        received++;
        const auto info = RtpProbe::parsePacket(buffer.data(), static_cast<size_t>(n));
        if (!info) {
            notRtp++;
            if (!quiet) {
                std::printf("received %zd bytes that are not RTP\n", n);
                std::fflush(stdout);
            }
            continue;
        }
        Talker& talker = talkers[info->ssrc];
        if (talker.packets > 0 && info->sequence != static_cast<uint16_t>(talker.lastSequence + 1)) {
            talker.outOfSequence++;
        }
        talker.packets++;
        talker.lastSequence = info->sequence;
        talker.payloadType = info->payloadType;
        if (info->payloadSize > 0 && !decoder.decode(info->ssrc, info->payloadType,
                                                     buffer.data() + info->payloadOffset, info->payloadSize, audio)) {
            undecoded++;
        }
        if (!quiet) {
            std::printf("ssrc=0x%08x pt=%u seq=%u ts=%u size=%zd%s%s\n", info->ssrc, info->payloadType, info->sequence,
                        info->timestamp, n, info->marker ? " marker" : "", info->extension ? " extension" : "");
            std::fflush(stdout);
        }
    }
    close(fd);

    std::printf("received %llu packets (%llu not RTP, %llu payloads not decoded) from %zu SSRCs\n",
                static_cast<unsigned long long>(received), static_cast<unsigned long long>(notRtp),
                static_cast<unsigned long long>(undecoded), talkers.size());
    for (const auto& [ssrc, talker] : talkers) {
        std::printf("  ssrc=0x%08x pt=%u packets=%llu out of sequence=%llu\n", ssrc, talker.payloadType,
                    static_cast<unsigned long long>(talker.packets),
                    static_cast<unsigned long long>(talker.outOfSequence));
    }
    const RtpProbe::ToneMeasure measure = RtpProbe::measureTone(audio.data(), audio.size());
    std::printf("decoded %.2f s: level %.1f dBFS, strongest frequency %.0f Hz\n",
                static_cast<double>(audio.size()) / RtpProbe::kRate, measure.levelDbfs, measure.peakHz);
    if (!wavPath.empty()) {
        if (!RtpProbe::writeWav(wavPath, audio)) {
            std::fprintf(stderr, "tessal-rtp-recv: cannot write %s\n", wavPath.c_str());
            return 1;
        }
        std::printf("wrote %s\n", wavPath.c_str());
    }
    return rc;
}
