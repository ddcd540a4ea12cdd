/*
 * Encodes and reads the UDP probe's timing datagrams, and holds helpers shared by the probe
 * programs. Each datagram starts with a 4-byte magic, then a big-endian sequence number at offset
 * 4 and a sending time in microseconds at offset 12, then filler up to the requested size. decode
 * accepts only buffers that carry the magic and are at least kHeaderSize long. The rest parses
 * endpoints and numbers, binds a receiving socket, and turns SIGINT or SIGTERM into a flag that
 * loops poll through stopRequested.
 */
#include "tools/udp-probe/ProbeDatagram.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace UdpProbe {

namespace {

constexpr uint8_t kMagic[4] = {'T', 'U', 'P', '1'};

// Writes the most significant byte first: 0x0102 ends as out[6] = 1 and out[7] = 2, with the
// higher bytes zero.
void putBigEndian(uint8_t* out, uint64_t value) {
    for (int i = 7; i >= 0; i--) {
        out[i] = static_cast<uint8_t>(value & 0xff);
        value >>= 8;
    }
}

uint64_t getBigEndian(const uint8_t* in) {
    uint64_t value = 0;
    for (int i = 0; i < 8; i++) {
        value = (value << 8) | in[i];
    }
    return value;
}

}  // namespace

std::vector<uint8_t> encode(const Stamp& stamp, size_t size) {
    // A size below kHeaderSize is raised to it, so the header always fits.
    std::vector<uint8_t> datagram(size < kHeaderSize ? kHeaderSize : size);
    std::memcpy(datagram.data(), kMagic, sizeof(kMagic));
    putBigEndian(datagram.data() + 4, stamp.sequence);
    putBigEndian(datagram.data() + 12, stamp.sentUs);
    // Filler byte i holds i modulo 256, so the payload bytes are predictable.
    for (size_t i = kHeaderSize; i < datagram.size(); i++) {
        datagram[i] = static_cast<uint8_t>(i);
    }
    return datagram;
}

std::optional<Stamp> decode(const uint8_t* data, size_t length) {
    // Anything longer than kHeaderSize is accepted, and its filler is not checked.
    if (data == nullptr || length < kHeaderSize || std::memcmp(data, kMagic, sizeof(kMagic)) != 0) {
        return std::nullopt;
    }
    return Stamp{getBigEndian(data + 4), getBigEndian(data + 12)};
}

uint64_t wallClockUs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

bool parseEndpoint(const std::string& text, std::string& host, uint16_t& port) {
    const size_t colon = text.rfind(':');
    const std::string portText = colon == std::string::npos ? text : text.substr(colon + 1);
    host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    // Digits only and at most five of them, so strtoul below stays within range and the check
    // against 0 and 65535 settles the rest.
    if (host.empty() || portText.empty() || portText.find_first_not_of("0123456789") != std::string::npos ||
        portText.size() > 5) {
        return false;
    }
    const unsigned long value = std::strtoul(portText.c_str(), nullptr, 10);
    if (value == 0 || value > 65535) {
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

bool parseNumber(const char* text, unsigned long long& out) {
    char* end = nullptr;
    out = std::strtoull(text, &end, 10);
    // True only when at least one character was read and nothing follows the number.
    return end != text && *end == '\0';
}

namespace {
// Written only by the signal handler and read by stopRequested; volatile sig_atomic_t is the type
// a handler may set.
volatile std::sig_atomic_t g_stop = 0;

void onStopSignal(int) {
    g_stop = 1;
}
}  // namespace

// Returns the bound descriptor, -2 when host is not an IPv4 literal (before any socket is made),
// or -1 when the socket or the bind fails; a failed bind closes the socket first.
int bindReceiver(const char* program, const std::string& host, uint16_t port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &local.sin_addr) != 1) {
        std::fprintf(stderr, "%s: '%s' is not an IPv4 address\n", program, host.c_str());
        return -2;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::perror("socket");
        return -1;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        std::fprintf(stderr, "%s: cannot bind %s:%u: %s\n", program, host.c_str(), port, std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

void installStopHandlers() {
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
}

bool stopRequested() {
    return g_stop != 0;
}

}  // namespace UdpProbe
