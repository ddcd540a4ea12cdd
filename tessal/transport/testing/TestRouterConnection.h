#pragma once

// Inside the test router: the state of one connection and of one UDP
// streaming session, shared by the router's units. Not for tests.

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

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
    std::string writing;           // bytes taken from outbound, being written
    size_t writeOffset = 0;        // bytes of writing already written
    bool secured = false;          // QUIC: the handshake is done
    bool concluded = false;        // QUIC: the stream was concluded
    uint64_t closeDeadlineMs = 0;  // QUIC: when a closing connection is freed anyway

    int wakeFd = -1;  // TCP: eventfd that senders write to wake the thread

    // Shared with senders; guarded by queueLock.
    std::mutex queueLock;
    // The queued messages' bytes back to back, oldest first: a sender
    // appends, the connection's thread takes them all at once, and the two
    // buffers change places, so a message costs no allocation of its own.
    std::string outbound;
    bool closeRequested = false;
    bool ended = false;

    // Most bytes of queued messages given to one write.
    static constexpr size_t kCoalesceBytes = 16384;
    // Most bytes queued for a connection: a message that would go past it
    // is dropped, as a router with a bounded send buffer drops what a slow
    // link cannot take, rather than queueing seconds of a flood.
    static constexpr size_t kMaxOutboundBytes = 8 << 20;
    // Shortest time between two writes while less than kCoalesceBytes wait
    // (a close request lifts it): messages queued faster than that share a
    // write, one TLS record (a QUIC write packs them into full datagrams)
    // and one wake-up of the link, as a busy router sends them; a message
    // after a quieter spell goes at once.
    static constexpr uint64_t kMinWriteIntervalNs = 200 * 1000;

    // Writes what senders queued, oldest first, to target (the TLS object or
    // the QUIC stream) until all went or the library takes no more. False on
    // a write error. wantWrite: the library waits for the socket to take
    // more; closing: a close was requested; dueInNs: how long until what
    // waits may be written (0 when nothing waits for its turn). Owning
    // thread only.
    bool flushOutbound(SSL* target, bool& wantWrite, bool& closing, uint64_t& dueInNs);
    uint64_t lastWriteNs = 0;  // owning thread: when flushOutbound last wrote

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

// Binds a socket of the type on 127.0.0.1 and one on ::1 with the same port:
// an ephemeral one (retrying when ::1 has it taken) or the fixed one given.
// The ::1 socket is -1 when the host has no IPv6 loopback. Returns the port,
// 0 on failure.
int bindLoopbackPair(int type, int sockets[2], int fixedPort = 0);

// Sets SIGPIPE to be ignored when it has its default action: a TLS write to
// a peer that went would otherwise end the process.
void ignoreBrokenPipes();

// On a router's QUIC thread: that router.
extern thread_local const TestRouter* quicThreadOf;

// The text of the queued OpenSSL errors, emptied.
std::string drainSslErrors();

// The library's certificate and key from PEM text; false when either fails.
bool useCertificate(SSL_CTX* context, const std::string& certificatePem, const std::string& keyPem);

// Servers ask for a client certificate and take any (they only record it);
// required refuses a handshake without one.
void requestClientCertificate(SSL_CTX* context, bool required);

// The PEM text of the peer's certificate; empty without one.
std::string peerCertificatePem(SSL* ssl);

// Accepts one connection from a listening socket, non-blocking, without
// Nagle's delay; -1 when none was waiting.
int acceptTcp(int listener);

// Waits until condition holds, re-testing it whenever generation (guarded by
// lock) moves and at least every 50 ms; false at the deadline. The
// condition runs without the lock.
bool waitForCondition(std::mutex& lock, std::condition_variable& signal, const uint64_t& generation,
                      const std::function<bool()>& condition, int timeoutMs);

// Reads an eventfd until it is empty.
inline void drainEventFd(int fd) {
    uint64_t value;
    while (::read(fd, &value, sizeof(value)) > 0) {
    }
}

// One TCP connection's I/O on its own thread: waits on the socket and the
// wake event, so a sender, a close request or stop() can interrupt any wait.
// The connection goes on while running is set and cancelled (when given)
// says false.
class TcpIo {
public:
    TcpIo(int fd, int wakeFd, const std::atomic<bool>& running, std::function<bool()> cancelled = nullptr)
        : _fd(fd), _wake(wakeFd), _running(running), _cancelled(std::move(cancelled)) {}

    bool goesOn() const { return _running.load() && !(_cancelled && _cancelled()); }

    // Waits until the socket is ready for events or the wake event fires;
    // false when the connection is to end. timeoutMs -1 waits without limit.
    bool wait(short events, int timeoutMs = -1) {
        pollfd fds[2] = {{_fd, events, 0}, {_wake, POLLIN, 0}};
        ::poll(fds, 2, timeoutMs);
        if ((fds[1].revents & POLLIN) != 0) {
            drainEventFd(_wake);
        }
        return goesOn();
    }

    // As wait, for at most timeoutNs.
    bool waitNs(short events, uint64_t timeoutNs) {
        pollfd fds[2] = {{_fd, events, 0}, {_wake, POLLIN, 0}};
        const timespec timeout{static_cast<time_t>(timeoutNs / 1000000000ULL),
                               static_cast<long>(timeoutNs % 1000000000ULL)};
        ::ppoll(fds, 2, &timeout, nullptr);
        if ((fds[1].revents & POLLIN) != 0) {
            drainEventFd(_wake);
        }
        return goesOn();
    }

    // Sleeps up to ms, ending early when the connection is to end; false then.
    bool pause(int ms) {
        const uint64_t until = RouterInternal::steadyMs() + static_cast<uint64_t>(ms);
        while (goesOn()) {
            const uint64_t now = RouterInternal::steadyMs();
            if (now >= until) {
                return true;
            }
            pollfd fd = {_wake, POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(until - now));
            drainEventFd(_wake);
        }
        return false;
    }

    // Holds the connection without answering until it is to end or the peer
    // closes it; reads and drops what the peer sends.
    void holdSilent() {
        char scratch[4096];
        while (goesOn()) {
            pollfd fds[2] = {{_wake, POLLIN, 0}, {_fd, POLLIN, 0}};
            ::poll(fds, 2, -1);
            drainEventFd(_wake);
            if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t n = ::recv(_fd, scratch, sizeof(scratch), 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    return;
                }
            }
        }
    }

    // Runs an SSL call until it completes; false on failure or stop.
    template <typename Call>
    bool drive(SSL* ssl, Call call) {
        for (;;) {
            ERR_clear_error();
            const int r = call();
            if (r > 0) {
                return true;
            }
            const int error = SSL_get_error(ssl, r);
            if (error == SSL_ERROR_WANT_READ) {
                if (!wait(POLLIN)) {
                    return false;
                }
            } else if (error == SSL_ERROR_WANT_WRITE) {
                if (!wait(POLLOUT)) {
                    return false;
                }
            } else {
                return false;
            }
        }
    }

    // Writes every byte, over TLS or, with a null ssl, on the plain socket;
    // false on failure or stop.
    bool writeAll(SSL* ssl, const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            size_t written = 0;
            if (ssl != nullptr) {
                if (!drive(ssl,
                           [&] { return SSL_write_ex(ssl, bytes.data() + done, bytes.size() - done, &written); })) {
                    return false;
                }
            } else {
                const ssize_t n = ::send(_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    if (!wait(POLLOUT)) {
                        return false;
                    }
                    continue;
                }
                if (n <= 0) {
                    return false;
                }
                written = static_cast<size_t>(n);
            }
            done += written;
        }
        return true;
    }

    // Reads what is there (waiting for at least one byte), over TLS or on the
    // plain socket; false once the peer closed, on failure or on stop.
    bool readSome(SSL* ssl, char* buffer, size_t size, size_t& got) {
        if (ssl != nullptr) {
            return drive(ssl, [&] { return SSL_read_ex(ssl, buffer, size, &got); });
        }
        for (;;) {
            const ssize_t n = ::recv(_fd, buffer, size, 0);
            if (n > 0) {
                got = static_cast<size_t>(n);
                return true;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!wait(POLLIN)) {
                    return false;
                }
                continue;
            }
            return false;
        }
    }

private:
    int _fd;
    int _wake;
    const std::atomic<bool>& _running;
    std::function<bool()> _cancelled;
};

}  // namespace RouterInternal

}  // namespace TestSupport
