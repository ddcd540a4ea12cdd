// Failback probes of a link running on a lower-priority entry of its cluster
// (strategy 1): on "leafReader", between two reads of the running link, each
// better entry in turn gets a throw-away connection that goes as far as a
// real link would (TLS, and the upgrade for wss; the QUIC handshake) and is
// closed again. The first entry that answers is the one the link moves to.
//
// The running link is left alone: its connection, socket, writer and keying
// material are not touched (the writer may go on sending meanwhile). Probes
// have sockets of their own (and a QUIC context of their own); their sockets
// stay non-blocking and every wait is bounded by the probed entry's
// connection time-out and looks at the running and network flags at least
// every 100 ms, so a stop or a network loss ends a cycle promptly and a
// router that accepts and stays silent holds the link's reading for at most
// that time-out per step.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsText.h"
#include "common/crypto/CryptoInit.h"
#include "common/crypto/Transformer.h"
#include "common/net/AsyncAddressResolver.h"
#include "common/net/UtilsSockets.h"
#include "common/net/UtilsUrl.h"
#include "tessal/transport/core/NetworkAvailability.h"
#include "tessal/transport/link/Leaf.h"
#include "tessal/transport/link/LinkFraming.h"
#include "tessal/transport/link/QuicKh.h"

namespace {

// Checks, while the link runs on a lower entry, whether a better entry of its cluster can be
// reached: it walks entries 0 to k−1 and returns the first index reached, or −1. runFailbackProbes
// picks a QUIC or a TLS probe by each entry's protocol. Both go through probeAddresses, which
// resolves the entry's host and hands each address, with the entry's port, to a per-address probe
// until one succeeds. probeTlsAddress and probeQuicAddress open their own socket and SSL object
// and run the handshake through probeHandshake. They then prove the session with the WebSocket
// upgrade or an exported keying-material block. keepReading and _readerRunning gate each step, and
// runFailbackProbesForTests sets up the reader flag and the TLS context that a started link would
// have.
const char* const kLeafFailbackTag = "Leaf";

// A probe's socket, closed on every path.
class ProbeSocket {
public:
    // Takes ownership of fd, which is negative when socket creation failed.
    explicit ProbeSocket(int fd) : _fd(fd) {}
    ProbeSocket(const ProbeSocket&) = delete;
    ProbeSocket& operator=(const ProbeSocket&) = delete;
    // Only a non-negative descriptor is closed. Copying is deleted, so the single owner closes it
    // exactly once.
    ~ProbeSocket() {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    int fd() const { return _fd; }

private:
    const int _fd;
};

// One deleter type serves both handles through overloads, so each unique_ptr alias frees with the
// matching OpenSSL call.
struct SslFree {
    void operator()(SSL* connection) const { SSL_free(connection); }
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using ProbeConnection = std::unique_ptr<SSL, SslFree>;
using ProbeContext = std::unique_ptr<SSL_CTX, SslFree>;

}  // namespace

// Runs the probes on a link that has not been started, and returns −1 if it has been started or
// has no entries. It raises _readerRunning itself, because runFailbackProbes stops as soon as that
// flag is down, and lowers it again on each return path.
int64_t Leaf::runFailbackProbesForTests(int64_t k, bool withTlsContext) {
    if (_started.load() || _trackers.empty()) {
        return -1;
    }
    _readerRunning.store(true);
    if (_tlsMethod == nullptr) {
        _tlsMethod = TLS_client_method();  // as the start would choose it
    }
    // The contexts a link on entry k would have.
    const size_t linkEntry = std::min(static_cast<size_t>(std::max<int64_t>(k, 0)), _trackers.size() - 1);
    // The entry index clamps k into the entry list: k = −2 gives 0, and k = 7 with three entries
    // gives 2. Without withTlsContext nothing is built, and TLS probes then run only if a context
    // already exists.
    if (withTlsContext && !buildContexts(*_trackers[linkEntry])) {
        _readerRunning.store(false);
        return -1;
    }
    const int64_t reached = runFailbackProbes(k);
    // releaseTls runs whether or not a context was built here.
    releaseTls();
    _readerRunning.store(false);
    return reached;
}

// k ≤ 0 means no entry ranks above the link's, so nothing is probed.
int64_t Leaf::runFailbackProbes(int64_t k) {
    if (k <= 0 || !keepReading()) {
        return -1;
    }
    // Index order is priority order: the loop returns at the first success, so entry 0 wins over
    // entry 1.
    for (int64_t i = 0; i < k && _readerRunning.load(); ++i) {
        KhTracker* tracker =
            static_cast<size_t>(i) < _trackers.size() ? _trackers[static_cast<size_t>(i)].get() : nullptr;
        // Indexes at or past the entry count are skipped; k = 5 with three entries tries 0, 1 and
        // 2 only.
        if (tracker == nullptr) {
            continue;
        }
        TESSAL_LOGD(kLeafFailbackTag, "{%p} failback probe trying higher-priority cluster index %zd (%s://%s:%d)",
                    static_cast<void*>(this), static_cast<ssize_t>(i), tracker->currentProtocolName(),
                    LimitedLog::Quoted(tracker->currentHost()).c_str(), tracker->currentPort());
        bool reached = false;
        // QUIC entries build a context of their own, so they are probed even when _tlsContext is
        // null.
        if (tracker->currentProtocol() == kProtocolQuic) {
            reached = probeFailbackQuic(*tracker);
        } else if (_tlsContext == nullptr) {
            TESSAL_LOGD(kLeafFailbackTag, "{%p} failback TLS probe skipped for index %zd: TLS context is null",
                        static_cast<void*>(this), static_cast<ssize_t>(i));
        } else {
            reached = probeFailbackTls(*tracker);
        }
        if (reached) {
            return i;
        }
    }
    return -1;
}

// Resolves the host once, then tries its addresses in the order the resolver gave them, each with
// the entry's port set by withPort. The first address for which tryAddress returns true ends the
// probe with true.
bool Leaf::probeAddresses(KhTracker& tracker, const char* probe,
                          const std::function<bool(const sockaddr_storage&)>& tryAddress) {
    const std::string host = tracker.currentHost();
    const int port = tracker.currentPort();
    std::vector<sockaddr_storage> addresses;
    const int state = resolveAddresses(host, addresses);
    // A resolution that failed or did not finish, and a stop or network loss during it, end the
    // probe the same way; the log line carries the resolver state.
    if (state != AsyncAddressResolver::Resolved || !keepReading()) {
        TESSAL_LOGD(kLeafFailbackTag,
                    "{%p} failback %s probe: host resolve failed or aborted for %s:%d (resolveState=%d)",
                    static_cast<void*>(this), probe, LimitedLog::Quoted(host).c_str(), port, state);
        return false;
    }
    for (const sockaddr_storage& address : addresses) {
        // Checked before each address, so a stop ends the loop between attempts.
        if (!keepReading()) {
            break;
        }
        if (tryAddress(withPort(address, port))) {
            return true;
        }
    }
    TESSAL_LOGD(kLeafFailbackTag,
                "{%p} failback %s probe: exhausted resolved addresses for %s:%d without handshake success",
                static_cast<void*>(this), probe, LimitedLog::Quoted(host).c_str(), port);
    return false;
}

bool Leaf::probeFailbackTls(KhTracker& tracker) {
    // Returns false without resolving for a QUIC entry, for a null context or once reading should
    // stop.
    if (!keepReading() || tracker.currentProtocol() == kProtocolQuic || _tlsContext == nullptr) {
        return false;
    }
    return probeAddresses(tracker, "TLS",
                          [&](const sockaddr_storage& address) { return probeTlsAddress(tracker, address); });
}

bool Leaf::probeTlsAddress(KhTracker& tracker, const sockaddr_storage& address) {
    void* const self = static_cast<void*>(this);
    const std::string host = tracker.currentHost();
    const int port = tracker.currentPort();
    // Seconds to milliseconds in 64 bits, e.g. 10 s gives 10000 ms. The TCP connect, the handshake
    // and the upgrade each get this full budget.
    const int64_t timeoutMs = int64_t{tracker.entry.connectionTimeoutSecs} * 1000;

    // Descriptor 0 is a valid socket (standard input may have been closed).
    const ProbeSocket socket(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = socket.fd();
    if (fd < 0) {
        return false;
    }
    Utils::setSocketTtl(fd, tracker.entry.tcpTxOptions.ttl);
    Utils::setSocketTransmitPriority(fd, tracker.entry.tcpTxOptions.priority);
    Utils::setSocketReuseAddress(fd, true);
    Utils::applyPlatformSocketOptions(fd);
    // Anything other than tcConnected, including a time-out or an abort, ends this address.
    if (connectSocket(fd, address, timeoutMs) != tcConnected) {
        TESSAL_LOGD(kLeafFailbackTag, "{%p} failback TLS probe: TCP connect did not establish for %s:%d within timeout",
                    self, LimitedLog::Quoted(host).c_str(), port);
        return false;
    }
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof(peer);
    // getpeername fails on a socket that is not connected, so this confirms the connect before TLS
    // starts.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        TESSAL_LOGD(kLeafFailbackTag, "{%p} failback TLS probe: getpeername failed for %s:%d", self,
                    LimitedLog::Quoted(host).c_str(), port);
        return false;
    }

    // Made from the link's shared _tlsContext but owned by the probe. Declared after socket, so
    // SSL_free runs before the descriptor is closed.
    const ProbeConnection connection(SSL_new(_tlsContext));
    if (connection == nullptr) {
        return false;
    }
    const std::string& sni = tracker.entry.sni;
    // SNI is sent only when the entry sets one. expectPeerName and SSL_set_fd must also succeed,
    // or the address is given up without a handshake.
    if ((!sni.empty() && SSL_set_tlsext_host_name(connection.get(), sni.c_str()) != 1) ||
        !expectPeerName(connection.get(), tracker) || SSL_set_fd(connection.get(), fd) != 1) {
        return false;
    }
    if (!probeHandshake(connection.get(), fd, tracker, "TLS")) {
        return false;
    }

    if (tracker.currentProtocol() == kProtocolWss) {
        // The same upgrade a link sends; a redirect counts as no answer.
        uint8_t keyBytes[16];
        // 16 random bytes encode to a 24-character key, and validateWebSocketUpgradeResponse
        // checks the server's answer against that key.
        Crypto::randomBytes(keyBytes, sizeof(keyBytes));
        const std::string key = Utils::base64Encode(keyBytes, sizeof(keyBytes));
        LinkFraming::UpgradeHeadReader head;
        bool upgraded = false;
        int error = SSL_ERROR_NONE;
        int64_t elapsed = 0;
        // Each outcome except an abort gets its own log line; only a valid upgrade response sets
        // upgraded.
        switch (exchangeUpgrade(connection.get(), fd, upgradeRequest(tracker, key), timeoutMs, head, error, elapsed)) {
            case uxDone: {
                const Utils::HttpResponse response(head.head());
                std::string why;
                if (!Utils::validateWebSocketUpgradeResponse(response, key, why)) {
                    TESSAL_LOGD(kLeafFailbackTag, "{%p} failback TLS probe: websocket upgrade invalid for %s:%d (%s)",
                                self, LimitedLog::Quoted(host).c_str(), port, LimitedLog::Quoted(why).c_str());
                } else {
                    TESSAL_LOGD(kLeafFailbackTag, "{%p} failback TLS probe websocket upgrade OK for %s://%s:%d", self,
                                tracker.currentProtocolName(), LimitedLog::Quoted(host).c_str(), port);
                    upgraded = true;
                }
                break;
            }
            case uxWriteFailed:
                TESSAL_LOGD(kLeafFailbackTag, "{%p} failback TLS probe: websocket upgrade write failed for %s:%d", self,
                            LimitedLog::Quoted(host).c_str(), port);
                break;
            case uxReadFailed:
                TESSAL_LOGD(kLeafFailbackTag, "{%p} failback TLS probe: websocket upgrade read failed for %s:%d", self,
                            LimitedLog::Quoted(host).c_str(), port);
                break;
            case uxTooLarge:
                TESSAL_LOGD(kLeafFailbackTag, "{%p} failback TLS probe: websocket upgrade invalid for %s:%d (%s)", self,
                            LimitedLog::Quoted(host).c_str(), port, "no end of the response head within 16384 bytes");
                break;
            case uxTimedOut:
                TESSAL_LOGD(kLeafFailbackTag,
                            "{%p} failback TLS probe: websocket upgrade timeout for %s:%d after %lums", self,
                            LimitedLog::Quoted(host).c_str(), port, static_cast<unsigned long>(elapsed));
                break;
            case uxAborted:
                break;
        }
        // OpenSSL's error queue is per thread and this runs on the link's reading thread, so
        // leftover errors are cleared before shutdown and before the link reads again.
        ERR_clear_error();
        // A single SSL_shutdown call sends close_notify and does not wait for the router's reply.
        SSL_shutdown(connection.get());
        return upgraded;
    }

    // A tcp entry has no upgrade to exchange. Exporting keying material with the same size and
    // label constants shows the handshake produced a session; the bytes are then discarded.
    uint8_t material[kKeyingMaterialSize];
    if (SSL_export_keying_material(connection.get(), material, sizeof(material), kKeyingMaterialLabel,
                                   std::char_traits<char>::length(kKeyingMaterialLabel), nullptr, 0, 0) != 1) {
        TESSAL_LOGD(kLeafFailbackTag, "{%p} failback TLS probe: SSL_export_keying_material failed for %s:%d", self,
                    LimitedLog::Quoted(host).c_str(), port);
        return false;
    }
    ERR_clear_error();
    SSL_shutdown(connection.get());
    TESSAL_LOGD(kLeafFailbackTag, "{%p} failback TLS probe handshake OK for %s://%s:%d", self,
                tracker.currentProtocolName(), LimitedLog::Quoted(host).c_str(), port);
    return true;
}

// Runs the handshake within the entry's time-out and returns true only for hsDone. Failures log rc
// and the SSL error, and time-outs log the elapsed milliseconds.
bool Leaf::probeHandshake(SSL* connection, int fd, KhTracker& tracker, const char* probe) {
    int rc = 0;
    int error = SSL_ERROR_NONE;
    int64_t elapsed = 0;
    switch (runHandshake(connection, fd, int64_t{tracker.entry.connectionTimeoutSecs} * 1000, rc, error, elapsed)) {
        case hsDone:
            return true;
        case hsFailed: {
            const SslErrorSuffix suffix;
            TESSAL_LOGD(kLeafFailbackTag, "{%p} failback %s probe: SSL_connect failed for %s:%d (rc=%d, sslErr=%d%s%s)",
                        static_cast<void*>(this), probe, LimitedLog::Quoted(tracker.currentHost()).c_str(),
                        tracker.currentPort(), rc, error, suffix.prefix(), suffix.text());
            return false;
        }
        case hsTimedOut: {
            const SslErrorSuffix suffix;
            TESSAL_LOGD(
                kLeafFailbackTag, "{%p} failback %s probe: SSL_connect timeout for %s:%d after %lums, sslErr=%d%s%s",
                static_cast<void*>(this), probe, LimitedLog::Quoted(tracker.currentHost()).c_str(),
                tracker.currentPort(), static_cast<unsigned long>(elapsed), error, suffix.prefix(), suffix.text());
            return false;
        }
        case hsAborted:
            break;
    }
    return false;  // stopped, or the network went: no line
}

bool Leaf::probeFailbackQuic(KhTracker& tracker) {
    if (!keepReading() || tracker.currentProtocol() != kProtocolQuic) {
        return false;
    }
    void* const self = static_cast<void*>(this);
    // Without QUIC support in the OpenSSL build, the probe is skipped with a log line.
    if (!QuicKh::isAvailable()) {
        TESSAL_LOGD(kLeafFailbackTag, "{%p} failback QUIC probe skipped: QUIC is not available in this OpenSSL build",
                    self);
        return false;
    }
    const std::string host = tracker.currentHost();
    const int port = tracker.currentPort();
    // A context of the probe's own, set up as the link's QUIC context would
    // be for this entry.
    const ProbeContext context(QuicKh::createClientCtx());
    if (context == nullptr) {
        TESSAL_LOGD(kLeafFailbackTag, "{%p} failback QUIC probe: createClientCtx failed for %s:%d", self,
                    LimitedLog::Quoted(host).c_str(), port);
        return false;
    }
    std::string error;
    // configureContext prepares the probe's context for this entry. A refused certificate or an
    // absent certificate store ends the probe before any address is resolved.
    switch (configureContext(context.get(), tracker, error)) {
        case csReady:
            break;
        case csCertificateRefused:
            TESSAL_LOGD(kLeafFailbackTag, "{%p} failback QUIC probe: %s for %s:%d", self, error.c_str(),
                        LimitedLog::Quoted(host).c_str(), port);
            return false;
        case csNoCertificateStore:
            TESSAL_LOGD(kLeafFailbackTag, "{%p} failback QUIC probe: SSL_CTX_get_cert_store failed for %s:%d", self,
                        LimitedLog::Quoted(host).c_str(), port);
            return false;
    }

    // The lambda captures context.get(). context lives until probeAddresses returns, so every
    // address reuses the same context.
    return probeAddresses(tracker, "QUIC", [&](const sockaddr_storage& address) {
        return probeQuicAddress(tracker, context.get(), address);
    });
}

// Each address gets its own UDP socket and SSL object. connection is declared after socket, so
// SSL_free runs before the descriptor is closed.
bool Leaf::probeQuicAddress(KhTracker& tracker, SSL_CTX* context, const sockaddr_storage& address) {
    void* const self = static_cast<void*>(this);
    const std::string host = tracker.currentHost();
    const int port = tracker.currentPort();

    const ProbeSocket socket(QuicKh::createUdpSocket(address.ss_family));
    const int fd = socket.fd();
    if (fd < 0) {
        return false;
    }
    QuicKh::setSocketTtl(fd, tracker.entry.tcpTxOptions.ttl);
    Utils::setSocketTransmitPriority(fd, tracker.entry.tcpTxOptions.priority);
    // Connecting the UDP socket fixes its peer, so it exchanges datagrams only with this address.
    if (!QuicKh::connectUdpSocket(fd, address)) {
        TESSAL_LOGD(kLeafFailbackTag, "{%p} failback QUIC probe: UDP connect failed for %s:%d", self,
                    LimitedLog::Quoted(host).c_str(), port);
        return false;
    }
    const ProbeConnection connection(SSL_new(context));
    if (connection == nullptr) {
        return false;
    }
    SSL* const ssl = connection.get();
    const std::string& sni = tracker.entry.sni;
    // Set-up runs in order: ALPN, initial peer address, optional SNI, expected name, descriptor,
    // then non-blocking mode so the bounded handshake loop drives the connection. Any failing step
    // ends this address.
    if (!QuicKh::setAlpn(ssl) || !QuicKh::setInitialPeerAddress(ssl, address) ||
        (!sni.empty() && SSL_set_tlsext_host_name(ssl, sni.c_str()) != 1) || !expectPeerName(ssl, tracker) ||
        SSL_set_fd(ssl, fd) != 1 || SSL_set_blocking_mode(ssl, 0) != 1) {
        return false;
    }
    if (!probeHandshake(ssl, fd, tracker, "QUIC")) {
        return false;
    }
    // The same keying-material check as the tcp path, discarded once exported.
    uint8_t material[kKeyingMaterialSize];
    if (SSL_export_keying_material(ssl, material, sizeof(material), kKeyingMaterialLabel,
                                   std::char_traits<char>::length(kKeyingMaterialLabel), nullptr, 0, 0) != 1) {
        TESSAL_LOGD(kLeafFailbackTag, "{%p} failback QUIC probe: SSL_export_keying_material failed for %s:%d", self,
                    LimitedLog::Quoted(host).c_str(), port);
        return false;
    }
    // Tells the router at once that the probe is done, instead of leaving its
    // connection to the idle time-out.
    SSL_shutdown_ex(ssl, SSL_SHUTDOWN_FLAG_NO_BLOCK | SSL_SHUTDOWN_FLAG_RAPID, nullptr, 0);
    TESSAL_LOGD(kLeafFailbackTag, "{%p} failback QUIC probe handshake OK for %s://%s:%d", self,
                tracker.currentProtocolName(), LimitedLog::Quoted(host).c_str(), port);
    return true;
}
