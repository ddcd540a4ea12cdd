// tessal-udp-send: sends probe datagrams (sequence number and send time) to
// one UDP address at a steady rate.
//
//   tessal-udp-send [--size BYTES] [--count N] [--rate PPS] [--quiet] [HOST:]PORT
//
// Defaults: 172 bytes, 10 datagrams a second, until interrupted (count 0).

#include "tools/udp-probe/ProbeDatagram.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Exit status 2 marks bad usage, the same code as an invalid IPv4 host.
int usage() {
    std::fprintf(stderr, "usage: tessal-udp-send [--size BYTES] [--count N] [--rate PPS] [--quiet] [HOST:]PORT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long long size = 172;
    unsigned long long count = 0;
    unsigned long long rate = 10;
    bool quiet = false;
    std::string endpoint;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if ((arg == "--size" || arg == "--count" || arg == "--rate") && i + 1 < argc) {
            unsigned long long value = 0;
            if (!UdpProbe::parseNumber(argv[++i], value)) {
                return usage();
            }
            (arg == "--size" ? size : arg == "--count" ? count : rate) = value;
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
    // size must lie between kHeaderSize and kMaxDatagramSize. rate 0 is refused because it divides
    // the period below.
    if (endpoint.empty() || !UdpProbe::parseEndpoint(endpoint, host, port) || size < UdpProbe::kHeaderSize ||
        size > UdpProbe::kMaxDatagramSize || rate == 0) {
        return usage();
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // inet_pton accepts only a numeric IPv4 address, so host names are not resolved.
    if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) {
        std::fprintf(stderr, "tessal-udp-send: '%s' is not an IPv4 address\n", host.c_str());
        return 2;
    }
    // The socket is never bound, so the kernel picks the source port on the first sendto.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::perror("socket");
        return 1;
    }
    UdpProbe::installStopHandlers();

    // The period is a whole number of nanoseconds: rate 10 gives 100 ms and rate 3 gives 333333333
    // ns.
    const auto period = std::chrono::nanoseconds(1000000000ULL / rate);
    // next advances by a fixed period from the start, so send times do not drift. If the loop
    // falls behind, sleep_until returns at once and the missed sends follow back to back.
    auto next = std::chrono::steady_clock::now();
    uint64_t sent = 0;
    // The sequence goes up even when sendto fails, so the receiver sees a lost send as a gap.
    for (uint64_t sequence = 1; !UdpProbe::stopRequested() && (count == 0 || sequence <= count); sequence++) {
        const auto datagram = UdpProbe::encode({sequence, UdpProbe::wallClockUs()}, size);
        if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) {
            std::fprintf(stderr, "sendto %s:%u failed: %s\n", host.c_str(), port, std::strerror(errno));
        } else {
            sent++;
            if (!quiet) {
                std::printf("sent seq=%llu to %s:%u (%zu bytes)\n", static_cast<unsigned long long>(sequence),
                            host.c_str(), port, datagram.size());
                std::fflush(stdout);
            }
        }
        next += period;
        // The sleep also follows the last datagram, so a counted run ends one period after its
        // final send.
        std::this_thread::sleep_until(next);
    }
    close(fd);
    // Only successful sends are counted, and the exit status is 0 even if some sends failed.
    std::printf("sent %llu datagrams\n", static_cast<unsigned long long>(sent));
    return 0;
}
