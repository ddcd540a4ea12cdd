#pragma once

// Helpers shared by every QUIC user of the router link: whether QUIC is there,
// and the waits on a QUIC connection's next event. A QUIC connection is an
// OpenSSL SSL object over a connected UDP socket; its timers only advance when
// the owner calls SSL_handle_events, so a wait for "something to do" is a wait
// for the socket or for the connection's next timer, whichever comes first.
//
// All functions may be called from any thread; calls that take a connection
// are made under the owner's connection lock.

#include <sys/time.h>

#include <cstdint>

#include <openssl/ssl.h>

namespace QuicKh {

// Whether the crypto library offers both the QUIC client and server.
bool isAvailable();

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
