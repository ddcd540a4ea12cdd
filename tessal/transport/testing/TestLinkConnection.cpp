/*
 * Builds the client end of a test link with plain OpenSSL in one of three forms. It can be TLS
 * over a blocking TCP socket with send and receive timeouts, the same followed by a WebSocket
 * upgrade, or QUIC over a connected non-blocking UDP socket driven by a poll loop. connectTcp and
 * makeContext are the shared steps; they fill _fd, _context and _ssl, which the object owns until
 * its destructor.
 */
#include "tessal/transport/testing/TestLinkConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

#include <openssl/err.h>
#include <openssl/quic.h>
#include <openssl/ssl.h>

#include "tessal/transport/testing/TestRouterWire.h"

namespace TestSupport {

namespace {

// How long a blocking step may take before the connection gives up.
constexpr int kLinkPatienceSecs = 20;

// The port is taken in host order and stored with htons; the address is always 127.0.0.1.
sockaddr_in loopbackAddress(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

}  // namespace

// SSL_set_fd attaches the descriptor without handing it over, so freeing the SSL object leaves it
// open and it is closed here separately.
TestLinkConnection::~TestLinkConnection() {
    if (_ssl != nullptr) {
        SSL_free(_ssl);
    }
    if (_context != nullptr) {
        SSL_CTX_free(_context);
    }
    if (_fd >= 0) {
        ::close(_fd);
    }
}

bool TestLinkConnection::connectTcp(int port) {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_fd < 0) {
        return false;
    }
    // A router that stops answering fails the blocking steps instead of
    // hanging the test.
    timeval patience{kLinkPatienceSecs, 0};
    setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    setsockopt(_fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof(patience));
    const sockaddr_in a = loopbackAddress(port);
    return ::connect(_fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
}

// Verification is off: the client accepts whatever certificate the router presents.
bool TestLinkConnection::makeContext(bool quic) {
    _context = SSL_CTX_new(quic ? OSSL_QUIC_client_method() : TLS_client_method());
    if (_context == nullptr) {
        return false;
    }
    SSL_CTX_set_verify(_context, SSL_VERIFY_NONE, nullptr);
    _ssl = SSL_new(_context);
    return _ssl != nullptr;
}

bool TestLinkConnection::connectTls(int port, bool handshake) {
    if (!connectTcp(port) || !makeContext(false) || SSL_set_fd(_ssl, _fd) != 1) {
        return false;
    }
    // Marks the client role, so handshake() or the first SSL_read or SSL_write starts the
    // handshake when it was not done here.
    SSL_set_connect_state(_ssl);
    return !handshake || this->handshake();
}

bool TestLinkConnection::handshake() {
    // Clears this thread's error queue, so after a failure it holds only this handshake's errors.
    ERR_clear_error();
    return SSL_connect(_ssl) == 1;
}

bool TestLinkConnection::connectWebSocket(int port) {
    if (!connectTls(port)) {
        return false;
    }
    // The key is a fixed value; only the status line of the reply is checked below.
    const std::string request = std::string("GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n") +
                                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: " + RouterWire::kProtocol +
                                "\r\n\r\n";
    if (SSL_write(_ssl, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size())) {
        return false;
    }
    // Byte by byte, so that nothing after the head is taken from the link.
    std::string head;
    // The loop stops at 8192 bytes even without the blank line, and the head is then judged only
    // by its prefix.
    while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
        char c;
        if (SSL_read(_ssl, &c, 1) != 1) {
            return false;
        }
        head.push_back(c);
    }
    // rfind at position 0 is a prefix test: true only if the head starts with the 101 status.
    return head.rfind("HTTP/1.1 101", 0) == 0;
}

bool TestLinkConnection::connectQuic(int port) {
    _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in a = loopbackAddress(port);
    if (_fd < 0 || ::connect(_fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0 || !makeContext(true)) {
        return false;
    }
    // ALPN wire format: one length byte, then the name; a 5-byte protocol name gives the byte 5
    // followed by those 5 bytes.
    const std::string alpn =
        std::string(1, static_cast<char>(std::string(RouterWire::kProtocol).size())) + RouterWire::kProtocol;
    BIO_ADDR* peer = BIO_ADDR_new();
    // BIO_ADDR_rawmake expects the port in network order, which sin_port already holds.
    BIO_ADDR_rawmake(peer, AF_INET, &a.sin_addr, sizeof(a.sin_addr), a.sin_port);
    const bool ready = SSL_set_alpn_protos(_ssl, reinterpret_cast<const unsigned char*>(alpn.data()),
                                           static_cast<unsigned int>(alpn.size())) == 0 &&
                       SSL_set1_initial_peer_addr(_ssl, peer) == 1 && SSL_set_fd(_ssl, _fd) == 1 &&
                       SSL_set_blocking_mode(_ssl, 0) == 1;
    BIO_ADDR_free(peer);
    if (!ready) {
        return false;
    }
    // Non-blocking mode makes SSL_connect return WANT_READ or WANT_WRITE. Each pass waits up to 20
    // ms for a datagram, lets SSL_handle_events process packets and timers, then retries. Any
    // other error, or kLinkPatienceSecs elapsing, ends with false.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLinkPatienceSecs);
    for (;;) {
        ERR_clear_error();
        const int r = SSL_connect(_ssl);
        if (r == 1) {
            return true;
        }
        const int error = SSL_get_error(_ssl, r);
        if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ||
            std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        pollfd p{_fd, POLLIN, 0};
        ::poll(&p, 1, 20);
        SSL_handle_events(_ssl);
    }
}

}  // namespace TestSupport
