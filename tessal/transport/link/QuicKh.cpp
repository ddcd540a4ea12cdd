/*
 * Wraps OpenSSL's QUIC for the router link. It checks availability, with a test override, and
 * builds client and server contexts. One single-entry ALPN list serves both the client's offer and
 * the server's choice. It also turns socket addresses into BIO_ADDR and sets up UDP sockets.
 * getEventWait lowers the caller's limit to the connection's next deadline through
 * boundWaitToEvent, and waitForEvents hands the result to waitOnSocket, which polls the
 * connection's descriptor in the wanted directions.
 */
#include "tessal/transport/link/QuicKh.h"

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include <openssl/bio.h>

#include "common/base/Logging.h"
#include "common/crypto/SslContext.h"
#include "common/net/UtilsSockets.h"

namespace {

const char* const kQuicKhTag = "QuicKh";
constexpr const char kQuicAlpnProtocol[] = "zvk-keltohub-v1";
// Set only by forceUnavailableForTests; atomic, so any thread may read it.
std::atomic<bool> quicForcedOff{false};
// What a QUIC socket asks of the kernel for its receive buffer (the kernel
// grants at most its own limit).
constexpr int kUdpReceiveBufferBytes = 4 << 20;

// The wire form: one length byte, then the identifier. A function-local
// static: built once, safely, by its first user.
const std::string& quicAlpnWire() {
    // The length byte is sizeof minus 1, leaving the array's terminating NUL out of the count.
    static const std::string wire = [] {
        std::string w(1, static_cast<char>(sizeof(kQuicAlpnProtocol) - 1));
        w += kQuicAlpnProtocol;
        return w;
    }();
    return wire;
}

}  // namespace

namespace QuicKh {

// A build with OPENSSL_NO_QUIC never reports QUIC, whatever the flag.
bool isAvailable() {
#if defined(OPENSSL_NO_QUIC)
    return false;
#else
    // The flag is read first, so a forced-off build never calls the method functions.
    return !quicForcedOff.load() && OSSL_QUIC_client_method() != nullptr && OSSL_QUIC_server_method() != nullptr;
#endif
}

void forceUnavailableForTests(bool unavailable) {
    quicForcedOff.store(unavailable);
}

// Installs no ALPN choice: a client offers the list per connection through setAlpn.
SSL_CTX* createClientCtx() {
    if (!isAvailable()) {
        TESSAL_LOGE(kQuicKhTag, "OSSL_QUIC_client_method() is not available");
        return nullptr;
    }
    SSL_CTX* context = Crypto::newSslContext(OSSL_QUIC_client_method());
    if (context == nullptr) {
        TESSAL_LOGE(kQuicKhTag, "createSslCtx(OSSL_QUIC_client_method) failed");
    }
    return context;
}

SSL_CTX* createServerCtx() {
    if (!isAvailable()) {
        TESSAL_LOGE(kQuicKhTag, "OSSL_QUIC_server_method() is not available");
        return nullptr;
    }
    SSL_CTX* context = Crypto::newSslContext(OSSL_QUIC_server_method());
    if (context == nullptr) {
        TESSAL_LOGE(kQuicKhTag, "createSslCtx(OSSL_QUIC_server_method) failed");
        return nullptr;
    }
    // Without this callback a server would not choose the link's protocol from the client's offer.
    installAlpnSelect(context);
    return context;
}

// The pointer is into a function-local static and stays valid for the rest of the program.
const unsigned char* getAlpn(size_t* length) {
    const std::string& wire = quicAlpnWire();
    if (length != nullptr) {
        *length = wire.size();
    }
    return reinterpret_cast<const unsigned char*>(wire.data());
}

bool setAlpn(SSL* connection) {
    if (connection == nullptr) {
        return false;
    }
    size_t length = 0;
    const unsigned char* list = getAlpn(&length);
    // 0 is success here.
    return SSL_set_alpn_protos(connection, list, static_cast<unsigned int>(length)) == 0;
}

bool installAlpnSelect(SSL_CTX* context) {
    if (context == nullptr) {
        return false;
    }
    // No argument is passed: selectAlpn always compares against the static list.
    SSL_CTX_set_alpn_select_cb(context, &selectAlpn, nullptr);
    return true;
}

// SSL_select_next_proto fills chosen only when the two lists share an entry; anything else, or an
// empty list, ends the handshake with a fatal alert.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
    size_t length = 0;
    const unsigned char* list = getAlpn(&length);
    unsigned char* chosen = nullptr;
    unsigned char chosenLength = 0;
    if (length == 0 || SSL_select_next_proto(&chosen, &chosenLength, list, static_cast<unsigned int>(length), in,
                                             inLength) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    *outLength = chosenLength;
    return SSL_TLSEXT_ERR_OK;
}

// The port goes in as stored in the sockaddr, already in network order, which is what
// BIO_ADDR_rawmake takes. A failed rawmake frees the new address and yields null.
BIO_ADDR* makeBioAddr(const sockaddr_storage& address) {
    BIO_ADDR* bio = nullptr;
    if (address.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(address);
        bio = BIO_ADDR_new();
        if (bio != nullptr && BIO_ADDR_rawmake(bio, AF_INET, &a.sin_addr, sizeof(a.sin_addr), a.sin_port) != 1) {
            BIO_ADDR_free(bio);
            bio = nullptr;
        }
    } else if (address.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
        bio = BIO_ADDR_new();
        if (bio != nullptr && BIO_ADDR_rawmake(bio, AF_INET6, &a.sin6_addr, sizeof(a.sin6_addr), a.sin6_port) != 1) {
            BIO_ADDR_free(bio);
            bio = nullptr;
        }
    }
    return bio;
}

// The set1 call keeps its own copy, so the local address is freed on every path; BIO_ADDR_free
// accepts null.
bool setInitialPeerAddress(SSL* connection, const sockaddr_storage& address) {
    BIO_ADDR* bio = makeBioAddr(address);
    if (connection == nullptr || bio == nullptr) {
        BIO_ADDR_free(bio);
        return false;
    }
    const bool ok = SSL_set1_initial_peer_addr(connection, bio) == 1;
    BIO_ADDR_free(bio);
    return ok;
}

int createUdpSocket(int family) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        Utils::setSocketReuseAddress(fd, true);
        // Room for a burst of the router's datagrams while the reader waits
        // for its turn: a datagram the socket has no room for is lost, and
        // the router's congestion control takes every loss as congestion.
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kUdpReceiveBufferBytes, sizeof(kUdpReceiveBufferBytes));
        Utils::applyPlatformSocketOptions(fd);
    }
    return fd;
}

bool connectUdpSocket(int fd, const sockaddr_storage& address) {
    if (fd < 0 || (address.ss_family != AF_INET && address.ss_family != AF_INET6)) {
        return false;
    }
    // connect needs the exact length of the family's structure, not that of sockaddr_storage.
    const socklen_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
}

bool setSocketTtl(int fd, int ttl) {
    return Utils::setSocketTtl(fd, ttl > 0 ? ttl : 64) == 0;
}

// The event time is truncated to whole ms and a past deadline counts as 0. Example: wanted 2000
// against an event in 1 s 500999 us gives 1500; wanted 200 against the same event stays 200.
int64_t boundWaitToEvent(int64_t wantedMs, const timeval* eventTimeout) {
    int64_t ms = (wantedMs > 0) ? wantedMs : 0;
    if (eventTimeout != nullptr) {
        int64_t eventMs = static_cast<int64_t>(eventTimeout->tv_sec) * 1000 + eventTimeout->tv_usec / 1000;
        if (eventMs < 0) {
            eventMs = 0;
        }
        if (eventMs < ms) {
            ms = eventMs;
        }
    }
    return ms;
}

EventWait getEventWait(SSL* connection, int64_t wantedMs) {
    EventWait wait;
    if (connection == nullptr) {
        wait.ms = (wantedMs > 0) ? wantedMs : 0;
        return wait;
    }
    timeval tv{};
    // Starts as infinite, so a failed SSL_get_event_timeout is treated as no deadline.
    int isInfinite = 1;
    const bool finite = SSL_get_event_timeout(connection, &tv, &isInfinite) == 1 && isInfinite == 0;
    wait.ms = boundWaitToEvent(wantedMs, finite ? &tv : nullptr);
    wait.fd = SSL_get_fd(connection);
    wait.writeWanted = SSL_net_write_desired(connection) != 0;
    // With neither direction wanted it still waits for reading, so incoming datagrams end the
    // wait.
    wait.readWanted = SSL_net_read_desired(connection) != 0 || !wait.writeWanted;
    return wait;
}

// poll's result is ignored: the caller learns what happened from its next SSL_handle_events, and
// an early wake only shortens the wait.
void waitOnSocket(int fd, int64_t ms, bool readWanted, bool writeWanted) {
    if (ms <= 0) {
        return;
    }
    if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    // poll rather than select: a descriptor numbered past FD_SETSIZE would
    // overrun an fd_set.
    pollfd p{};
    p.fd = fd;
    // The cap keeps a very long wait from overflowing poll's int timeout.
    p.events = static_cast<short>((readWanted ? POLLIN : 0) | (writeWanted ? POLLOUT : 0));
    (void)poll(&p, 1, static_cast<int>(ms < INT_MAX ? ms : INT_MAX));
}

bool waitForEvents(SSL* connection, int64_t maxMs) {
    if (connection == nullptr) {
        return false;
    }
    const EventWait wait = getEventWait(connection, maxMs);
    waitOnSocket(wait.fd, wait.ms, wait.readWanted, wait.writeWanted);
    return true;
}

}  // namespace QuicKh
