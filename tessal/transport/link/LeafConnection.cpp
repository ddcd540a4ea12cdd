// The router link's connection loop, on its thread "leafReader": which entry
// is tried next, the waits for the network and the pauses between attempts,
// the resolution of the entry's host and one attempt per address. The
// attempt's steps are LeafTls.cpp (contexts, TCP connect, TLS), LeafQuic.cpp
// and LeafWebSocket.cpp; reading an established link is LeafReading.cpp.
//
// The socket is non-blocking from its creation to its close. Every wait (the
// connect, the handshake, the upgrade, reads) is a poll on it in bounded
// steps, so a stop or a network loss ends it; once the writer runs, calls
// into the TLS connection are made under the connection lock and waits
// without it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/base/UtilsTime.h"
#include "common/net/AsyncAddressResolver.h"
#include "tessal/transport/core/NetworkAvailability.h"
#include "tessal/transport/link/Leaf.h"
#include "tessal/transport/link/LinkFraming.h"

namespace {

// Runs the link's reconnect loop on one reader thread: each pass clears the previous attempt,
// picks the cluster entry (failback, rollover or the same one), waits for the network and any
// reconnect pause, resolves the host and tries each address until one connects. After a
// connection, the executor runs the connected and disconnected tasks around the read loop, so
// executor-side state changes in the same order as the link state. Pending failback index, probe
// schedule and reconnect pause are members shared between passes, so one pass's failure shapes the
// next pass's wait. Every failure path either grows the pause or raises a disconnected event
// before the loop starts over.
const char* const kLeafConnectionTag = "Leaf";

constexpr int64_t kDefaultRolloverMs = 10000;
// Failback probe cycles: at least this far apart, and at most this cap's
// bounds.
constexpr uint64_t kMinFailbackIntervalMs = 5000;
// A rollover of R ms caps the probe interval at R*60, clamped here: 10000 gives 600000, 120000
// gives 7200000 clamped to 3600000.
constexpr uint64_t kMinFailbackCapMs = 60000;
constexpr uint64_t kMaxFailbackCapMs = 3600000;

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The address families a resolution policy allows, in order.
std::vector<int> familiesOf(int policy) {
    // An unknown policy yields no families; 46 and 64 differ only in which family is tried first.
    switch (policy) {
        case 4:
            return {AF_INET};
        case 6:
            return {AF_INET6};
        case 46:
            return {AF_INET, AF_INET6};
        case 64:
            return {AF_INET6, AF_INET};
        default:
            return {};
    }
}

std::string addressText(const sockaddr_storage& address) {
    // Zero-filled so an address of another family returns empty text.
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof(text));
    } else if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof(text));
    }
    return text;
}

}  // namespace

void Leaf::readerThread() {
    PlatformSetThreadName("leafReader");
    _reconnectPauseMs.store(0);
    // Allocated once and reused by every read loop, before start is signalled, so the allocation
    // is never made per connection.
    auto receiveBuffer = std::make_unique<uint8_t[]>(LinkFraming::kReceiveBufferSize);
    _readerStarted.notify();

    bool securityError = false;
    // The failback timings and probe state are reset on each thread start, so a restarted reader
    // begins with no pending failback and no probe scheduled.
    _failbackTimes = failbackTimes(_cluster.rolloverSecs);
    const int64_t rolloverMs = _failbackTimes.rolloverMs;
    _pendingFailbackIndex = -1;
    _nextFailbackProbeMs = UINT64_MAX;
    _failbackProbeIntervalMs = _failbackTimes.baseIntervalMs;
    KhTracker* first = currentTracker();
    // No tracker means no usable entry; the thread still signals stopped so a waiter on stop is
    // released.
    if (first == nullptr) {
        // No usable entry: nothing to connect to until the link is stopped.
        while (_readerRunning.load()) {
            sleepMs(kWaitStepMs);
        }
        _readerStopped.notify();
        return;
    }
    _entryIndex = 0;
    // The first entry gets a full rollover period before selectEntry may move on from it.
    first->rolloverDeadlineMs = Utils::steadyNowMs() + rolloverMs;

    while (_readerRunning.load()) {
        // Clears any leftover from the previous pass, whether it connected or failed, so each
        // attempt starts with no socket, no TLS and no UDP streaming.
        clearAttempt();
        selectEntry(rolloverMs, securityError);
        KhTracker& tracker = *currentTracker();
        if (!waitForNetworkAndPause()) {
            continue;
        }
        TESSAL_LOGD(kLeafConnectionTag, "{%p} setting up for connection attempt to %s://%s:%d (%s:%d), SNI='%s'",
                    static_cast<void*>(this), tracker.currentProtocolName(),
                    LimitedLog::Quoted(tracker.currentHost()).c_str(), tracker.currentPort(),
                    LimitedLog::Quoted(tracker.entry.host.address).c_str(), tracker.entry.host.port,
                    LimitedLog::Quoted(tracker.entry.sni).c_str());
        // A context failure skips this attempt; the flag makes the next selectEntry impose a
        // security pause unless the entry rolls over.
        if (!buildContexts(tracker)) {
            securityError = true;
            continue;
        }
        raiseEvent(esConnecting, nlohmann::json::object());
        TESSAL_LOGD(kLeafConnectionTag, "{%p} trying kh connection to %s://%s:%d, SNI='%s'", static_cast<void*>(this),
                    tracker.currentProtocolName(), LimitedLog::Quoted(tracker.currentHost()).c_str(),
                    tracker.currentPort(), LimitedLog::Quoted(tracker.entry.sni).c_str());

        std::vector<sockaddr_storage> addresses;
        if (!resolveHost(tracker, addresses)) {
            continue;
        }
        _tcpConnected.store(false);
        _linkReady.store(false);
        // Any socket still open is closed before the address loop, which creates its own.
        closeSocket();

        int64_t connectMs = 0;
        bool connected = false;
        // Addresses are tried in resolver order; the first that connects wins and a stop ends the
        // loop between addresses.
        for (const sockaddr_storage& address : addresses) {
            if (connectAddress(tracker, address, securityError, connectMs)) {
                connected = true;
                break;
            }
            if (!_readerRunning.load()) {
                break;
            }
        }
        if (!connected) {
            closeSocket();
            growReconnectPause();
            continue;
        }

        std::string leftover;
        // Only WSS needs an HTTP upgrade after TLS; the other protocols are ready to frame right
        // away.
        if (tracker.currentProtocol() != kProtocolWss) {
            _linkReady.store(true);
        } else if (!upgradeWebSocket(tracker, leftover)) {
            _tcpConnected.store(false);
            _linkReady.store(false);
            closeSocket();
            growReconnectPause();
            continue;
        }
        _writer.setWebSocketFraming(tracker.currentProtocol() == kProtocolWss);
        // Reset only after a full connection, so failed attempts keep the security pause in force.
        securityError = false;
        // The connected task finishes before a failback probe is scheduled and before the
        // connected event is raised.
        _executor.submitAndWait("readerThread", [this] { connectedTask(); });
        scheduleFailback();
        TESSAL_LOGD(kLeafConnectionTag, "{%p} connected to %s://%s:%d, SNI='%s'", static_cast<void*>(this),
                    tracker.currentProtocolName(), LimitedLog::Quoted(tracker.currentHost()).c_str(),
                    tracker.currentPort(), LimitedLog::Quoted(tracker.entry.sni).c_str());
        raiseEvent(esConnected, {{"connectMs", static_cast<uint64_t>(connectMs)}});

        if (tracker.currentProtocol() == kProtocolWss) {
            readWebSocket(tracker, rolloverMs, leftover);
        } else {
            readMessages(tracker, rolloverMs, receiveBuffer.get());
        }

        // Teardown order: executor sees the disconnect first, then the writer stops, and only then
        // the connection and socket are released.
        _executor.submitAndWait("readerThread", [this] { disconnectedTask(); });
        _writer.stop();
        releaseConnection();
        closeSocket();
    }

    // On stop the last attempt is cleared and the writer stopped even if the loop never connected.
    clearAttempt();
    _writer.stop();
    _readerStopped.notify();
}

void Leaf::clearAttempt() {
    _tcpConnected.store(false);
    _linkReady.store(false);
    releaseTls();
    closeSocket();
    _peerAddress = sockaddr_storage{};
    stopUdpStreamingFromOutside();
}

Leaf::FailbackTimes Leaf::failbackTimes(int rolloverSecs) {
    FailbackTimes times;
    // A non-positive rolloverSecs falls back to 10000 ms. For 30 s: rollover 30000, base interval
    // max(5000, 15000)=15000, cap 1800000.
    times.rolloverMs = rolloverSecs > 0 ? int64_t{rolloverSecs} * 1000 : kDefaultRolloverMs;
    const auto rollover = static_cast<uint64_t>(times.rolloverMs);
    times.baseIntervalMs = std::max(kMinFailbackIntervalMs, rollover / 2);
    times.intervalCapMs = std::clamp(rollover * 60, kMinFailbackCapMs, kMaxFailbackCapMs);
    return times;
}

uint64_t Leaf::grownFailbackInterval(uint64_t intervalMs, uint64_t capMs) {
    // Doubles per call up to the cap: 5000, 10000, 20000 … 600000 for the default rollover.
    return std::min(intervalMs * 2, capMs);
}

void Leaf::runSelectEntryTask(size_t index) {
    // The switch runs on the executor and under the target lock, so executor tasks and lock
    // holders never see the tracker change mid-task.
    _executor.submitAndWait("readerThread", [this, index] {
        std::lock_guard<std::mutex> guard(_targetLock);
        _currentTracker = _trackers[index].get();
    });
}

void Leaf::selectEntry(int64_t rolloverMs, bool& securityError) {
    int64_t now = Utils::steadyNowMs();
    // An index out of range is ignored here and the rollover check below decides.
    if (_pendingFailbackIndex >= 0 && static_cast<size_t>(_pendingFailbackIndex) < _trackers.size()) {
        // A probe reached a better entry while the link ran: go there now.
        const auto index = static_cast<size_t>(_pendingFailbackIndex);
        _pendingFailbackIndex = -1;
        runSelectEntryTask(index);
        now = Utils::steadyNowMs();
        // The failback target gets a fresh rollover period, which also keeps the check below from
        // rolling over again in this call.
        currentTracker()->rolloverDeadlineMs = now + rolloverMs;
        _failbackProbeIntervalMs = _failbackTimes.baseIntervalMs;
        // Probing resumes from the base interval only when round-robin failback left entry 0;
        // UINT64_MAX means no probe is due.
        _nextFailbackProbeMs =
            index != 0 && _cluster.connectionStrategy == ConfigurationObjects::KeltohubCluster::csRoundRobinFailback
                ? static_cast<uint64_t>(now) + _failbackProbeIntervalMs
                : UINT64_MAX;
        _entryIndex = index;
        TESSAL_LOGI(kLeafConnectionTag, "{%p} failback switching to cluster KH index %zd", static_cast<void*>(this),
                    static_cast<ssize_t>(index));
    }
    KhTracker* current = currentTracker();
    // Rollover needs at least two entries and a passed deadline; a redirected entry is never
    // rolled away from.
    if (_trackers.size() >= 2 && !current->redirected && now >= current->rolloverDeadlineMs) {
        const auto strategy = _cluster.connectionStrategy;
        if (strategy == ConfigurationObjects::KeltohubCluster::csRoundRobin ||
            strategy == ConfigurationObjects::KeltohubCluster::csRoundRobinFailback) {
            // Round-robin strategies advance and wrap: with three entries, index 2 goes to 0.
            // Other strategies stay on the same index but still get a new deadline.
            _entryIndex = (_entryIndex + 1) % _trackers.size();
        }
        runSelectEntryTask(_entryIndex);
        currentTracker()->rolloverDeadlineMs = now + rolloverMs;
        // A new entry starts clean: no security pause and no reconnect pause.
        securityError = false;
        _reconnectPauseMs.store(0);
    } else if (securityError) {
        // The security pause is a base plus a random spread, so entries failing together do not
        // retry in step.
        const int64_t pause = kSecurityPauseBaseMs + randomValue() % kSecurityPauseSpreadMs;
        _reconnectPauseMs.store(pause);
        TESSAL_LOGE(kLeafConnectionTag, "{%p} security error detected - pausing for %ld milliseconds ",
                    static_cast<void*>(this), static_cast<long>(pause));
    }
}

bool Leaf::waitForNetworkAndPause() {
    // While no network is up the thread polls in fixed steps; only a stop ends the wait without
    // the network.
    if (_readerRunning.load() && !NetworkAvailability::isUp()) {
        TESSAL_LOGD(kLeafConnectionTag, "{%p} no network is available - waiting", static_cast<void*>(this));
        raiseEvent(esPausing, {{"msToNextConnectionAttempt", 0}, {"reason", 1}});
        while (_readerRunning.load() && !NetworkAvailability::isUp()) {
            sleepMs(kWaitStepMs);
        }
        if (!_readerRunning.load()) {
            raiseDisconnected(3);
            return false;
        }
    }

    // Cleared before the pause is read, so that a restored network noticed
    // from here on cuts the pause short.
    _networkRestored.store(false);
    const int64_t pause = _reconnectPauseMs.load();
    if (pause > 0 && NetworkAvailability::isUp()) {
        TESSAL_LOGD(kLeafConnectionTag, "{%p} pause for %ld before next connection attempt", static_cast<void*>(this),
                    static_cast<long>(pause));
        raiseEvent(esPausing, {{"msToNextConnectionAttempt", pause}, {"reason", 2}});
        const int64_t end = Utils::steadyNowMs() + pause;
        // The pause stops early when the network goes down, when a restore is flagged, on stop, or
        // when time runs out; the last sleep is trimmed to what remains.
        while (NetworkAvailability::isUp()) {
            const int64_t remaining = end - Utils::steadyNowMs();
            if (_networkRestored.load()) {
                if (_readerRunning.load() && remaining > 0) {
                    TESSAL_LOGI(kLeafConnectionTag,
                                "{%p} reconnect pause was short-circuited likely because network was restablished, "
                                "saved %ld milliseconds",
                                static_cast<void*>(this), static_cast<long>(remaining));
                }
                break;
            }
            if (!_readerRunning.load() || remaining < 1) {
                break;
            }
            sleepMs(static_cast<int>(std::min<int64_t>(kWaitStepMs, remaining)));
        }
    }
    // True only if still running with the network up; otherwise the disconnected reason is 1 while
    // running and 3 after a stop.
    if (_readerRunning.load() && NetworkAvailability::isUp()) {
        return true;
    }
    raiseDisconnected(_readerRunning.load() ? 1 : 3);
    return false;
}

int Leaf::resolveAddresses(const std::string& host, std::vector<sockaddr_storage>& addresses) {
    AsyncAddressResolver* resolver = AsyncAddressResolver::create(host, familiesOf(_addressResolutionPolicy.load()));
    // If the thread stops before the resolver finishes, Pending is returned and addresses are left
    // unchanged.
    int state = AsyncAddressResolver::Pending;
    while (_readerRunning.load()) {
        state = resolver->getState();
        if (state == AsyncAddressResolver::Resolved) {
            addresses = resolver->getResults();
            break;
        }
        if (state != AsyncAddressResolver::Pending) {
            break;
        }
        sleepMs(kWaitStepMs);
    }
    // The reference is released on every exit, resolved, failed or stopped.
    resolver->releaseReference();
    return state;
}

bool Leaf::resolveHost(KhTracker& tracker, std::vector<sockaddr_storage>& addresses) {
    const int policy = _addressResolutionPolicy.load();
    const std::string host = tracker.currentHost();
    const int state = resolveAddresses(host, addresses);
    const bool running = _readerRunning.load();
    // A resolution that completes after a stop still fails, with reason 3 instead of 4.
    if (state == AsyncAddressResolver::Resolved && running) {
        return true;
    }
    // Failure grows the pause first so the log shows the pause the next pass will wait.
    growReconnectPause();
    if (running) {
        TESSAL_LOGW(kLeafConnectionTag,
                    "{%p} cannot find a suitable address for '%s' for ip resolution policy %d, pausing for %ld "
                    "milliseconds ",
                    static_cast<void*>(this), LimitedLog::Quoted(host).c_str(), policy,
                    static_cast<long>(_reconnectPauseMs.load()));
    }
    raiseDisconnected(running ? 4 : 3);
    return false;
}

bool Leaf::connectAddress(KhTracker& tracker, const sockaddr_storage& address, bool& securityError,
                          int64_t& connectMs) {
    // Peer address and family are recorded before connecting, so the rest of the attempt sees the
    // address being tried.
    _peerAddress = address;
    _peerFamily.store(address.ss_family);
    // The port comes from the tracker; the resolved address's port is replaced.
    const sockaddr_storage target = withPort(address, tracker.currentPort());
    const std::string text = addressText(address);
    const bool v4 = address.ss_family == AF_INET;
    TESSAL_LOGD(kLeafConnectionTag,
                v4 ? "{%p} trying kh ipv4 connection to %s://%s:%d" : "{%p} trying kh ipv6 connection to %s://%s:%d",
                static_cast<void*>(this), tracker.currentProtocolName(), text.c_str(), tracker.currentPort());

    if (tracker.currentProtocol() == kProtocolQuic) {
        // A QUIC link's connect time is its whole handshake.
        const int64_t start = Utils::steadyNowMs();
        // The measured time includes the whole QUIC handshake, unlike TCP where connectTcp sets
        // connectMs itself.
        const bool up = connectQuic(tracker, target, text, securityError);
        connectMs = Utils::steadyNowMs() - start;
        return up;
    }
    if (!connectTcp(tracker, target, text, connectMs)) {
        return false;
    }
    TESSAL_LOGD(kLeafConnectionTag,
                v4 ? "{%p} connected kh ipv4 connection to %s://%s:%d"
                   : "{%p} connected kh ipv6 connection to %s://%s:%d",
                static_cast<void*>(this), tracker.currentProtocolName(), text.c_str(), tracker.currentPort());
    if (startTls(tracker, securityError)) {
        return true;
    }
    // A failed TLS handshake tears down socket, connection and stream registrations before the
    // next address, and raises disconnected with reason 7.
    closeSocket();
    _tcpConnected.store(false);
    _linkReady.store(false);
    releaseConnection();
    runResetRegistrationsTask();
    growReconnectPause();
    raiseDisconnected(7);
    return false;
}

sockaddr_storage Leaf::withPort(const sockaddr_storage& address, int port) {
    sockaddr_storage target = address;
    // The port is cast to 16 bits and put in network byte order; families other than IPv4 and IPv6
    // are returned unchanged.
    const auto networkPort = htons(static_cast<uint16_t>(port));
    if (target.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(target).sin_port = networkPort;
    } else if (target.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(target).sin6_port = networkPort;
    }
    return target;
}

void Leaf::closeSocket() {
    // Under the socket lock with -1 marking closed, a second call does nothing, so the loop may
    // close at several points.
    std::lock_guard<std::mutex> guard(_socketLock);
    if (_socket >= 0) {
        ::close(_socket);
        _socket = -1;
    }
}

void Leaf::growReconnectPause() {
    // The next pause is computed from the current one and a fresh random value.
    _reconnectPauseMs.store(grownReconnectPause(_reconnectPauseMs.load(), randomValue()));
}

void Leaf::raiseDisconnected(int reason) {
    raiseEvent(esDisconnected, {{"reason", reason}});
}

void Leaf::stopUdpStreamingFromOutside() {
    // The executor round trip is skipped when no UDP streamer is set.
    if (_udpStreamer.load() != nullptr) {
        _executor.submitAndWait("readerThread", [this] { stopUdpStreaming(); });
    }
}

void Leaf::runResetRegistrationsTask() {
    // Blocks until the executor has reset the stream registrations, so the next attempt starts
    // without them.
    _executor.submitAndWait("readerThread", [this] { resetStreamRegistrations(); });
}
