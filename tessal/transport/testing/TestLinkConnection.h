#pragma once

// Test aid: the client end of a router link made by hand with plain OpenSSL,
// as the link's connection loop leaves it for its writer and reader: TLS on a
// blocking TCP socket, the same after the WebSocket upgrade, or a
// non-blocking QUIC connection with the link's ALPN. For tests and benchmarks
// of what runs on an established connection (TcpSslSocketWriter); the peer is
// a TestRouter on 127.0.0.1. The router's certificate is not checked.
//
// One thread at a time; the owner keeps the connection until whatever uses it
// has stopped.

#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace TestSupport {

class TestLinkConnection {
public:
    TestLinkConnection() = default;
    TestLinkConnection(const TestLinkConnection&) = delete;
    TestLinkConnection& operator=(const TestLinkConnection&) = delete;
    ~TestLinkConnection();

    // TLS on TCP to 127.0.0.1:port. With handshake false the TLS object is
    // set up on the connected socket but the handshake is left to
    // handshake().
    bool connectTls(int port, bool handshake = true);
    // TLS, then the WebSocket upgrade with the link's subprotocol.
    bool connectWebSocket(int port);
    // QUIC to 127.0.0.1:port.
    bool connectQuic(int port);

    // Completes the TLS handshake of connectTls(port, false).
    bool handshake();

    SSL* ssl() const { return _ssl; }
    int fd() const { return _fd; }

private:
    bool connectTcp(int port);
    bool makeContext(bool quic);

    SSL_CTX* _context = nullptr;
    SSL* _ssl = nullptr;
    int _fd = -1;
};

}  // namespace TestSupport
