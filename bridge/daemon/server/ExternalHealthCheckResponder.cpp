/*
 * Runs a TCP liveness responder on two threads that are started and stopped together. start
 * launches the acceptor and then the reader, waiting on each thread's started semaphore. stop
 * clears _running under _listenerLock, wakes both threads, waits on each stopped semaphore and
 * joins. The acceptor opens the listener with a growing retry pause, accepts, reports to the sink,
 * and then either closes each connection or passes it to keepClient. The reader polls a snapshot
 * of _clients, which both threads share under _clientsLock, drains what peers send and closes
 * connections whose peer ended.
 */
#include "bridge/daemon/server/ExternalHealthCheckResponder.h"

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/Platform.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr const char* kExternalHealthCheckResponderTag = "ExternalHealthCheckResponder";
// Caps the retry pause: the first open is tried at once, then the pauses run 100, 200, and so on
// up to 1000 ms, after which each retry waits a full second.
constexpr uint64_t kMaxOpenPauseMs = 1000;
// Bounds both the reader's idle sleep and its poll timeout, so a client kept during a poll, or a
// stop, is noticed within about a second.
constexpr int kReaderWaitMs = 1000;

// Shutting down before close ends the connection in both directions, so a peer's blocking read
// returns 0, which the tests rely on.
void shutAndClose(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace

ExternalHealthCheckResponder::ExternalHealthCheckResponder(int port, bool immediateClose,
                                                           IExternalHealthCheckNotifications* notifications)
    : _port(port), _immediateClose(immediateClose), _notifications(notifications) {}

ExternalHealthCheckResponder::~ExternalHealthCheckResponder() {
    // stop comes first so that neither thread, both of which log with this object as the source of
    // limited lines, is still running when the source is forgotten.
    stop();
    LimitedLog::forgetSource(this);
}

bool ExternalHealthCheckResponder::start() {
    // A second start while running creates no new threads and still reports success.
    if (_running.load()) {
        return true;
    }
    TESSAL_LOGD(kExternalHealthCheckResponderTag, "{%p} starting on port %d", static_cast<void*>(this), _port);
    // Set before the threads exist, because both thread loops end as soon as they see it false.
    _running.store(true);

    // Reset so that a signal left over from an earlier start and stop, such as a wake that no
    // thread consumed, does not end a wait of this run early.
    _acceptorStarted.reset();
    _acceptorStopped.reset();
    _acceptorWake.reset();
    _acceptor = std::thread([this] { acceptorThread(); });
    // Waits only until the acceptor runs; the port may not be bound yet when start returns.
    _acceptorStarted.wait();

    _readerStarted.reset();
    _readerStopped.reset();
    _readerWake.reset();
    _reader = std::thread([this] { readerThread(); });
    _readerStarted.wait();

    TESSAL_LOGD(kExternalHealthCheckResponderTag, "{%p} started", static_cast<void*>(this));
    return true;
}

void ExternalHealthCheckResponder::stop() {
    // Not running makes this a no-op, which covers stop before start, a second stop, and the
    // destructor after stop.
    if (!_running.load()) {
        return;
    }
    TESSAL_LOGD(kExternalHealthCheckResponderTag, "{%p} stopping", static_cast<void*>(this));
    {
        // Under the listener lock: the acceptor either opened its listener
        // before this (and it is shut down here, ending a blocked accept) or
        // sees running cleared when it tries. The acceptor closes it itself.
        std::lock_guard<std::mutex> guard(_listenerLock);
        _running.store(false);
        if (_listener >= 0) {
            ::shutdown(_listener, SHUT_RDWR);
        }
    }
    // The wakes cut short a retry pause or the reader's idle sleep; a poll already in progress
    // still runs until its kReaderWaitMs timeout.
    _acceptorWake.notify();
    _readerWake.notify();
    _acceptorStopped.wait();
    if (_acceptor.joinable()) {
        _acceptor.join();
    }
    _readerStopped.wait();
    if (_reader.joinable()) {
        _reader.join();
    }
    // Runs after both threads have joined, so neither can add or close a client descriptor
    // meanwhile.
    closeAllClients();
    TESSAL_LOGD(kExternalHealthCheckResponderTag, "{%p} stopped", static_cast<void*>(this));
}

size_t ExternalHealthCheckResponder::keptConnectionCount() {
    std::lock_guard<std::mutex> guard(_clientsLock);
    return _clients.size();
}

bool ExternalHealthCheckResponder::openListener() {
    std::lock_guard<std::mutex> guard(_listenerLock);
    // A listener whose accept failed is still stored here; it is closed before a new one is
    // opened, so a re-open replaces it instead of leaking it.
    if (_listener >= 0) {
        ::close(_listener);
        _listener = -1;
    }
    // This check happens under the same lock that stop holds while clearing _running, so no
    // listener is opened after stop has looked.
    if (!_running.load()) {
        return false;
    }
    // Names the step that failed, for the log line, for example "bind() on port 8080 failed".
    const char* failed = nullptr;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        failed = "socket";
    } else {
        int one = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(_port));
        // SO_REUSEADDR lets bind succeed while old connections on the port linger, but a live
        // listener on the port still makes bind fail.
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
            failed = "setsockopt";
        } else if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            failed = "bind";
        } else if (::listen(fd, 5) != 0) {
            failed = "listen";
        }
    }
    if (failed != nullptr) {
        TESSAL_LOGE(kExternalHealthCheckResponderTag, "{%p} %s() on port %d failed", static_cast<void*>(this), failed,
                    _port);
        if (fd != -1) {
            ::close(fd);
        }
        return false;
    }
    // Stored only on success, so _listener is either -1 or a listening socket.
    _listener = fd;
    return true;
}

void ExternalHealthCheckResponder::closeListener() {
    std::lock_guard<std::mutex> guard(_listenerLock);
    if (_listener >= 0) {
        shutAndClose(_listener);
        _listener = -1;
    }
}

void ExternalHealthCheckResponder::acceptorThread() {
    PlatformSetThreadName("extHcAcceptor");
    _acceptorStarted.notify();

    uint64_t count = 0;  // for the life of the thread, across re-opened listeners
    while (_running.load()) {
        uint64_t pauseMs = 0;
        while (_running.load()) {
            if (pauseMs > 0) {
                _acceptorWake.waitFor(pauseMs);  // stop wakes it early
            }
            if (openListener()) {
                break;
            }
            // Traced: failures give pauses of 100, 200 and so on; after the tenth failure, min
            // keeps the pause at 1000.
            pauseMs = std::min(pauseMs + 100, kMaxOpenPauseMs);
        }
        int listener = -1;
        {
            // Copied under the lock and then used without it: holding the lock through a blocking
            // accept would keep stop from shutting the listener down.
            std::lock_guard<std::mutex> guard(_listenerLock);
            listener = _listener;
        }
        // The inner loop ends either with an open listener or because running was cleared, so a
        // listener of -1 here means a stop.
        if (!_running.load() || listener < 0) {
            break;
        }

        // Only this thread closes the listener, so the descriptor stays ours
        // while accept runs on it; stop only shuts it down.
        for (;;) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd == -1) {
                // EINTR is retried only while running; every other error leaves the loop,
                // including the one caused by stop's shutdown.
                if (errno == EINTR && _running.load()) {
                    continue;
                }
                break;
            }
            if (_notifications != nullptr) {
                // The sink hears of each connection before it is closed or kept, including those
                // keepClient then closes over the limit.
                _notifications->onExternalHealthCheck();
            }
            ++count;
            // Logs at every tenth check; the tenth check gives "{...} 10 health checks on port N
            // so far".
            if (count % 10 == 0) {
                TESSAL_LOGD(kExternalHealthCheckResponderTag, "{%p} %lu health checks on port %d so far",
                            static_cast<void*>(this), static_cast<unsigned long>(count), _port);
            }
            if (_immediateClose) {
                shutAndClose(fd);
            } else {
                keepClient(fd);
            }
            if (!_running.load()) {
                break;
            }
        }
        // Separates a stop from a real accept failure, so a stop logs no error.
        if (!_running.load()) {
            break;
        }
        // A peer that gives up its connection before it is accepted ends up
        // here (and the listener is opened again at once): a line per peer
        // would be a flood.
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kExternalHealthCheckResponderTag, this, "{%p} accept() on port %d failed",
                           static_cast<void*>(this), _port);
    }
    // The acceptor is the only closer of the listener; afterwards _listener is -1, so a later
    // start opens a fresh one.
    closeListener();
    _acceptorStopped.notify();
}

void ExternalHealthCheckResponder::readerThread() {
    PlatformSetThreadName("extHcReader");
    _readerStarted.notify();

    // Kept across passes so that their storage is reused rather than allocated on each pass.
    std::vector<pollfd> polled;
    std::vector<int> closing;
    while (_running.load()) {
        {
            // Takes a snapshot under the lock, so poll can wait up to a second without blocking
            // keepClient or closeClient.
            std::lock_guard<std::mutex> guard(_clientsLock);
            polled.clear();
            for (int fd : _clients) {
                polled.push_back(pollfd{fd, POLLIN, 0});
            }
        }
        // With no clients, the thread sleeps until keepClient wakes it or a second passes.
        if (polled.empty()) {
            _readerWake.waitFor(kReaderWaitMs);
            continue;
        }
        // poll, not select: a descriptor number of 1024 or more does not fit
        // select's set.
        if (::poll(polled.data(), polled.size(), kReaderWaitMs) < 1) {
            continue;
        }
        closing.clear();
        for (const pollfd& p : polled) {
            if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
                closing.push_back(p.fd);
            } else if ((p.revents & (POLLIN | POLLHUP)) != 0) {
                char discard[256];
                // POLLHUP is read too: a read of 0 at end of stream, or -1 on error, marks the
                // client for closing. Data beyond 256 bytes stays readable and is reported again
                // by the next poll.
                if (::read(p.fd, discard, sizeof(discard)) < 1) {
                    closing.push_back(p.fd);
                }
            }
        }
        // Closed after the scan; closeClient checks membership again under the lock and skips a
        // descriptor already gone.
        for (int fd : closing) {
            closeClient(fd);
        }
    }
    _readerStopped.notify();
}

void ExternalHealthCheckResponder::keepClient(int fd) {
    {
        std::lock_guard<std::mutex> guard(_clientsLock);
        // A descriptor already kept is ignored, which keeps each descriptor in the list only once.
        if (std::find(_clients.begin(), _clients.end(), fd) != _clients.end()) {
            return;
        }
        if (_clients.size() < kMaxKeptConnections) {
            _clients.push_back(fd);
            // Wakes the reader from its idle sleep so the new client is polled without waiting a
            // second.
            _readerWake.notify();
            return;
        }
    }
    // Over the limit: the check was counted and reported; the connection is
    // not kept.
    shutAndClose(fd);
}

void ExternalHealthCheckResponder::closeClient(int fd) {
    std::lock_guard<std::mutex> guard(_clientsLock);
    auto it = std::find(_clients.begin(), _clients.end(), fd);
    if (it == _clients.end()) {
        return;
    }
    // Close and erase happen under one lock, so a keepClient for a descriptor number just reused
    // by accept waits for the old entry to go instead of being dropped as a duplicate.
    shutAndClose(fd);
    _clients.erase(it);
}

void ExternalHealthCheckResponder::closeAllClients() {
    std::vector<int> copy;
    {
        std::lock_guard<std::mutex> guard(_clientsLock);
        // Copies the list so closeClient, which takes the same non-recursive mutex, can be called
        // without holding it.
        copy = _clients;
    }
    for (int fd : copy) {
        closeClient(fd);
    }
}
