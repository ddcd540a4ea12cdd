#pragma once

// Helpers shared by every QUIC user of the router link: whether QUIC is there,
// and the waits on a QUIC connection's next event. A QUIC connection is an
// OpenSSL SSL object over a connected UDP socket; its timers only advance when
// the owner calls SSL_handle_events, so a wait for "something to do" is a wait
// for the socket or for the connection's next timer, whichever comes first.
//
// All functions may be called from any thread; calls that take a connection
// are made under the owner's connection lock.

#include <sys/socket.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include <openssl/ssl.h>

namespace QuicKh {

// Whether the crypto library offers both the QUIC client and server (and no
// test has forced it off).
bool isAvailable();
// A test seam: true makes isAvailable false, to show what a build without
// QUIC does.
void forceUnavailableForTests(bool unavailable);

// A context of the QUIC client (or server) method; null, logged, when it
// cannot be made or QUIC is missing. The server context selects the link's
// protocol identifier.
SSL_CTX* createClientCtx();
SSL_CTX* createServerCtx();

// The link's ALPN list in wire form (a length byte and "zvk-keltohub-v1"),
// built once; its length in bytes into length when given.
const unsigned char* getAlpn(size_t* length = nullptr);
// Offers the list on a connection; false for null or when refused.
bool setAlpn(SSL* connection);
// Installs selectAlpn as the context's ALPN choice; false for null.
bool installAlpnSelect(SSL_CTX* context);
// Server side: the client's offer against the list; a fatal alert when they
// share nothing.
int selectAlpn(SSL* connection, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void* arg);

// The address (IPv4 or IPv6, with its port) as a BIO_ADDR the caller frees;
// null for any other family.
BIO_ADDR* makeBioAddr(const sockaddr_storage& address);
// SSL_set1_initial_peer_addr with the address; true on success.
bool setInitialPeerAddress(SSL* connection, const sockaddr_storage& address);
// A UDP socket of the family with SO_REUSEADDR and the platform hook; -1 on
// failure.
int createUdpSocket(int family);
// connect() to the address; false for -1 or a failure.
bool connectUdpSocket(int fd, const sockaddr_storage& address);
// The socket's TTL, 64 for 0 or less.
bool setSocketTtl(int fd, int ttl);

// What to wait for before the connection can make progress.
struct EventWait {
    int fd = -1;     // the connection's socket, -1 without one
    int64_t ms = 0;  // how long at most
    bool readWanted = true;
    bool writeWanted = false;
};

// The wanted wait (at least 0), lowered to the connection's next event
// deadline when it has a finite one; the socket and the directions the
// connection wants, reading when it wants neither. Without a connection: no
// socket, the wanted time, reading.
EventWait getEventWait(SSL* connection, int64_t wantedMs);

// The arithmetic of getEventWait: wantedMs (at least 0), lowered to the event
// deadline when there is one (null: none).
int64_t boundWaitToEvent(int64_t wantedMs, const timeval* eventTimeout);

// Waits up to ms for the socket to be ready in the wanted directions. Returns
// at once for 0 ms or less; without a socket it only sleeps.
void waitOnSocket(int fd, int64_t ms, bool readWanted, bool writeWanted);

// getEventWait, then waitOnSocket: at most maxMs. False for no connection.
bool waitForEvents(SSL* connection, int64_t maxMs);

}  // namespace QuicKh
