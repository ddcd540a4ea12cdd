/*
 * Turns a router cluster's configuration into a list of entry trackers and runs the link's life
 * around them on the "leafQ" executor, a reader thread and a registration-monitor thread.
 * setCluster must come before start, which sets up TLS and starts both threads; the connected,
 * disconnected, housekeeping and timeout tasks then run on "leafQ" and reset streams and
 * transactions there. _targetLock guards which tracker is current, so the accessors and raiseEvent
 * read the current host, port, protocol and path under it. stop and the destructor undo start in
 * reverse order and drain "leafQ" before the state it owns goes.
 */
#include "tessal/transport/link/Leaf.h"

#include <strings.h>
#include <sys/socket.h>

#include <algorithm>

#include <openssl/err.h>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/base/UtilsText.h"
#include "common/crypto/CryptoCertificates.h"
#include "common/crypto/Transformer.h"
#include "common/crypto/UtilsCrypto.h"
#include "common/net/UtilsUrl.h"
#include "tessal/transport/core/NetworkAvailability.h"
#include "tessal/transport/link/ILeafNotifications.h"
#include "tessal/transport/link/ProtocolUtils.h"
#include "tessal/transport/link/SharedKeyUdpStreamer.h"

namespace {

const char* const kLeafTag = "Leaf";

constexpr int kDefaultWssPort = 8443;
constexpr int kDefaultPort = 7443;
constexpr int32_t kFallbackTransactionTimeoutMs = 10000;
constexpr int32_t kFallbackConnectionTimeoutSecs = 10;

// Checks that both lists have the same size and that each text of a is found somewhere in b; order
// is ignored, and b is never checked against a here.
bool sameTextList(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    return std::all_of(a.begin(), a.end(),
                       [&b](const std::string& text) { return std::find(b.begin(), b.end(), text) != b.end(); });
}

// Whether two entries are the same router entry for sharing a link.
bool sameEntry(const ConfigurationObjects::Keltohub& a, const ConfigurationObjects::Keltohub& b) {
    // Every field that shapes a connection must match. The CA lists are compared in both
    // directions because a one-way check passes when duplicates hide a difference: a {x, x}
    // against b {x, y} finds each of a in b, but y is not in a.
    return a.host.address == b.host.address && a.host.port == b.host.port && a.protocol == b.protocol &&
           a.path == b.path && a.certificate == b.certificate && a.certificateKey == b.certificateKey &&
           a.verifyPeer == b.verifyPeer && a.allowSelfSignedCertificate == b.allowSelfSignedCertificate &&
           sameTextList(a.caCertificates, b.caCertificates) && sameTextList(b.caCertificates, a.caCertificates) &&
           a.transactionTimeoutMs == b.transactionTimeoutMs && a.disableMessageSigning == b.disableMessageSigning &&
           a.connectionTimeoutSecs == b.connectionTimeoutSecs && a.tcpTxOptions.priority == b.tcpTxOptions.priority &&
           a.sni == b.sni;
}

}  // namespace

// ---- KhTracker ----------------------------------------------------------------------

Leaf::KhTracker::~KhTracker() {
    // Frees the certificates that loadCaCertificates moved into this tracker.
    Crypto::clearCertificateList(&caCertificates);
}

// Parses each PEM text of the entry and appends its certificates to caCertificates. A text that
// fails to parse is logged and skipped, so the result is false if any text failed, while the ones
// that parsed are kept.
bool Leaf::KhTracker::loadCaCertificates() {
    bool all = true;
    for (const std::string& text : entry.caCertificates) {
        Crypto::CertificateList* list = Crypto::certificateListFromPem(text.c_str());
        if (list == nullptr) {
            TESSAL_LOGE(kLeafTag, "failed to load ca certificate(s) '%s'", LimitedLog::Quoted(text).c_str());
            all = false;
            continue;
        }
        caCertificates.insert(caCertificates.end(), list->begin(), list->end());
        // Emptying the list before deleting it keeps the delete from freeing the certificates that
        // were just appended.
        list->clear();  // the references moved into caCertificates
        Crypto::deleteCertificateList(list);
    }
    return all;
}

// Puts every redirect field back to empty or zero and clears the flag.
void Leaf::KhTracker::clearRedirect() {
    redirectHost.clear();
    redirectPort = 0;
    redirectPath.clear();
    redirectAdditionalProtocols.clear();
    redirectProtocol = 0;
    redirected = false;
}

const char* Leaf::KhTracker::currentProtocolName() const {
    switch (currentProtocol()) {
        case kProtocolTcp:
            return "tcp";
        case kProtocolWss:
            return "wss";
        case kProtocolQuic:
            return "quic";
        default:
            return "(unknown)";
    }
}

// ---- Construction ---------------------------------------------------------------------

Leaf::Leaf(ILeafNotifications* notifications, void* context, const std::string& deviceId, const std::string& nodeId)
    : _notifications(notifications),
      _context(context),
      _id(Utils::generateUuid()),
      _deviceId(deviceId),
      _nodeId(nodeId),
      _messageBufferPool(std::make_unique<BufferPool>()) {
    _executor.setName("leafQ");
    _executor.start();
}

Leaf::~Leaf() {
    stop();
    // Stream owners are not told; a streamer left by a link that was never
    // started goes too.
    _executor.submitAndWait("readerThread", [this] { stopUdpStreaming(); });
    // Runs whatever is still queued (received messages hold pool buffers)
    // before the executor and the pools go.
    _executor.submitAndWait("readerThread", [] {});
    _executor.stop();
    releaseTls();
    {
        std::lock_guard<std::mutex> guard(_targetLock);
        _currentTracker = nullptr;
    }
    _trackers.clear();
    LimitedLog::forgetSource(this);
}

// Drops the current tracker and all trackers before anything else. On any failure below it returns
// false with no current tracker, so nothing can connect until a later call succeeds; an empty
// cluster fails before _cluster is replaced.
bool Leaf::setCluster(const ConfigurationObjects::KeltohubCluster& cluster) {
    {
        std::lock_guard<std::mutex> guard(_targetLock);
        _currentTracker = nullptr;
    }
    _trackers.clear();
    if (cluster.keltohubs.empty()) {
        TESSAL_LOGE(kLeafTag, "no keltohubs in cluster - connectivity will not be possible");
        return false;
    }
    _cluster = cluster;

    for (const ConfigurationObjects::Keltohub& entry : cluster.keltohubs) {
        auto tracker = std::make_unique<KhTracker>();
        tracker->entry = entry;
        tracker->protocol = entry.protocol;
        tracker->additionalProtocols = entry.additionalProtocols;
        // The entry's protocol must be one of the three known ones, even if the URL's scheme
        // replaces it below.
        if (tracker->protocol != kProtocolTcp && tracker->protocol != kProtocolWss &&
            tracker->protocol != kProtocolQuic) {
            TESSAL_LOGE(kLeafTag, "invalid protocol '%d'", static_cast<int>(entry.protocol));
            return false;
        }

        std::string scheme;
        std::string urlPath;
        int urlPort = 0;
        Utils::parseUrl(entry.host.address, scheme, tracker->host, urlPort, urlPath);
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (scheme == "https") {
            scheme = "wss";
        }
        if (!scheme.empty()) {
            if ((tracker->protocol == kProtocolWss && scheme != "wss") ||
                (tracker->protocol == kProtocolQuic && scheme != "quic")) {
                TESSAL_LOGE(kLeafTag, "conflicting protocol '%s' in URL '%s'", LimitedLog::Quoted(scheme).c_str(),
                            LimitedLog::Quoted(entry.host.address).c_str());
                return false;
            }
            const int fromScheme = Utils::protocolFromScheme(scheme);
            if (fromScheme < 0) {
                TESSAL_LOGE(kLeafTag, "invalid protocol '%s' in URL '%s'", LimitedLog::Quoted(scheme).c_str(),
                            LimitedLog::Quoted(entry.host.address).c_str());
                return false;
            }
            tracker->protocol = fromScheme;
        }
        if (urlPort >= 1) {
            tracker->port = urlPort;
        } else if (entry.host.port >= 1) {
            tracker->port = entry.host.port;
        } else {
            tracker->port = tracker->protocol == kProtocolWss ? kDefaultWssPort : kDefaultPort;
        }
        // Likewise the URL's path wins over the entry's path, and "/" is used when both are empty.
        tracker->path = !urlPath.empty() ? urlPath : (!entry.path.empty() ? entry.path : "/");

        // A timeout below 1 falls back to the cluster's value and, if that is also below 1, to
        // 10000 ms; the connection timeout below does the same with 10 seconds.
        if (tracker->entry.transactionTimeoutMs < 1) {
            TESSAL_LOGW(kLeafTag, "invalid transactionTimeoutMs of %d, using cluster default of %d",
                        tracker->entry.transactionTimeoutMs, cluster.transactionTimeoutMs);
            tracker->entry.transactionTimeoutMs = cluster.transactionTimeoutMs;
            if (tracker->entry.transactionTimeoutMs < 1) {
                TESSAL_LOGW(kLeafTag,
                            "invalid transactionTimeoutMs cluster default is invalid - using hardcoded value of %d",
                            kFallbackTransactionTimeoutMs);
                tracker->entry.transactionTimeoutMs = kFallbackTransactionTimeoutMs;
            }
        }
        if (tracker->entry.connectionTimeoutSecs < 1) {
            TESSAL_LOGW(kLeafTag, "invalid connectionTimeoutSecs of %d, using cluster default of %d",
                        tracker->entry.connectionTimeoutSecs, cluster.connectionTimeoutSecs);
            tracker->entry.connectionTimeoutSecs = cluster.connectionTimeoutSecs;
            if (tracker->entry.connectionTimeoutSecs < 1) {
                TESSAL_LOGW(kLeafTag,
                            "invalid connectionTimeoutSecs cluster default is invalid - using hardcoded value of 10");
                tracker->entry.connectionTimeoutSecs = kFallbackConnectionTimeoutSecs;
            }
        }

        // These checks only log, except that CA certificates are loaded only when both certificate
        // and key are given and peer verification is on.
        if (entry.certificate.empty() || entry.certificateKey.empty()) {
            TESSAL_LOGE(kLeafTag, "invalid or null keltohub leaf certificate data - connectivity may not be possible");
        } else if (entry.verifyPeer) {
            if (entry.allowSelfSignedCertificate) {
                TESSAL_LOGW(kLeafTag, "allowing self-signed server certificates is a major security threat!");
            }
            tracker->loadCaCertificates();
            if (tracker->caCertificates.empty()) {
                if (entry.allowSelfSignedCertificate) {
                    TESSAL_LOGE(kLeafTag,
                                "no CA certificates provided - verification will fail on non self-signed certificates");
                } else {
                    TESSAL_LOGE(kLeafTag, "no CA certificates provided - verification will always fail");
                }
            } else {
                TESSAL_LOGD(kLeafTag, "leaf certificate:\n%s",
                            Crypto::describeCertificatePem(entry.certificate.c_str()).c_str());
            }
        } else {
            TESSAL_LOGW(kLeafTag, "peer verification has been disabled - this is a major security threat!");
        }
        _trackers.push_back(std::move(tracker));
    }

    std::lock_guard<std::mutex> guard(_targetLock);
    // Connection attempts begin with the first entry of the cluster.
    _currentTracker = _trackers.front().get();
    return true;
}

// Compares against the last cluster given to setCluster, ignoring entry order: same strategy, same
// count, and each own entry matched by some entry of the new cluster.
bool Leaf::matchesCluster(const ConfigurationObjects::KeltohubCluster& cluster) const {
    if (cluster.connectionStrategy != _cluster.connectionStrategy ||
        cluster.keltohubs.size() != _cluster.keltohubs.size()) {
        return false;
    }
    for (const auto& mine : _cluster.keltohubs) {
        const bool found = std::any_of(cluster.keltohubs.begin(), cluster.keltohubs.end(),
                                       [&mine](const ConfigurationObjects::Keltohub& other) {
                                           return sameEntry(mine, other);
                                       });
        if (!found) {
            return false;
        }
    }
    return true;
}

// ---- Start and stop -------------------------------------------------------------------

bool Leaf::start() {
    // Blocks until startTask has run on "leafQ"; the result is true even when TLS setup fails
    // there.
    _executor.submitAndWait("start", [this] { startTask(); });
    return true;
}

void Leaf::startTask() {
    // A second start while started does nothing.
    if (_started.load()) {
        return;
    }
    // Exactly "1.2" pins TLS 1.2; anything else lets TLS 1.3 be chosen.
    const std::string version = Utils::getEnvString("TESSAL_TLS_VERSION", "1.3");
    _tlsMethod = TLS_client_method();
    _tls12Only = version == "1.2";
    if (_tls12Only) {
        TESSAL_LOGI(kLeafTag, "{%p} using TLSv1.2", static_cast<void*>(this));
    } else {
        TESSAL_LOGI(kLeafTag, "{%p} using TLSv1.3", static_cast<void*>(this));
    }
    if (_tlsMethod == nullptr) {
        releaseTls();
        TESSAL_LOGE(kLeafTag, "{%p} TLS_client_method() failed", static_cast<void*>(this));
        return;
    }
    TESSAL_LOGD(kLeafTag, "{%p} starting", static_cast<void*>(this));
    _tcpConnected.store(false);
    _linkReady.store(false);
    startReader();
    startRegistrationMonitor();
    _started.store(true);
}

void Leaf::stop() {
    TESSAL_LOGD(kLeafTag, "{%p} stopping...", static_cast<void*>(this));
    // Clearing _started first makes a repeated or concurrent stop a no-op. The monitor stops
    // before the reader so it posts no more registrations, and TLS is released only after the
    // reader and writer are gone.
    if (_started.exchange(false)) {
        stopRegistrationMonitor();
        stopReader();
        // The registry and the streamer belong to "leafQ"; running this there
        // also lets every message the reader posted be handled first.
        _executor.submitAndWait("readerThread", [this] {
            resetStreamRegistrations();
            stopUdpStreaming();
        });
        releaseTls();
    }
    TESSAL_LOGD(kLeafTag, "{%p} stopped", static_cast<void*>(this));
}

void Leaf::startReader() {
    // The reader reports on _readerStarted once it runs, so start returns only after the thread is
    // live.
    _readerStarted.reset();
    _readerStopped.reset();
    _readerRunning.store(true);
    _readerThread = std::thread(&Leaf::readerThread, this);
    _readerStarted.wait();
}

void Leaf::stopReader() {
    // Clearing the flag before the socket is shut down lets the reader see it as soon as its read
    // or wait ends.
    _readerRunning.store(false);
    // Ends a read or wait in progress; the reader closes the socket itself.
    shutDownSocket();
    if (_readerThread.joinable()) {
        // The writer is stopped only after the reader has finished.
        _readerStopped.wait();
        _readerThread.join();
    }
    _writer.stop();
}

void Leaf::startRegistrationMonitor() {
    _monitorStarted.reset();
    _monitorStopped.reset();
    _monitorRunning.store(true);
    _monitorThread = std::thread(&Leaf::registrationMonitorThread, this);
    _monitorStarted.wait();
}

void Leaf::stopRegistrationMonitor() {
    _monitorRunning.store(false);
    // Wakes the monitor out of its wait so it can see the cleared flag and exit.
    _registrationWake.notify();
    if (_monitorThread.joinable()) {
        _monitorStopped.wait();
        _monitorThread.join();
    }
}

void Leaf::registrationMonitorThread() {
    PlatformSetThreadName("leafRegMonitor");
    TESSAL_LOGD(kLeafTag, "{%p} registration monitor started", static_cast<void*>(this));
    _monitorStarted.notify();
    // Each wake, from a connection or elsewhere, posts one sendPendingRegistrations to "leafQ";
    // the flag is checked again after the wait so a wake sent by stop posts nothing.
    while (_monitorRunning.load()) {
        _registrationWake.wait();
        if (_monitorRunning.load()) {
            _executor.submit("registrationMonitorThread", [this] { sendPendingRegistrations(); });
        }
    }
    TESSAL_LOGD(kLeafTag, "{%p} registration monitor stopped", static_cast<void*>(this));
    _monitorStopped.notify();
}

// ---- Tasks of the link's life ------------------------------------------------------------

void Leaf::connectedTask() {
    // Runs on "leafQ" once a connection is up. The writer gets the connection lock and the TLS
    // session first, and old registrations and transactions are cleared before the link counts as
    // ready.
    _writer.setConnectionLock(&_connectionLock);
    _writer.start(_ssl);
    resetStreamRegistrations();
    _transactions.clear();
    _tcpConnected.store(true);
    _linkReady.store(true);
    // The hello is queued before the monitor is woken to send pending registrations.
    _executor.submit("sendHello", [this] { helloTask(); });
    _registrationWake.notify();
}

void Leaf::disconnectedTask() {
    // Stream owners learn of the lost link before the subscriber gets the disconnected event, and
    // the registrations are reset after both. The event's reason depends on whether the network is
    // reported up.
    _transactions.clear();
    _tcpConnected.store(false);
    _linkReady.store(false);
    notifyStreamsOfLinkLoss();
    raiseEvent(esDisconnected, {{"reason", NetworkAvailability::isUp() ? 3 : 1}});
    resetStreamRegistrations();
}

void Leaf::drainTasks() {
    // An empty task whose completion shows every task queued before it has run.
    _executor.submitAndWait("readerThread", [] {});
}

void Leaf::performHouseKeeping() {
    _executor.submit("performHouseKeeping", [this] { housekeepingTask(); });
}

void Leaf::housekeepingTask() {
    // Pools are trimmed even when stopped or disconnected.
    _messageBufferPool->performHousekeeping();
    _packetReceivePool.performHousekeeping();
    if (!_started.load()) {
        return;
    }
    // With the link down, pending transactions can never be answered, so they are dropped instead
    // of being timed out.
    if (!isLinkUp()) {
        _transactions.clear();
        return;
    }
    _transactions.performHouseKeeping();
    if (SharedKeyUdpStreamer* streamer = _udpStreamer.load()) {
        streamer->performHouseKeeping();
    }
    recordUploadPath(uploadViaUdp());
}

void Leaf::onTransactionTimeout(uint32_t transactionId) {
    // Timeouts are handled on "leafQ", in order with the link's other tasks.
    _executor.submit("onTransactionTimeout", [this, transactionId] {
        TESSAL_LOGE(kLeafTag, "{%p} transaction timeout on txn %u, dropping connection", static_cast<void*>(this),
                    transactionId);
        dropConnection();
    });
}

// Static entry for the transaction table, with the Leaf as context; a null context is ignored.
void Leaf::transactionTimeoutCallback(uint32_t transactionId, void* context) {
    if (context != nullptr) {
        static_cast<Leaf*>(context)->onTransactionTimeout(transactionId);
    }
}

void Leaf::shutDownSocket() {
    std::lock_guard<std::mutex> guard(_socketLock);
    // Shutdown instead of close: the descriptor stays valid for the reader, which closes it.
    if (_socket >= 0) {
        ::shutdown(_socket, SHUT_RDWR);
    }
}

void Leaf::dropConnection() {
    // The reader sees its link end, closes the socket and reconnects.
    shutDownSocket();
    resetStreamRegistrations();
}

void Leaf::releaseTls() {
    if (_ssl != nullptr) {
        SSL_free(_ssl);
        _ssl = nullptr;
    }
    if (_tlsContext != nullptr) {
        SSL_CTX_free(_tlsContext);
        _tlsContext = nullptr;
    }
    if (_quicContext != nullptr) {
        SSL_CTX_free(_quicContext);
        _quicContext = nullptr;
    }
}

void Leaf::releaseConnection() {
    // Takes the same lock that was given to the writer, so the session is not freed while the
    // writer holds that lock.
    std::lock_guard<std::mutex> guard(_connectionLock);
    if (_ssl != nullptr) {
        SSL_free(_ssl);
        _ssl = nullptr;
    }
}

// Only a restored network changes state: the reconnect pause starts again from 0 and the restore
// is flagged; a loss is only logged.
void Leaf::networkConnected(bool connected) {
    TESSAL_LOGD(kLeafTag, "networkConnected: %s", connected ? "connected" : "disconnected");
    if (connected) {
        _reconnectPauseMs.store(0);
        _networkRestored.store(true);
    }
}

// ---- Accessors and events ---------------------------------------------------------------

Leaf::KhTracker* Leaf::currentTracker() const {
    std::lock_guard<std::mutex> guard(_targetLock);
    return _currentTracker;
}

// These accessors read the current tracker under _targetLock and give an empty or zero result when
// no cluster is set.
std::string Leaf::getCurrentHost() const {
    std::lock_guard<std::mutex> guard(_targetLock);
    return _currentTracker != nullptr ? _currentTracker->currentHost() : std::string();
}

int Leaf::getCurrentPort() const {
    std::lock_guard<std::mutex> guard(_targetLock);
    return _currentTracker != nullptr ? _currentTracker->currentPort() : 0;
}

std::string Leaf::getCurrentPath() const {
    std::lock_guard<std::mutex> guard(_targetLock);
    return _currentTracker != nullptr ? _currentTracker->currentPath() : std::string();
}

std::string Leaf::getCurrentAdditionalProtocols() const {
    std::lock_guard<std::mutex> guard(_targetLock);
    return _currentTracker != nullptr ? _currentTracker->currentAdditionalProtocols() : std::string();
}

const char* Leaf::getCurrentProtocolName() const {
    std::lock_guard<std::mutex> guard(_targetLock);
    return _currentTracker != nullptr ? _currentTracker->currentProtocolName() : "(unknown)";
}

std::string Leaf::getHostAndPort() const {
    std::lock_guard<std::mutex> guard(_targetLock);
    if (_currentTracker == nullptr) {
        return std::string();
    }
    return _currentTracker->entry.host.address + ":" + std::to_string(_currentTracker->entry.host.port);
}

bool Leaf::isQueueEmpty() {
    return _writer.isQueueEmpty();
}

// Empties the calling thread's OpenSSL error queue, joining each message with " | "; the result is
// empty if no error was queued.
std::string Leaf::describeSslErrors() {
    std::string out;
    unsigned long error = 0;
    while ((error = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(error, text, sizeof(text));
        if (!out.empty()) {
            out += " | ";
        }
        out += text;
    }
    return out;
}

int64_t Leaf::grownReconnectPause(int64_t pauseMs, uint32_t random) {
    // Adds a random spread of 0 up to kReconnectPauseSpreadMs minus 1 to the pause and keeps the
    // result within the minimum and maximum, so a pause already at the maximum stays there.
    const int64_t grown = pauseMs + static_cast<int64_t>(random % kReconnectPauseSpreadMs);
    return std::clamp(grown, kMinReconnectPauseMs, kMaxReconnectPauseMs);
}

uint32_t Leaf::randomValue() {
    return Crypto::randomUint32();
}

void Leaf::raiseEvent(int slot, const nlohmann::json& extra) {
    // Without a subscriber no detail is built.
    if (_notifications == nullptr) {
        return;
    }
    nlohmann::json detail = nlohmann::json::object();
    {
        // The target is read under the lock, so all four values come from the same tracker; with
        // no tracker only "internalId" is sent.
        std::lock_guard<std::mutex> guard(_targetLock);
        detail["internalId"] = _id;
        if (_currentTracker != nullptr) {
            detail["host"] = _currentTracker->currentHost();
            detail["port"] = _currentTracker->currentPort();
            detail["protocol"] = _currentTracker->currentProtocolName();
            detail["path"] = _currentTracker->currentPath();
        }
    }
    // The event's own members are merged afterwards, so a member of extra with the same name
    // replaces the target's value.
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        detail[it.key()] = it.value();
    }
    const nlohmann::json wrapped = {{"keltohubConnectionDetail", std::move(detail)}};
    switch (slot) {
        case esConnecting:
            _notifications->onLeafConnecting(this, _context, &wrapped);
            break;
        case esPausing:
            _notifications->onLeafPausingConnectionAttempt(this, _context, &wrapped);
            break;
        case esConnected:
            _notifications->onLeafConnected(this, _context, &wrapped);
            break;
        case esDisconnected:
            _notifications->onLeafDisconnected(this, _context, &wrapped);
            break;
        case esRoundtrip:
            try {
                _notifications->onLeafRoundtripReport(this, _context, &wrapped);
            } catch (...) {
                // The subscriber's failure costs it this report only.
            }
            break;
        // An unknown slot sends nothing.
        default:
            break;
    }
}
