// tessal-udp-recv: binds a UDP port and prints every datagram that arrives,
// with the sequence number and one-way age of probe datagrams.
//
//   tessal-udp-recv [--count N] [--timeout-secs S] [--quiet] [HOST:]PORT
//
// Listens on 127.0.0.1 unless a host is given. With --count it exits 0 after
// N datagrams; with --timeout-secs it exits 1 when nothing arrived for S
// seconds. A summary (received, lost by sequence gaps) ends the run.

#include "tools/udp-probe/ProbeDatagram.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Exit status 2 marks bad usage. main also returns 2 when bindReceiver reports a non-IPv4 host.
int usage() {
    std::fprintf(stderr, "usage: tessal-udp-recv [--count N] [--timeout-secs S] [--quiet] [HOST:]PORT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long long count = 0;
    unsigned long long timeoutSecs = 0;
    bool quiet = false;
    std::string endpoint;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // A value option given as the last argument starts with '-', so it falls through to usage.
        if ((arg == "--count" || arg == "--timeout-secs") && i + 1 < argc) {
            unsigned long long value = 0;
            if (!UdpProbe::parseNumber(argv[++i], value)) {
                return usage();
            }
            (arg == "--count" ? count : timeoutSecs) = value;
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
    const int fd = UdpProbe::bindReceiver("tessal-udp-recv", host, port);
    if (fd < 0) {
        // -2 means the host was not an IPv4 address and maps to exit 2. Every other bind failure
        // exits 1.
        return fd == -2 ? 2 : 1;
    }
    UdpProbe::installStopHandlers();
    // Flushing lets a reader on a pipe see the line at once; the test looks for it.
    std::printf("listening on %s:%u\n", host.c_str(), port);
    std::fflush(stdout);

    // recvfrom cuts a datagram down to the buffer size, and this buffer holds the largest IPv4 UDP
    // payload plus one byte.
    std::vector<uint8_t> buffer(UdpProbe::kMaxDatagramSize + 1);
    uint64_t received = 0;
    uint64_t probes = 0;
    // Zero means no sequence has been seen yet, which works because the sender numbers from 1.
    uint64_t firstSequence = 0;
    uint64_t highestSequence = 0;
    int rc = 0;
    while (!UdpProbe::stopRequested() && (count == 0 || received < count)) {
        pollfd p{fd, POLLIN, 0};
        // Without a timeout, poll wakes every 500 ms to recheck the stop flag. With --timeout-secs
        // 60 it waits 60000 ms, and each new poll restarts that wait, so the timeout counts from
        // the last datagram.
        const int waitMs = timeoutSecs == 0 ? 500 : static_cast<int>(timeoutSecs * 1000);
        const int ready = poll(&p, 1, waitMs);
        if (ready == 0) {
            if (timeoutSecs != 0) {
                std::fprintf(stderr, "tessal-udp-recv: nothing arrived for %llu s\n", timeoutSecs);
                rc = 1;
                break;
            }
            continue;
        }
        if (ready < 0) {
            continue;  // interrupted; the loop looks at the stop flag
        }
        sockaddr_in from{};
        socklen_t fromLength = sizeof(from);
        const ssize_t n =
            recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            continue;
        }
        // The clock is read right after recvfrom, so printing and decoding are not counted in the
        // age.
        const uint64_t nowUs = UdpProbe::wallClockUs();
        received++;
        char fromText[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof(fromText));
        const auto stamp = UdpProbe::decode(buffer.data(), static_cast<size_t>(n));
        if (stamp) {
            probes++;
            // The lowest and highest sequence are tracked whatever the arrival order, so
            // reordering alone never counts as loss.
            if (firstSequence == 0 || stamp->sequence < firstSequence) {
                firstSequence = stamp->sequence;
            }
            if (stamp->sequence > highestSequence) {
                highestSequence = stamp->sequence;
            }
            if (!quiet) {
                // If the send stamp is later than now, the age is clamped to 0 instead of wrapping
                // the unsigned subtraction.
                const double ageMs = nowUs >= stamp->sentUs ? static_cast<double>(nowUs - stamp->sentUs) / 1000.0 : 0.0;
                // sent is printed as seconds.microseconds, for example 1234567 µs prints as
                // 1.234567.
                std::printf("received seq=%llu sent=%llu.%06llu age=%.3f ms (%zd bytes from %s:%u)\n",
                            static_cast<unsigned long long>(stamp->sequence),
                            static_cast<unsigned long long>(stamp->sentUs / 1000000),
                            static_cast<unsigned long long>(stamp->sentUs % 1000000), ageMs, n, fromText,
                            ntohs(from.sin_port));
            }
        } else if (!quiet) {
            std::printf("received %zd bytes from %s:%u\n", n, fromText, ntohs(from.sin_port));
        }
        std::fflush(stdout);
    }
    close(fd);
    // Probes 5 to 10 with 8 lost give expected 6, probes 5 and 1 missing. Duplicates can push
    // probes above expected, and then 0 is shown.
    const uint64_t expected = probes == 0 ? 0 : highestSequence - firstSequence + 1;
    std::printf("received %llu datagrams (%llu probes, %llu missing by sequence)\n",
                static_cast<unsigned long long>(received), static_cast<unsigned long long>(probes),
                static_cast<unsigned long long>(expected > probes ? expected - probes : 0));
    // rc is 1 only after a timeout. Reaching the count or a stop signal ends the run with 0.
    return rc;
}
