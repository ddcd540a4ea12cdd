/*
 * Helpers for pacing a QUIC connection from OpenSSL. isAvailable reports whether the library
 * offers both QUIC methods. getEventWait combines the caller's wanted wait with the connection's
 * own event deadline and the directions the connection wants to use. waitOnSocket sleeps or polls
 * with that plan, and waitForEvents chains the two for one connection.
 */
#include "tessal/transport/QuicKh.h"

#include <poll.h>

#include <chrono>
#include <climits>
#include <thread>

namespace QuicKh {

bool isAvailable() {
#if defined(OPENSSL_NO_QUIC)
    return false;
#else
    return OSSL_QUIC_client_method() != nullptr && OSSL_QUIC_server_method() != nullptr;
#endif
}

// The result is the smaller of the clamped wish and the event deadline, truncated to whole ms:
// wanted 50 with tv_sec 0 and tv_usec 20500 gives 20, and a negative wanted value gives 0.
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
    int isInfinite = 1;
    const bool finite = SSL_get_event_timeout(connection, &tv, &isInfinite) == 1 && isInfinite == 0;
    wait.ms = boundWaitToEvent(wantedMs, finite ? &tv : nullptr);
    wait.fd = SSL_get_fd(connection);
    wait.writeWanted = SSL_net_write_desired(connection) != 0;
    // Read is also asked for when write is not wanted, so the poll always watches at least one
    // direction.
    wait.readWanted = SSL_net_read_desired(connection) != 0 || !wait.writeWanted;
    return wait;
}

// A wait of zero or less returns at once. Without a descriptor it sleeps the full time. The poll
// timeout is clamped to INT_MAX because poll takes an int.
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
    p.events = static_cast<short>((readWanted ? POLLIN : 0) | (writeWanted ? POLLOUT : 0));
    (void)poll(&p, 1, static_cast<int>(ms < INT_MAX ? ms : INT_MAX));
}

// False only for a null connection; the poll result is dropped, so true does not mean an event
// arrived.
bool waitForEvents(SSL* connection, int64_t maxMs) {
    if (connection == nullptr) {
        return false;
    }
    const EventWait wait = getEventWait(connection, maxMs);
    waitOnSocket(wait.fd, wait.ms, wait.readWanted, wait.writeWanted);
    return true;
}

}  // namespace QuicKh
