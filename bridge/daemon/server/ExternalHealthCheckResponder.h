#pragma once

// Answers an outside monitor's liveness check on a TCP port: every connection
// to the port on any IPv4 address is accepted, counted and reported to the
// sink, then closed at once (immediateClose) or kept open until the peer
// closes it. Nothing is ever sent; what a peer sends on a kept connection is
// read and dropped.
//
// Two threads of its own: "extHcAcceptor" opens the listener (retrying with a
// pause growing by 100 ms up to 1 s while the port cannot be bound), accepts
// and reports; "extHcReader" watches kept connections with poll and closes
// those whose peer closed or failed. At most kMaxKeptConnections are kept; a
// connection beyond that is still counted and reported, then closed at once.
//
// start and stop belong to the owner's thread. The listener is opened and
// closed only under _listenerLock, and the acceptor checks running again after
// opening it, so stop never misses a listener opened meanwhile nor closes a
// descriptor number the process has handed out again.

#include "bridge/daemon/server/IExternalHealthCheckNotifications.h"
#include "common/base/TessalSemaphore.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class ExternalHealthCheckResponder {
public:
    static constexpr size_t kMaxKeptConnections = 64;

    ExternalHealthCheckResponder(int port, bool immediateClose, IExternalHealthCheckNotifications* notifications);
    ExternalHealthCheckResponder(const ExternalHealthCheckResponder&) = delete;
    ExternalHealthCheckResponder& operator=(const ExternalHealthCheckResponder&) = delete;
    ~ExternalHealthCheckResponder();

    // Starts both threads and returns true, also when already running; the
    // port is bound by the acceptor afterwards, so a busy port does not fail it.
    bool start();
    // Ends both threads and closes the listener and every kept connection;
    // returns within about a second. Nothing when not running.
    void stop();

    // Connections kept open at the moment (for tests and reports).
    size_t keptConnectionCount();

    // Hands an accepted connection to the reader, which keeps it until its
    // peer closes it (closed at once beyond kMaxKeptConnections). The acceptor
    // calls it for each connection when not closing at once; a fuzz harness
    // gives it one end of a socketpair.
    void keepClient(int fd);

private:
    void acceptorThread();
    void readerThread();
    // Opens the listener; false, with its error line logged, when a step fails.
    bool openListener();
    void closeListener();
    void closeClient(int fd);
    void closeAllClients();

    const int _port;
    const bool _immediateClose;
    IExternalHealthCheckNotifications* const _notifications;  // not owned

    std::mutex _listenerLock;
    int _listener = -1;  // guarded by _listenerLock
    std::atomic<bool> _running{false};

    std::thread _acceptor;
    TessalSemaphore _acceptorStarted;
    TessalSemaphore _acceptorStopped;
    TessalSemaphore _acceptorWake;  // cuts a retry pause short at stop
    std::thread _reader;
    TessalSemaphore _readerStarted;
    TessalSemaphore _readerStopped;
    TessalSemaphore _readerWake;  // cuts the reader's idle sleep short at stop

    std::mutex _clientsLock;
    std::vector<int> _clients;  // guarded by _clientsLock; each descriptor once
};
