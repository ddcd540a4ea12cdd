// The router link's connection loop, on its thread "leafReader": which entry
// is tried next, the waits for the network and the pauses between attempts,
// and one attempt: contexts, address resolution, TCP connect, TLS and the
// WebSocket upgrade. Reading an established link is LeafReading.cpp.
//
// The socket is non-blocking from its creation to its close. Every wait (the
// connect, the handshake, the upgrade, reads) is a poll on it in bounded
// steps, so a stop or a network loss ends it; once the writer runs, calls
// into the TLS connection are made under the connection lock and waits
// without it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/CryptoInit.h"
#include "common/crypto/SslContext.h"
#include "common/crypto/Transformer.h"
#include "common/net/AsyncAddressResolver.h"
#include "common/net/UtilsSockets.h"
#include "common/net/UtilsUrl.h"
#include "tessal/transport/core/NetworkAvailability.h"
#include "tessal/transport/link/Leaf.h"
#include "tessal/transport/link/LinkFraming.h"
#include "tessal/transport/link/QuicKh.h"

namespace {

const char* const kLeafConnectionTag = "Leaf";

// Steps of the polled waits.
constexpr int kWaitStepMs = 100;
// Longest wait between two tries of a QUIC handshake.
constexpr int64_t kQuicHandshakeWaitMs = 50;
constexpr int64_t kDefaultRolloverMs = 10000;
// Failback probe cycles: at least this far apart, and at most this cap's
// bounds.
constexpr uint64_t kMinFailbackIntervalMs = 5000;
constexpr uint64_t kMinFailbackCapMs = 60000;
constexpr uint64_t kMaxFailbackCapMs = 3600000;
// Where the upgrade's TLS error lines come from.
constexpr int kUpgradeErrorSite = 1964;
constexpr size_t kUpgradeReadSize = 4096;

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The address families a resolution policy allows, in order.
std::vector<int> familiesOf(int policy) {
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
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof(text));
    } else if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof(text));
    }
    return text;
}

// The Host line's text: an IPv6 literal in brackets, as HTTP writes it.
std::string hostForHeader(const std::string& host) {
    return Utils::isIpv6Address(host.c_str()) ? "[" + host + "]" : host;
}

}  // namespace

void Leaf::readerThread() {
    PlatformSetThreadName("leafReader");
    _reconnectPauseMs.store(0);
    auto receiveBuffer = std::make_unique<uint8_t[]>(LinkFraming::kReceiveBufferSize);
    _readerStarted.notify();

    bool securityError = false;
    _failbackTimes = failbackTimes(_cluster.rolloverSecs);
    const int64_t rolloverMs = _failbackTimes.rolloverMs;
    _pendingFailbackIndex = -1;
    _nextFailbackProbeMs = UINT64_MAX;
    _failbackProbeIntervalMs = _failbackTimes.baseIntervalMs;
    KhTracker* first = currentTracker();
    if (first == nullptr) {
        // No usable entry: nothing to connect to until the link is stopped.
        while (_readerRunning.load()) {
            sleepMs(kWaitStepMs);
        }
        _readerStopped.notify();
        return;
    }
    _entryIndex = 0;
    first->rolloverDeadlineMs = Utils::steadyNowMs() + rolloverMs;

    while (_readerRunning.load()) {
        clearAttempt();
        selectEntry(rolloverMs, securityError);
        KhTracker& tracker = *currentTracker();
        if (!waitForNetworkAndPause()) {
            continue;
        }
        TESSAL_LOGD(kLeafConnectionTag, "{%p} setting up for connection attempt to %s://%s:%d (%s:%d), SNI='%s'",
                    static_cast<void*>(this), tracker.currentProtocolName(), tracker.currentHost().c_str(),
                    tracker.currentPort(), tracker.entry.host.address.c_str(), tracker.entry.host.port,
                    tracker.entry.sni.c_str());
        if (!buildContexts(tracker)) {
            securityError = true;
            continue;
        }
        raiseEvent(esConnecting, nlohmann::json::object());
        TESSAL_LOGD(kLeafConnectionTag, "{%p} trying kh connection to %s://%s:%d, SNI='%s'", static_cast<void*>(this),
                    tracker.currentProtocolName(), tracker.currentHost().c_str(), tracker.currentPort(),
                    tracker.entry.sni.c_str());

        std::vector<sockaddr_storage> addresses;
        if (!resolveHost(tracker, addresses)) {
            continue;
        }
        _tcpConnected.store(false);
        _linkReady.store(false);
        closeSocket();

        int64_t connectMs = 0;
        bool connected = false;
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
        securityError = false;
        _executor.submitAndWait("readerThread", [this] { connectedTask(); });
        scheduleFailback();
        TESSAL_LOGD(kLeafConnectionTag, "{%p} connected to %s://%s:%d, SNI='%s'", static_cast<void*>(this),
                    tracker.currentProtocolName(), tracker.currentHost().c_str(), tracker.currentPort(),
                    tracker.entry.sni.c_str());
        raiseEvent(esConnected, {{"connectMs", static_cast<uint64_t>(connectMs)}});

        if (tracker.currentProtocol() == kProtocolWss) {
            readWebSocket(tracker, rolloverMs, leftover);
        } else {
            readMessages(tracker, rolloverMs, receiveBuffer.get());
        }

        _executor.submitAndWait("readerThread", [this] { disconnectedTask(); });
        _writer.stop();
        releaseConnection();
        closeSocket();
    }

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
    times.rolloverMs = rolloverSecs > 0 ? int64_t{rolloverSecs} * 1000 : kDefaultRolloverMs;
    const auto rollover = static_cast<uint64_t>(times.rolloverMs);
    times.baseIntervalMs = std::max(kMinFailbackIntervalMs, rollover / 2);
    times.intervalCapMs = std::clamp(rollover * 60, kMinFailbackCapMs, kMaxFailbackCapMs);
    return times;
}

uint64_t Leaf::grownFailbackInterval(uint64_t intervalMs, uint64_t capMs) {
    return std::min(intervalMs * 2, capMs);
}

void Leaf::runSelectEntryTask(size_t index) {
    _executor.submitAndWait("readerThread", [this, index] {
        std::lock_guard<std::mutex> guard(_targetLock);
        _currentTracker = _trackers[index].get();
    });
}

void Leaf::selectEntry(int64_t rolloverMs, bool& securityError) {
    int64_t now = Utils::steadyNowMs();
    if (_pendingFailbackIndex >= 0 && static_cast<size_t>(_pendingFailbackIndex) < _trackers.size()) {
        // A probe reached a better entry while the link ran: go there now.
        const auto index = static_cast<size_t>(_pendingFailbackIndex);
        _pendingFailbackIndex = -1;
        runSelectEntryTask(index);
        now = Utils::steadyNowMs();
        currentTracker()->rolloverDeadlineMs = now + rolloverMs;
        _failbackProbeIntervalMs = _failbackTimes.baseIntervalMs;
        _nextFailbackProbeMs =
            index != 0 && _cluster.connectionStrategy == ConfigurationObjects::KeltohubCluster::csRoundRobinFailback
                ? static_cast<uint64_t>(now) + _failbackProbeIntervalMs
                : UINT64_MAX;
        _entryIndex = index;
        TESSAL_LOGI(kLeafConnectionTag, "{%p} failback switching to cluster KH index %zd", static_cast<void*>(this),
                    static_cast<ssize_t>(index));
    }
    KhTracker* current = currentTracker();
    if (_trackers.size() >= 2 && !current->redirected && now >= current->rolloverDeadlineMs) {
        const auto strategy = _cluster.connectionStrategy;
        if (strategy == ConfigurationObjects::KeltohubCluster::csRoundRobin ||
            strategy == ConfigurationObjects::KeltohubCluster::csRoundRobinFailback) {
            _entryIndex = (_entryIndex + 1) % _trackers.size();
        }
        runSelectEntryTask(_entryIndex);
        currentTracker()->rolloverDeadlineMs = now + rolloverMs;
        securityError = false;
        _reconnectPauseMs.store(0);
    } else if (securityError) {
        const int64_t pause = kSecurityPauseBaseMs + randomValue() % kSecurityPauseSpreadMs;
        _reconnectPauseMs.store(pause);
        TESSAL_LOGE(kLeafConnectionTag, "{%p} security error detected - pausing for %ld milliseconds ",
                    static_cast<void*>(this), static_cast<long>(pause));
    }
}

bool Leaf::waitForNetworkAndPause() {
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
    if (_readerRunning.load() && NetworkAvailability::isUp()) {
        return true;
    }
    raiseDisconnected(_readerRunning.load() ? 1 : 3);
    return false;
}

bool Leaf::buildContexts(KhTracker& tracker) {
    _tlsContext = Crypto::newSslContext(_tlsMethod);
    if (_tlsContext == nullptr) {
        releaseTls();
        TESSAL_LOGE(kLeafConnectionTag, "{%p} createSslCtx() failed for %s:%d", static_cast<void*>(this),
                    tracker.currentHost().c_str(), tracker.currentPort());
        return false;
    }
    if (_tls12Only) {
        SSL_CTX_set_min_proto_version(_tlsContext, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(_tlsContext, TLS1_2_VERSION);
    }
    // The client certificate and verification of the entry; false (logged,
    // every context freed) when refused.
    auto setUp = [&](SSL_CTX* context, const char* storeFailure) {
        std::string error;
        const ContextSetup_t result = configureContext(context, tracker, error);
        if (result == csReady) {
            return true;
        }
        releaseTls();
        if (result == csCertificateRefused) {
            TESSAL_LOGE(kLeafConnectionTag, "{%p} %s for %s:%d", static_cast<void*>(this), error.c_str(),
                        tracker.currentHost().c_str(), tracker.currentPort());
        } else {
            TESSAL_LOGE(kLeafConnectionTag, storeFailure, static_cast<void*>(this), tracker.currentHost().c_str(),
                        tracker.currentPort());
        }
        return false;
    };
    if (!setUp(_tlsContext, "{%p} SSL_CTX_get_cert_store() failed for %s:%d")) {
        return false;
    }
    if (tracker.currentProtocol() == kProtocolQuic) {
        if (!QuicKh::isAvailable()) {
            releaseTls();
            TESSAL_LOGE(kLeafConnectionTag, "{%p} QUIC is not available in this OpenSSL build", static_cast<void*>(this));
            return false;
        }
        _quicContext = QuicKh::createClientCtx();
        if (_quicContext == nullptr) {
            releaseTls();
            TESSAL_LOGE(kLeafConnectionTag, "{%p} QuicKh::createClientCtx() failed for %s:%d", static_cast<void*>(this),
                        tracker.currentHost().c_str(), tracker.currentPort());
            return false;
        }
        if (!setUp(_quicContext, "{%p} SSL_CTX_get_cert_store() failed for QUIC %s:%d")) {
            return false;
        }
    }
    return true;
}

Leaf::ContextSetup_t Leaf::configureContext(SSL_CTX* context, const KhTracker& tracker, std::string& error) {
    SSL_CTX_set_mode(context, SSL_MODE_NO_AUTO_CHAIN);
    if (!Crypto::useCertificateAndKey(context, tracker.entry.certificate.c_str(),
                                      tracker.entry.certificateKey.c_str(), error)) {
        return csCertificateRefused;
    }
    if (!tracker.entry.verifyPeer) {
        return csReady;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    if (store == nullptr) {
        return csNoCertificateStore;
    }
    for (X509* certificate : tracker.caCertificates) {
        X509_STORE_add_cert(store, certificate);
    }
    // The system's roots only when the entry names none: an entry that
    // names its CAs trusts those alone.
    if (tracker.caCertificates.empty()) {
        Crypto::appendCachedCaCertificates(store);
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE, nullptr);
    return csReady;
}

int Leaf::resolveAddresses(const std::string& host, std::vector<sockaddr_storage>& addresses) {
    AsyncAddressResolver* resolver = AsyncAddressResolver::create(host, familiesOf(_addressResolutionPolicy.load()));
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
    resolver->releaseReference();
    return state;
}

bool Leaf::resolveHost(KhTracker& tracker, std::vector<sockaddr_storage>& addresses) {
    const int policy = _addressResolutionPolicy.load();
    const std::string host = tracker.currentHost();
    const int state = resolveAddresses(host, addresses);
    const bool running = _readerRunning.load();
    if (state == AsyncAddressResolver::Resolved && running) {
        return true;
    }
    growReconnectPause();
    if (running) {
        TESSAL_LOGW(kLeafConnectionTag,
                    "{%p} cannot find a suitable address for '%s' for ip resolution policy %d, pausing for %ld "
                    "milliseconds ",
                    static_cast<void*>(this), host.c_str(), policy, static_cast<long>(_reconnectPauseMs.load()));
    }
    raiseDisconnected(running ? 4 : 3);
    return false;
}

bool Leaf::connectAddress(KhTracker& tracker, const sockaddr_storage& address, bool& securityError,
                          int64_t& connectMs) {
    _peerAddress = address;
    _peerFamily.store(address.ss_family);
    const sockaddr_storage target = withPort(address, tracker.currentPort());
    const std::string text = addressText(address);
    const bool v4 = address.ss_family == AF_INET;
    TESSAL_LOGD(kLeafConnectionTag,
                v4 ? "{%p} trying kh ipv4 connection to %s://%s:%d" : "{%p} trying kh ipv6 connection to %s://%s:%d",
                static_cast<void*>(this), tracker.currentProtocolName(), text.c_str(), tracker.currentPort());

    if (tracker.currentProtocol() == kProtocolQuic) {
        // A QUIC link's connect time is its whole handshake.
        const int64_t start = Utils::steadyNowMs();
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
    const auto networkPort = htons(static_cast<uint16_t>(port));
    if (target.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(target).sin_port = networkPort;
    } else if (target.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(target).sin6_port = networkPort;
    }
    return target;
}

bool Leaf::connectTcp(KhTracker& tracker, const sockaddr_storage& target, const std::string& text,
                      int64_t& connectMs) {
    const char* protocol = tracker.currentProtocolName();
    const int port = tracker.currentPort();
    // Descriptor 0 is a valid socket (standard input may have been closed).
    const int fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TESSAL_LOGE(kLeafConnectionTag, "{%p} socket() failed for %s://%s:%d", static_cast<void*>(this), protocol,
                    text.c_str(), port);
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(_socketLock);
        _socket = fd;
    }
    Utils::setSocketTtl(fd, tracker.entry.tcpTxOptions.ttl);
    Utils::setSocketTransmitPriority(fd, tracker.entry.tcpTxOptions.priority);
    Utils::setSocketReuseAddress(fd, true);
    Utils::applyPlatformSocketOptions(fd);

    const int64_t start = Utils::steadyNowMs();
    const TcpConnect_t result = connectSocket(fd, target, int64_t{tracker.entry.connectionTimeoutSecs} * 1000);
    const bool timedOut = result == tcTimedOut;
    if (timedOut) {
        TESSAL_LOGE(kLeafConnectionTag, "{%p} connection timeout to %s://%s:%d - abandoning", static_cast<void*>(this),
                    protocol, text.c_str(), port);
    } else if (result == tcRefused) {
        TESSAL_LOGE(kLeafConnectionTag, "{%p} socket exception to %s://%s:%d", static_cast<void*>(this), protocol,
                    text.c_str(), port);
    } else if (result == tcConnected) {
        _tcpConnected.store(true);
    }
    connectMs = Utils::steadyNowMs() - start;

    const bool networkUp = NetworkAvailability::isUp();
    if (_tcpConnected.load() && networkUp) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof(peer);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
            TESSAL_LOGE(kLeafConnectionTag, "{%p} getpeername() failed (errno=%d) for %s://%s:%d",
                        static_cast<void*>(this), errno, protocol, text.c_str(), port);
            _tcpConnected.store(false);
            _linkReady.store(false);
        }
    }
    const bool running = _readerRunning.load();
    if (running && _tcpConnected.load() && networkUp) {
        return true;
    }
    closeSocket();
    raiseDisconnected(!running ? 3 : (!networkUp ? 1 : (timedOut ? 5 : 6)));
    return false;
}

Leaf::TcpConnect_t Leaf::connectSocket(int fd, const sockaddr_storage& target, int64_t timeoutMs) {
    const int64_t start = Utils::steadyNowMs();
    Utils::setBlocking(fd, false);
    const socklen_t length = target.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), length) == 0) {
        return tcConnected;
    }
    if (errno != EINPROGRESS) {
        return tcRefused;
    }
    for (;;) {
        if (!_readerRunning.load() || !NetworkAvailability::isUp()) {
            return tcAborted;
        }
        const int64_t elapsed = Utils::steadyNowMs() - start;
        if (elapsed >= timeoutMs) {
            return tcTimedOut;
        }
        pollfd waitFor{fd, POLLOUT, 0};
        const int ready = ::poll(&waitFor, 1, static_cast<int>(std::min<int64_t>(kWaitStepMs, timeoutMs - elapsed)));
        if (!_readerRunning.load()) {
            return tcAborted;
        }
        if (ready == 1 && NetworkAvailability::isUp()) {
            if ((waitFor.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                return tcRefused;
            }
            if ((waitFor.revents & POLLOUT) != 0) {
                return tcConnected;
            }
        }
    }
}

Leaf::Handshake_t Leaf::runHandshake(SSL* connection, int fd, int64_t timeoutMs, int& rc, int& sslError,
                                     int64_t& elapsedMs) {
    const bool quic = SSL_is_quic(connection) != 0;
    const int64_t start = Utils::steadyNowMs();
    rc = 0;
    sslError = SSL_ERROR_NONE;
    elapsedMs = 0;
    for (;;) {
        if (!_readerRunning.load() || !NetworkAvailability::isUp()) {
            return hsAborted;
        }
        if (quic) {
            SSL_handle_events(connection);
        }
        ERR_clear_error();
        rc = SSL_connect(connection);
        if (rc == 1) {
            sslError = SSL_ERROR_NONE;
            return hsDone;
        }
        sslError = SSL_get_error(connection, rc);
        if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) {
            return hsFailed;
        }
        elapsedMs = Utils::steadyNowMs() - start;
        if (elapsedMs >= timeoutMs) {
            return hsTimedOut;
        }
        const int64_t waitMs = std::min<int64_t>(quic ? kQuicHandshakeWaitMs : kWaitStepMs, timeoutMs - elapsedMs);
        if (quic) {
            QuicKh::waitForEvents(connection, waitMs);
        } else {
            waitForSocket(fd, sslError, static_cast<int>(waitMs));
        }
    }
}

bool Leaf::startTls(KhTracker& tracker, bool& securityError) {
    const char* protocol = tracker.currentProtocolName();
    const std::string host = tracker.currentHost();
    const int port = tracker.currentPort();
    const std::string& sni = tracker.entry.sni;

    _ssl = SSL_new(_tlsContext);
    if (_ssl == nullptr) {
        TESSAL_LOGE(kLeafConnectionTag, "{%p} SSL_new() failed for %s://%s:%d", static_cast<void*>(this), protocol,
                    host.c_str(), port);
        return false;
    }
    if (!sni.empty()) {
        if (SSL_set_tlsext_host_name(_ssl, sni.c_str()) != 1) {
            TESSAL_LOGE(kLeafConnectionTag, "{%p} SSL_set_tlsext_host_name() failed for %s://%s:%d regarding sni of [%s]",
                        static_cast<void*>(this), protocol, host.c_str(), port, sni.c_str());
            return false;
        }
        TESSAL_LOGD(kLeafConnectionTag, "{%p} SSL_set_tlsext_host_name() succeeded for %s://%s:%d regarding sni of [%s]",
                    static_cast<void*>(this), protocol, host.c_str(), port, sni.c_str());
    }
    if (!expectPeerName(_ssl, tracker)) {
        return false;
    }
    // The reader takes one message at a time; with read-ahead each socket
    // read takes whatever the router has sent, not one record header and
    // then its body. A read that wants more has still drained the socket, so
    // waiting on the socket after it stays right.
    SSL_set_read_ahead(_ssl, 1);
    if (SSL_set_fd(_ssl, _socket) != 1) {
        const int error = SSL_get_error(_ssl, 0);
        const SslErrorSuffix suffix;
        TESSAL_LOGE(kLeafConnectionTag, "{%p} SSL_set_fd() failed for %s://%s:%d, sslErr=%d%s%s",
                    static_cast<void*>(this), protocol, host.c_str(), port, error, suffix.prefix(), suffix.text());
        return false;
    }

    int rc = 0;
    int error = SSL_ERROR_NONE;
    int64_t elapsed = 0;
    switch (runHandshake(_ssl, _socket, int64_t{tracker.entry.connectionTimeoutSecs} * 1000, rc, error, elapsed)) {
        case hsDone:
            break;
        case hsFailed: {
            const SslErrorSuffix suffix;
            TESSAL_LOGE(kLeafConnectionTag, "{%p} SSL_connect() failed for %s://%s:%d, rc=%d, sslErr=%d%s%s",
                        static_cast<void*>(this), protocol, host.c_str(), port, rc, error, suffix.prefix(),
                        suffix.text());
            return false;
        }
        case hsTimedOut: {
            const SslErrorSuffix suffix;
            TESSAL_LOGE(kLeafConnectionTag, "{%p} SSL_connect() timeout for %s://%s:%d after %lums, sslErr=%d%s%s",
                        static_cast<void*>(this), protocol, host.c_str(), port, static_cast<unsigned long>(elapsed),
                        error, suffix.prefix(), suffix.text());
            return false;
        }
        case hsAborted:
            return false;  // stopped, or the network went: no line
    }

    if (SSL_export_keying_material(_ssl, _keyingMaterial, kKeyingMaterialSize, kKeyingMaterialLabel,
                                   std::char_traits<char>::length(kKeyingMaterialLabel), nullptr, 0, 0) != 1) {
        securityError = true;
        const int error = SSL_get_error(_ssl, 0);
        const SslErrorSuffix suffix;
        TESSAL_LOGE(kLeafConnectionTag, "{%p} SSL_export_keying_material() failed for %s://%s:%d, sslErr=%d%s%s",
                    static_cast<void*>(this), protocol, host.c_str(), port, error, suffix.prefix(), suffix.text());
        return false;
    }
    X509* peer = SSL_get0_peer_certificate(_ssl);
    if (peer == nullptr) {
        TESSAL_LOGE(kLeafConnectionTag, "{%p} SSL_get0_peer_certificate() failed for %s://%s:%d",
                    static_cast<void*>(this), protocol, host.c_str(), port);
    } else {
        TESSAL_LOGD(kLeafConnectionTag, "far-end certificate:\n%s", Crypto::describeCertificate(peer).c_str());
    }
    return true;
}

bool Leaf::expectPeerName(SSL* connection, KhTracker& tracker) {
    if (!tracker.entry.verifyPeer) {
        return true;
    }
    // The certificate must name the router: the server name sent, else the
    // host connected to (an address literal as an address).
    const std::string& sni = tracker.entry.sni;
    const std::string expected = sni.empty() ? tracker.currentHost() : sni;
    const bool set = Utils::isIpAddress(expected.c_str())
                         ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection), expected.c_str()) == 1
                         : SSL_set1_host(connection, expected.c_str()) == 1;
    if (!set) {
        TESSAL_LOGE(kLeafConnectionTag, "{%p} cannot expect the peer name [%s] for %s://%s:%d",
                    static_cast<void*>(this), expected.c_str(), tracker.currentProtocolName(),
                    tracker.currentHost().c_str(), tracker.currentPort());
    }
    return set;
}

bool Leaf::connectQuic(KhTracker& tracker, const sockaddr_storage& address, const std::string& text,
                       bool& securityError) {
    if (_quicContext == nullptr) {
        return false;
    }
    const char* protocol = tracker.currentProtocolName();
    const std::string host = tracker.currentHost();
    const int port = tracker.currentPort();
    void* self = static_cast<void*>(this);
    shutDownSocket();
    closeSocket();
    releaseConnection();

    // Every failure below: the connection goes, the socket is closed, the
    // next address is tried.
    auto fail = [this] {
        releaseConnection();
        closeSocket();
        _tcpConnected.store(false);
        _linkReady.store(false);
        return false;
    };
    const int fd = QuicKh::createUdpSocket(address.ss_family);
    if (fd < 0) {
        TESSAL_LOGE(kLeafConnectionTag, "{%p} QUIC UDP socket() failed for %s://%s:%d", self, protocol, host.c_str(),
                    port);
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(_socketLock);
        _socket = fd;
    }
    QuicKh::setSocketTtl(fd, tracker.entry.tcpTxOptions.ttl);
    Utils::setSocketTransmitPriority(fd, tracker.entry.tcpTxOptions.priority);
    if (!QuicKh::connectUdpSocket(fd, address)) {
        TESSAL_LOGE(kLeafConnectionTag, "{%p} QUIC UDP connect() failed for %s://%s:%d", self, protocol, host.c_str(),
                    port);
        return fail();
    }
    SSL* connection = SSL_new(_quicContext);
    if (connection == nullptr) {
        TESSAL_LOGE(kLeafConnectionTag, "{%p} SSL_new() failed for QUIC %s://%s:%d", self, protocol, host.c_str(), port);
        return fail();
    }
    {
        std::lock_guard<std::mutex> guard(_connectionLock);
        _ssl = connection;
    }
    if (!QuicKh::setAlpn(_ssl)) {
        TESSAL_LOGE(kLeafConnectionTag, "{%p} QUIC ALPN setup failed for %s://%s:%d", self, protocol, host.c_str(), port);
        return fail();
    }
    if (!QuicKh::setInitialPeerAddress(_ssl, address)) {
        TESSAL_LOGE(kLeafConnectionTag, "{%p} SSL_set1_initial_peer_addr() failed for %s://%s:%d", self, protocol,
                    host.c_str(), port);
        return fail();
    }
    const std::string& sni = tracker.entry.sni;
    if (!sni.empty() && SSL_set_tlsext_host_name(_ssl, sni.c_str()) != 1) {
        TESSAL_LOGE(kLeafConnectionTag, "{%p} SSL_set_tlsext_host_name() failed for QUIC sni [%s]", self, sni.c_str());
        return fail();
    }
    if (!expectPeerName(_ssl, tracker)) {
        return fail();
    }
    if (SSL_set_fd(_ssl, fd) != 1) {
        const SslErrorSuffix suffix;
        TESSAL_LOGE(kLeafConnectionTag, "{%p} SSL_set_fd() failed for QUIC %s://%s:%d%s%s", self, protocol,
                    host.c_str(), port, suffix.prefix(), suffix.text());
        return fail();
    }
    if (SSL_set_blocking_mode(_ssl, 0) != 1) {
        TESSAL_LOGE(kLeafConnectionTag, "{%p} SSL_set_blocking_mode() failed for QUIC %s://%s:%d", self, protocol,
                    host.c_str(), port);
        return fail();
    }

    // The link's own deadline: a silent server would otherwise be noticed
    // only by the library's idle time-out.
    int rc = 0;
    int error = SSL_ERROR_NONE;
    int64_t elapsed = 0;
    switch (runHandshake(_ssl, fd, int64_t{tracker.entry.connectionTimeoutSecs} * 1000, rc, error, elapsed)) {
        case hsDone:
            break;
        case hsFailed: {
            const SslErrorSuffix suffix;
            TESSAL_LOGE(kLeafConnectionTag, "{%p} QUIC SSL_connect() failed for %s://%s:%d, rc=%d, sslErr=%d%s%s", self,
                        protocol, host.c_str(), port, rc, error, suffix.prefix(), suffix.text());
            return fail();
        }
        case hsTimedOut: {
            const SslErrorSuffix suffix;
            TESSAL_LOGE(kLeafConnectionTag, "{%p} QUIC SSL_connect() timeout for %s://%s:%d after %lums%s%s", self,
                        protocol, host.c_str(), port, static_cast<unsigned long>(elapsed), suffix.prefix(),
                        suffix.text());
            return fail();
        }
        case hsAborted:
            return fail();  // stopped, or the network went: no line
    }
    if (SSL_export_keying_material(_ssl, _keyingMaterial, kKeyingMaterialSize, kKeyingMaterialLabel,
                                   std::char_traits<char>::length(kKeyingMaterialLabel), nullptr, 0, 0) != 1) {
        securityError = true;
        const SslErrorSuffix suffix;
        TESSAL_LOGE(kLeafConnectionTag, "{%p} QUIC SSL_export_keying_material() failed for %s://%s:%d%s%s", self,
                    protocol, host.c_str(), port, suffix.prefix(), suffix.text());
        return fail();
    }
    if (X509* peer = SSL_get1_peer_certificate(_ssl)) {
        TESSAL_LOGD(kLeafConnectionTag, "far-end QUIC certificate:\n%s", Crypto::describeCertificate(peer).c_str());
        X509_free(peer);
    }
    TESSAL_LOGD(kLeafConnectionTag, "{%p} connected kh QUIC to %s://%s:%d (%s)", self, protocol, host.c_str(), port,
                text.c_str());
    // The reader and the writer process the connection's events themselves
    // (before a read finds the stream empty, around each write): left to
    // itself the library would also look at the socket inside every read
    // and write, a system call for each message.
    SSL_set_event_handling_mode(_ssl, SSL_VALUE_EVENT_HANDLING_MODE_EXPLICIT);
    _tcpConnected.store(true);
    _linkReady.store(false);
    return true;
}

std::string Leaf::upgradeRequest(const KhTracker& tracker, const std::string& key) {
    std::string subprotocols = kWebSocketProtocol;
    const std::string additional = tracker.currentAdditionalProtocols();
    if (!additional.empty()) {
        subprotocols += "," + additional;
    }
    return "GET " + tracker.currentPath() + " HTTP/1.1\r\n" + "Host: " + hostForHeader(tracker.currentHost()) + ":" +
           std::to_string(tracker.currentPort()) + "\r\n" + "Upgrade: websocket\r\n" + "Connection: Upgrade\r\n" +
           "Sec-WebSocket-Key: " + key + "\r\n" + "Sec-WebSocket-Version: 13\r\n" +
           "Sec-WebSocket-Protocol: " + subprotocols + "\r\n\r\n";
}

Leaf::UpgradeExchange_t Leaf::exchangeUpgrade(SSL* connection, int fd, const std::string& request, int64_t timeoutMs,
                                              LinkFraming::UpgradeHeadReader& head, int& sslError, int64_t& elapsedMs) {
    const int64_t start = Utils::steadyNowMs();
    sslError = SSL_ERROR_NONE;
    elapsedMs = 0;
    // Between tries: false when the time is up.
    auto wait = [&](int error) {
        elapsedMs = Utils::steadyNowMs() - start;
        if (elapsedMs >= timeoutMs) {
            return false;
        }
        waitForSocket(fd, error, static_cast<int>(std::min<int64_t>(kWaitStepMs, timeoutMs - elapsedMs)));
        return true;
    };

    bool written = false;
    while (!written) {
        if (!_readerRunning.load() || !NetworkAvailability::isUp()) {
            return uxAborted;
        }
        ERR_clear_error();
        const int rc = SSL_write(connection, request.data(), static_cast<int>(request.size()));
        if (rc > 0) {
            written = true;
            break;
        }
        sslError = SSL_get_error(connection, rc);
        if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) {
            return uxWriteFailed;
        }
        if (!wait(sslError)) {
            return uxTimedOut;
        }
    }

    uint8_t buffer[kUpgradeReadSize];
    for (;;) {
        if (!_readerRunning.load() || !NetworkAvailability::isUp()) {
            return uxAborted;
        }
        ERR_clear_error();
        const int rc = SSL_read(connection, buffer, sizeof(buffer));
        if (rc > 0) {
            const auto result = head.append(buffer, static_cast<size_t>(rc));
            if (result == LinkFraming::UpgradeHeadReader::uhTooLarge) {
                return uxTooLarge;
            }
            if (result == LinkFraming::UpgradeHeadReader::uhComplete) {
                sslError = SSL_ERROR_NONE;
                return uxDone;
            }
            continue;
        }
        sslError = SSL_get_error(connection, rc);
        if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) {
            return uxReadFailed;
        }
        if (!wait(sslError)) {
            return uxTimedOut;
        }
    }
}

bool Leaf::upgradeWebSocket(KhTracker& tracker, std::string& leftover) {
    const char* protocol = tracker.currentProtocolName();
    const std::string host = tracker.currentHost();
    const int port = tracker.currentPort();
    TESSAL_LOGD(kLeafConnectionTag, "{%p} waiting for websocket handshake", static_cast<void*>(this));

    uint8_t keyBytes[16];
    Crypto::randomBytes(keyBytes, sizeof(keyBytes));
    const std::string key = Utils::base64Encode(keyBytes, sizeof(keyBytes));

    auto failed = [&] {
        TESSAL_LOGE(kLeafConnectionTag, "{%p} error during websocket handshake", static_cast<void*>(this));
        return false;
    };
    // The router must answer within the entry's connection time-out.
    LinkFraming::UpgradeHeadReader head;
    int error = SSL_ERROR_NONE;
    int64_t elapsed = 0;
    switch (exchangeUpgrade(_ssl, _socket, upgradeRequest(tracker, key),
                            int64_t{tracker.entry.connectionTimeoutSecs} * 1000, head, error, elapsed)) {
        case uxDone:
            break;
        case uxAborted:
            return false;  // stopped, or the network went
        case uxWriteFailed:
            TESSAL_LOGE(kLeafConnectionTag, "{%p} SSL_write() failed for %s://%s:%d, err=%d", static_cast<void*>(this),
                        protocol, host.c_str(), port, error);
            return failed();
        case uxReadFailed:
            if (error == SSL_ERROR_SSL) {
                for (const std::string& text : Crypto::getOpenSslErrors()) {
                    TESSAL_LOGE(kLeafConnectionTag, "{%p:%d} ssl error - %s", static_cast<void*>(this),
                                kUpgradeErrorSite, text.c_str());
                }
            }
            return failed();
        case uxTooLarge:
            TESSAL_LOGE(kLeafConnectionTag, "{%p} not a valid WebSocket upgrade response: %s", static_cast<void*>(this),
                        "no end of the response head within 16384 bytes");
            return failed();
        case uxTimedOut:
            TESSAL_LOGE(kLeafConnectionTag, "{%p} websocket handshake timeout for %s://%s:%d after %lums",
                        static_cast<void*>(this), protocol, host.c_str(), port, static_cast<unsigned long>(elapsed));
            return failed();
    }

    const Utils::HttpResponse response(head.head());
    if (response.statusCode >= 300 && response.statusCode <= 399) {
        followRedirect(tracker, response.headerValue("location"));
        return false;
    }
    std::string why;
    if (!Utils::validateWebSocketUpgradeResponse(response, key, why)) {
        TESSAL_LOGE(kLeafConnectionTag, "{%p} not a valid WebSocket upgrade response: %s", static_cast<void*>(this),
                    why.c_str());
        return failed();
    }
    _linkReady.store(true);
    // Frames the router sent right behind its answer.
    leftover = head.rest();
    return true;
}

void Leaf::followRedirect(KhTracker& tracker, const std::string& location) {
    std::string scheme;
    std::string host;
    std::string path;
    int port = 0;
    Utils::parseUrl(location, scheme, host, port, path);
    std::lock_guard<std::mutex> guard(_targetLock);
    tracker.clearRedirect();
    // A relative location names no router to go to.
    if (location.empty() || host.empty()) {
        TESSAL_LOGE(kLeafConnectionTag, "{%p} no location header in redirect", static_cast<void*>(this));
        return;
    }
    TESSAL_LOGD(kLeafConnectionTag, "{%p} redirecting to %s", static_cast<void*>(this), location.c_str());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme == "https") {
        scheme = "wss";
    }
    tracker.redirectProtocol = Utils::protocolFromScheme(scheme);
    tracker.redirectHost = host;
    // Without a port or path the link's defaults apply, as for an entry.
    tracker.redirectPort = port >= 1 ? port : (tracker.redirectProtocol == kProtocolWss ? 8443 : 7443);
    tracker.redirectPath = path.empty() ? "/" : path;
    tracker.redirected = true;
}

bool Leaf::waitForSocket(int sslError, int maxMs) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(_socketLock);
        fd = _socket;
    }
    return waitForSocket(fd, sslError, maxMs);
}

bool Leaf::waitForSocket(int fd, int sslError, int maxMs) {
    if (fd < 0) {
        return false;
    }
    pollfd waitFor{fd, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    return ::poll(&waitFor, 1, maxMs) >= 0;
}

void Leaf::closeSocket() {
    std::lock_guard<std::mutex> guard(_socketLock);
    if (_socket >= 0) {
        ::close(_socket);
        _socket = -1;
    }
}

void Leaf::releaseConnection() {
    std::lock_guard<std::mutex> guard(_connectionLock);
    if (_ssl != nullptr) {
        SSL_free(_ssl);
        _ssl = nullptr;
    }
}

void Leaf::growReconnectPause() {
    _reconnectPauseMs.store(grownReconnectPause(_reconnectPauseMs.load(), randomValue()));
}

void Leaf::raiseDisconnected(int reason) {
    raiseEvent(esDisconnected, {{"reason", reason}});
}

void Leaf::stopUdpStreamingFromOutside() {
    if (_udpStreamer.load() != nullptr) {
        _executor.submitAndWait("readerThread", [this] { stopUdpStreaming(); });
    }
}

void Leaf::runResetRegistrationsTask() {
    _executor.submitAndWait("readerThread", [this] { resetStreamRegistrations(); });
}
