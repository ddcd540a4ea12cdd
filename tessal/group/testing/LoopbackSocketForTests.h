#pragma once

// Test helper: a UDP socket on 127.0.0.1 that stands at either end of a raw
// group under test, sending datagrams to its receive port and receiving what
// it forwards. The receive buffer is large (4 MiB) so a burst is not dropped
// by the test's own socket; a blocking receive waits the patience (by default
// 20 s, generous for a loaded machine) and gives up with nothing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace TestSupport {

class LoopbackSocket {
public:
    using Bytes = std::vector<uint8_t>;
    static constexpr int kDefaultPatienceMs = 20000;

    // Port 0: the system's choice.
    explicit LoopbackSocket(int port = 0, int patienceMs = kDefaultPatienceMs) {
        _fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopback(port);
        EXPECT_EQ(0, bind(_fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)));
        int big = 4 << 20;
        setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        setPatience(patienceMs);
    }
    ~LoopbackSocket() { close(_fd); }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    int port() const {
        sockaddr_in a{};
        socklen_t l = sizeof(a);
        getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &l);
        return ntohs(a.sin_port);
    }
    void setPatience(int ms) {
        const timeval t{ms / 1000, (ms % 1000) * 1000};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
    }
    bool sendTo(int port, const Bytes& bytes) const {
        const sockaddr_in a = loopback(port);
        return sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Empty when nothing arrives within the patience.
    Bytes receive() const {
        Bytes b(65536);
        const ssize_t n = recv(_fd, b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
    // Into the caller's buffer: the datagram's length, or -1 when nothing
    // arrives within the patience.
    ssize_t receive(uint8_t* buffer, size_t size) const { return recv(_fd, buffer, size, 0); }
    // True when nothing is waiting right now.
    bool isEmpty() const {
        // A peek: what is waiting stays for the next receive.
        uint8_t byte;
        return recv(_fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0;
    }
    // Reads whatever is waiting right now; returns how many datagrams.
    size_t drain() const {
        size_t n = 0;
        std::vector<uint8_t> b(65536);
        while (recv(_fd, b.data(), b.size(), MSG_DONTWAIT) >= 0) {
            ++n;
        }
        return n;
    }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    int _fd = -1;
};

// A loopback port that was free a moment ago (for a group to bind).
inline int freePort() {
    LoopbackSocket s;
    return s.port();
}

}  // namespace TestSupport
