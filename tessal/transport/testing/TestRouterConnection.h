#pragma once

// Inside the test router: the state of one connection and of one UDP
// streaming session, shared by the router's units. Not for tests.

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tessal/transport/testing/TestRouter.h"

namespace TestSupport {

struct TestRouter::Connection {
    Connection(uint64_t connectionId, Server_t kind, int addressFamily)
        : id(connectionId), server(kind), family(addressFamily) {}
    ~Connection() {
        // Closed only here: a sender holding the connection may still wake it.
        if (wakeFd >= 0) {
            ::close(wakeFd);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const uint64_t id;
    const Server_t server;
    const int family;
    Faults faults;  // taken as the connection was accepted

    // Owned by the connection's thread (QUIC: by the QUIC thread).
    int fd = -1;
    SSL* ssl = nullptr;     // TLS object, or the QUIC connection
    SSL* stream = nullptr;  // QUIC: the stream the client opened
    std::thread thread;     // TCP: started and joined by the acceptor or stop()
    std::string inbound;
    size_t writeOffset = 0;   // bytes of outbound.front() already written
    bool concluded = false;   // QUIC: the stream was concluded
    uint64_t closeDeadlineMs = 0;  // QUIC: when a closing connection is freed anyway

    int wakeFd = -1;  // TCP: eventfd that senders write to wake the thread

    // Shared with senders; guarded by queueLock.
    std::mutex queueLock;
    std::deque<std::string> outbound;
    bool closeRequested = false;
    bool ended = false;

    // Guarded by the router's _lock.
    std::shared_ptr<Session> session;
    std::string lastMaterial;  // of the last peerAuth_Request
};

struct TestRouter::Session {
    uint16_t id = 0;
    uint64_t connection = 0;
    int family = AF_INET;
    uint16_t cryptoType = 1;
    std::string password;  // hex
    uint16_t ivTableBytes = 0;
    uint32_t announcedCounter = 0;  // "lastCtr": the last counter the router has of the link

    std::mutex lock;  // guards everything below
    std::unique_ptr<RouterWire::SkuCipher> cipher;
    bool anyReceived = false;
    uint32_t lastReceived = 0;
    uint32_t sent = 0;  // the router's last counter
    bool linkKnown = false;
    sockaddr_storage linkAddress{};
    socklen_t linkAddressLength = 0;
};

namespace RouterInternal {

inline uint64_t steadyNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

inline uint64_t steadyMs() {
    return steadyNs() / 1000000ULL;
}

// Binds a socket of the type on 127.0.0.1 and one on ::1 with the same
// ephemeral port (retrying when ::1 has it taken); the ::1 socket is -1 when
// the host has no IPv6 loopback. Returns the port, 0 on failure.
int bindLoopbackPair(int type, int sockets[2]);

// The text of the queued OpenSSL errors, emptied.
std::string drainSslErrors();

// The library's certificate and key from PEM text; false when either fails.
bool useCertificate(SSL_CTX* context, const std::string& certificatePem, const std::string& keyPem);

}  // namespace RouterInternal

}  // namespace TestSupport
