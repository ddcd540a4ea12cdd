// tessal-rtp-send: sends a tone, or an 8000 Hz mono WAV file, as 20 ms G.711
// RTP to one UDP address at real-time pace.
//
//   tessal-rtp-send [--tone HZ] [--wav FILE] [--alaw] [--ssrc N] [--count N] [--quiet] [HOST:]PORT
//
// Defaults: a 1000 Hz tone at -12 dBFS in mu-law (payload type 0; --alaw: 8)
// until interrupted; a WAV file plays once unless --count asks for a number
// of packets (it then repeats). The SSRC is random unless given.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tessal/media/codecs/G711.h"
#include "tools/rtp-probe/ProbeAudio.h"
#include "tools/rtp-probe/RtpProbePacket.h"
#include "tools/udp-probe/ProbeDatagram.h"

namespace {

// 160 samples at 8000 Hz are 20 ms, which makes one packet's payload and advances the timestamp by
// the same amount.
constexpr size_t kFrameSamples = 160;  // 20 ms at 8000 Hz
// 8231 / 32768 is about 0.251, and 20·log10 of that is about -12.
constexpr double kToneAmplitude = 8231.0;  // -12 dBFS peak

// Exit code 2 marks a usage error, as against 1 for a runtime failure.
int usage() {
    std::fprintf(stderr,
                 "usage: tessal-rtp-send [--tone HZ] [--wav FILE] [--alaw] [--ssrc N] [--count N] [--quiet] "
                 "[HOST:]PORT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long long toneHz = 1000;
    unsigned long long count = 0;
    // The default SSRC comes from random_device. A value given with --ssrc is checked below to fit
    // in 32 bits.
    unsigned long long ssrc = std::random_device{}();
    bool alaw = false;
    bool quiet = false;
    std::string wavPath;
    std::string endpoint;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // A numeric option with no following argument skips this branch and reaches the endpoint
        // branch; its leading '-' then makes it a usage error.
        if ((arg == "--tone" || arg == "--count" || arg == "--ssrc") && i + 1 < argc) {
            unsigned long long value = 0;
            if (!UdpProbe::parseNumber(argv[++i], value)) {
                return usage();
            }
            (arg == "--tone" ? toneHz : arg == "--count" ? count : ssrc) = value;
        } else if (arg == "--wav" && i + 1 < argc) {
            wavPath = argv[++i];
        } else if (arg == "--alaw") {
            alaw = true;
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
    if (endpoint.empty() || !UdpProbe::parseEndpoint(endpoint, host, port) || ssrc > 0xffffffffULL ||
        toneHz == 0 || toneHz >= RtpProbe::kRate / 2) {
        return usage();
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) {
        std::fprintf(stderr, "tessal-rtp-send: '%s' is not an IPv4 address\n", host.c_str());
        return 2;
    }
    std::vector<int16_t> file;
    if (!wavPath.empty()) {
        std::string why;
        if (!RtpProbe::readWav(wavPath, file, why)) {
            std::fprintf(stderr, "tessal-rtp-send: %s: %s\n", wavPath.c_str(), why.c_str());
            return 1;
        }
        // Pads with silence up to whole 160-sample frames, for example 3201 samples to 3360 (21
        // frames), so every slice taken below is complete.
        file.resize((file.size() + kFrameSamples - 1) / kFrameSamples * kFrameSamples, 0);
        if (file.empty()) {
            std::fprintf(stderr, "tessal-rtp-send: %s holds no samples\n", wavPath.c_str());
            return 1;
        }
        // Without --count a file plays exactly once; with --count it repeats as often as needed.
        if (count == 0) {
            count = file.size() / kFrameSamples;
        }
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::perror("socket");
        return 1;
    }
    G711::initializeTables();
    // The handlers only set a flag, and the loop condition polls it, so Ctrl-C ends the loop and
    // the summary line is still printed.
    UdpProbe::installStopHandlers();

    RtpProbe::PacketInfo info;
    info.payloadType = alaw ? 8 : 0;
    info.ssrc = static_cast<uint32_t>(ssrc);
    // Only the first packet is marked; the marker is cleared right after the first packet is
    // built.
    info.marker = true;
    std::vector<uint8_t> payload(kFrameSamples);
    const auto period = std::chrono::milliseconds(20);
    // Packets go out on an absolute 20 ms schedule. Because next is advanced by the period, time
    // lost in one iteration is made up, and when sending falls behind, sleep_until returns at
    // once.
    auto next = std::chrono::steady_clock::now();
    uint64_t sent = 0;
    for (uint64_t n = 0; !UdpProbe::stopRequested() && (count == 0 || n < count); n++) {
        std::vector<int16_t> frame;
        if (file.empty()) {
            // Starting the tone at sample n × 160 keeps its phase continuous from one packet to
            // the next.
            frame = RtpProbe::makeTone(static_cast<double>(toneHz), kToneAmplitude, n * kFrameSamples, kFrameSamples);
        } else {
            // The modulo wraps around the file. Since the file holds whole frames, at + 160 never
            // passes its end: with 20 frames, packet 23 starts at sample 480.
            const size_t at = (n * kFrameSamples) % file.size();
            frame.assign(file.begin() + static_cast<std::ptrdiff_t>(at),
                         file.begin() + static_cast<std::ptrdiff_t>(at + kFrameSamples));
        }
        for (size_t i = 0; i < kFrameSamples; i++) {
            payload[i] = alaw ? G711::linearToAlaw(frame[i]) : G711::linearToUlaw(frame[i]);
        }
        // Sequence numbers start at 1 and wrap after 65535; timestamps start at 0 and grow by 160
        // per packet, wrapping at 2^32.
        info.sequence = static_cast<uint16_t>(n + 1);
        info.timestamp = static_cast<uint32_t>(n * kFrameSamples);
        const auto packet = RtpProbe::buildPacket(info, payload.data(), payload.size());
        info.marker = false;
        // A failed send is reported and the loop goes on; only successful sends are counted.
        if (sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) {
            std::fprintf(stderr, "sendto %s:%u failed: %s\n", host.c_str(), port, std::strerror(errno));
        } else {
            sent++;
            if (!quiet) {
                std::printf("sent ssrc=0x%08x pt=%u seq=%u ts=%u size=%zu to %s:%u\n", info.ssrc, info.payloadType,
                            info.sequence, info.timestamp, packet.size(), host.c_str(), port);
                std::fflush(stdout);
            }
        }
        next += period;
        std::this_thread::sleep_until(next);
    }
    close(fd);
    // The summary is printed even with --quiet.
    std::printf("sent %llu packets (ssrc=0x%08x)\n", static_cast<unsigned long long>(sent), info.ssrc);
    return 0;
}
