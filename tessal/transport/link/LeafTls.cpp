// One attempt's TLS side on "leafReader": the link's contexts (the QUIC one
// too), the TCP connect, the TLS handshake with the server name and the peer
// name expected, and the waits on the socket that TLS calls want. The client
// handshake's loop serves QUIC connects and failback probes as well.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/CryptoCertificates.h"
#include "common/crypto/SslContext.h"
#include "common/net/UtilsSockets.h"
#include "tessal/transport/core/NetworkAvailability.h"
#include "tessal/transport/link/Leaf.h"
#include "tessal/transport/link/QuicKh.h"

namespace {

const char* const kLeafTlsTag = "Leaf";

// Longest wait between two tries of a QUIC handshake.
constexpr int64_t kQuicHandshakeWaitMs = 50;

}  // namespace

// Creates the TLS context and, for a QUIC attempt, the QUIC context too, and configures each one
// the same way through configureContext. Every failure path calls releaseTls() before it logs and
// returns false, so the caller is never left with half-built contexts.
bool Leaf::buildContexts(KhTracker& tracker) {
    _tlsContext = Crypto::newSslContext(_tlsMethod);
    if (_tlsContext == nullptr) {
        releaseTls();
        TESSAL_LOGE(kLeafTlsTag, "{%p} createSslCtx() failed for %s:%d", static_cast<void*>(this),
                    LimitedLog::Quoted(tracker.currentHost()).c_str(), tracker.currentPort());
        return false;
    }
    // Setting both the minimum and the maximum to TLS 1.2 leaves the handshake only that version
    // to negotiate. Only _tlsContext is pinned this way, not the QUIC context.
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
            TESSAL_LOGE(kLeafTlsTag, "{%p} %s for %s:%d", static_cast<void*>(this), error.c_str(),
                        LimitedLog::Quoted(tracker.currentHost()).c_str(), tracker.currentPort());
        } else {
            // storeFailure is itself the format string, so each caller's text must take the
            // pointer, the host and the port in that order.
            TESSAL_LOGE(kLeafTlsTag, storeFailure, static_cast<void*>(this),
                        LimitedLog::Quoted(tracker.currentHost()).c_str(), tracker.currentPort());
        }
        return false;
    };
    if (!setUp(_tlsContext, "{%p} SSL_CTX_get_cert_store() failed for %s:%d")) {
        return false;
    }
    // The QUIC context is built only when the tracker's current protocol is QUIC. An OpenSSL build
    // without QUIC fails the attempt here rather than at connect time.
    if (tracker.currentProtocol() == kProtocolQuic) {
        if (!QuicKh::isAvailable()) {
            releaseTls();
            TESSAL_LOGE(kLeafTlsTag, "{%p} QUIC is not available in this OpenSSL build", static_cast<void*>(this));
            return false;
        }
        _quicContext = QuicKh::createClientCtx();
        if (_quicContext == nullptr) {
            releaseTls();
            TESSAL_LOGE(kLeafTlsTag, "{%p} QuicKh::createClientCtx() failed for %s:%d", static_cast<void*>(this),
                        LimitedLog::Quoted(tracker.currentHost()).c_str(), tracker.currentPort());
            return false;
        }
        if (!setUp(_quicContext, "{%p} SSL_CTX_get_cert_store() failed for QUIC %s:%d")) {
            return false;
        }
    }
    return true;
}

// Sets up one context: first the client certificate and key, then the trust store and verify mode,
// but only when the entry asks for peer verification. csCertificateRefused carries its reason in
// error. csNoCertificateStore leaves error untouched, which is why buildContexts logs its own text
// for that case.
Leaf::ContextSetup_t Leaf::configureContext(SSL_CTX* context, const KhTracker& tracker, std::string& error) {
    // With automatic chain building off, the handshake sends the client chain only as
    // useCertificateAndKey loaded it, and does not complete it from the trust store.
    SSL_CTX_set_mode(context, SSL_MODE_NO_AUTO_CHAIN);
    if (!Crypto::useCertificateAndKey(context, tracker.entry.certificate.c_str(),
                                      tracker.entry.certificateKey.c_str(), error)) {
        return csCertificateRefused;
    }
    // Without verifyPeer, no store is filled and no verify mode is set, so the context keeps the
    // verification it was created with.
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
    // SSL_VERIFY_FAIL_IF_NO_PEER_CERT makes a server that sends no certificate fail the handshake.
    // This is why startTls only logs a missing peer certificate afterwards.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE, nullptr);
    return csReady;
}

// Opens a socket for the target, publishes it in _socket, connects within the entry's time-out and
// reports the time taken in connectMs. Returns true only when the reader still runs, the network
// is up and the connection is confirmed. On false the socket is closed and raiseDisconnected gets
// a code.
bool Leaf::connectTcp(KhTracker& tracker, const sockaddr_storage& target, const std::string& text,
                      int64_t& connectMs) {
    const char* protocol = tracker.currentProtocolName();
    const int port = tracker.currentPort();
    // Descriptor 0 is a valid socket (standard input may have been closed).
    const int fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TESSAL_LOGE(kLeafTlsTag, "{%p} socket() failed for %s://%s:%d", static_cast<void*>(this), protocol,
                    text.c_str(), port);
        return false;
    }
    {
        // The descriptor is published under _socketLock because waitForSocket(int, int) reads
        // _socket under the same lock.
        std::lock_guard<std::mutex> guard(_socketLock);
        _socket = fd;
    }
    Utils::setSocketTtl(fd, tracker.entry.tcpTxOptions.ttl);
    Utils::setSocketTransmitPriority(fd, tracker.entry.tcpTxOptions.priority);
    Utils::setSocketReuseAddress(fd, true);
    Utils::applyPlatformSocketOptions(fd);

    const int64_t start = Utils::steadyNowMs();
    // connectionTimeoutSecs is widened to 64 bits before the multiply, so 30 seconds becomes 30000
    // ms without any int overflow for large values.
    const TcpConnect_t result = connectSocket(fd, target, int64_t{tracker.entry.connectionTimeoutSecs} * 1000);
    const bool timedOut = result == tcTimedOut;
    if (timedOut) {
        TESSAL_LOGE(kLeafTlsTag, "{%p} connection timeout to %s://%s:%d - abandoning", static_cast<void*>(this),
                    protocol, text.c_str(), port);
    } else if (result == tcRefused) {
        TESSAL_LOGE(kLeafTlsTag, "{%p} socket exception to %s://%s:%d", static_cast<void*>(this), protocol,
                    text.c_str(), port);
    } else if (result == tcConnected) {
        _tcpConnected.store(true);
    }
    // connectMs is measured for every outcome, including refusals, time-outs and aborts.
    connectMs = Utils::steadyNowMs() - start;

    const bool networkUp = NetworkAvailability::isUp();
    // A non-blocking socket that has become writable can still be unconnected, and getpeername
    // fails in that case. Success here confirms the peer; failure clears both _tcpConnected and
    // _linkReady.
    if (_tcpConnected.load() && networkUp) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof(peer);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
            TESSAL_LOGE(kLeafTlsTag, "{%p} getpeername() failed (errno=%d) for %s://%s:%d",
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
    // The code is picked in this order. A stopped reader gives 3. Otherwise a network that is down
    // gives 1. Otherwise a time-out gives 5. Anything else, such as a refusal, an abort or a
    // failed getpeername, gives 6.
    raiseDisconnected(!running ? 3 : (!networkUp ? 1 : (timedOut ? 5 : 6)));
    return false;
}

// Starts a non-blocking connect and then polls for writability in steps of at most kWaitStepMs.
// Between steps it rechecks the reader and the network, and returns tcAborted as soon as either
// has stopped.
Leaf::TcpConnect_t Leaf::connectSocket(int fd, const sockaddr_storage& target, int64_t timeoutMs) {
    const int64_t start = Utils::steadyNowMs();
    Utils::setBlocking(fd, false);
    // The address length must match the family exactly. Any family other than AF_INET is given the
    // IPv6 length.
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
        // The wait is the smaller of the step and the time left. For example, with a 10000 ms
        // time-out and 9990 ms already gone, poll waits 10 ms.
        const int ready = ::poll(&waitFor, 1, static_cast<int>(std::min<int64_t>(kWaitStepMs, timeoutMs - elapsed)));
        if (!_readerRunning.load()) {
            return tcAborted;
        }
        // A ready socket counts only while the network is up. Otherwise the loop goes round again
        // and the check at its top returns tcAborted. A poll that returns 0 or an error also just
        // loops.
        if (ready == 1 && NetworkAvailability::isUp()) {
            // The error and hang-up bits are tested before POLLOUT because a failed connect can
            // report them together with POLLOUT.
            if ((waitFor.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                return tcRefused;
            }
            if ((waitFor.revents & POLLOUT) != 0) {
                return tcConnected;
            }
        }
    }
}

// Drives SSL_connect on the non-blocking connection until one of these happens: it completes, it
// fails with anything other than WANT_READ or WANT_WRITE, it times out, or the reader or network
// stops. rc, sslError and elapsedMs are left for the caller's log lines. elapsedMs is updated only
// after a want, so it stays 0 when the first call already succeeds or fails.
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
            // For QUIC, the connection's own timers and datagrams are processed before each
            // SSL_connect try.
            SSL_handle_events(connection);
        }
        // Clearing the error queue first lets SSL_get_error judge this call alone, not errors left
        // over from earlier calls.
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
        // QUIC waits are capped at kQuicHandshakeWaitMs so that its timers are served often. TCP
        // waits on the socket in the direction sslError asks for. The wait's result is ignored
        // because the next round rechecks the time and the state anyway.
        const int64_t waitMs = std::min<int64_t>(quic ? kQuicHandshakeWaitMs : kWaitStepMs, timeoutMs - elapsedMs);
        if (quic) {
            QuicKh::waitForEvents(connection, waitMs);
        } else {
            waitForSocket(fd, sslError, static_cast<int>(waitMs));
        }
    }
}

// Builds _ssl on the TLS context over _socket, sets the server name and the expected peer name,
// runs the handshake within the entry's time-out and exports the link's keying material.
// securityError is set only when that export fails; every other failure leaves it untouched.
bool Leaf::startTls(KhTracker& tracker, bool& securityError) {
    const char* protocol = tracker.currentProtocolName();
    const std::string host = tracker.currentHost();
    const int port = tracker.currentPort();
    const std::string& sni = tracker.entry.sni;

    _ssl = SSL_new(_tlsContext);
    if (_ssl == nullptr) {
        TESSAL_LOGE(kLeafTlsTag, "{%p} SSL_new() failed for %s://%s:%d", static_cast<void*>(this), protocol,
                    LimitedLog::Quoted(host).c_str(), port);
        return false;
    }
    // An empty sni sends no server name extension, and expectPeerName then falls back to the
    // current host.
    if (!sni.empty()) {
        if (SSL_set_tlsext_host_name(_ssl, sni.c_str()) != 1) {
            TESSAL_LOGE(kLeafTlsTag, "{%p} SSL_set_tlsext_host_name() failed for %s://%s:%d regarding sni of [%s]",
                        static_cast<void*>(this), protocol, LimitedLog::Quoted(host).c_str(), port,
                        LimitedLog::Quoted(sni).c_str());
            return false;
        }
        TESSAL_LOGD(kLeafTlsTag, "{%p} SSL_set_tlsext_host_name() succeeded for %s://%s:%d regarding sni of [%s]",
                    static_cast<void*>(this), protocol, LimitedLog::Quoted(host).c_str(), port,
                    LimitedLog::Quoted(sni).c_str());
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
        TESSAL_LOGE(kLeafTlsTag, "{%p} SSL_set_fd() failed for %s://%s:%d, sslErr=%d%s%s", static_cast<void*>(this),
                    protocol, LimitedLog::Quoted(host).c_str(), port, error, suffix.prefix(), suffix.text());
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
            TESSAL_LOGE(kLeafTlsTag, "{%p} SSL_connect() failed for %s://%s:%d, rc=%d, sslErr=%d%s%s",
                        static_cast<void*>(this), protocol, LimitedLog::Quoted(host).c_str(), port, rc, error,
                        suffix.prefix(), suffix.text());
            return false;
        }
        case hsTimedOut: {
            const SslErrorSuffix suffix;
            TESSAL_LOGE(kLeafTlsTag, "{%p} SSL_connect() timeout for %s://%s:%d after %lums, sslErr=%d%s%s",
                        static_cast<void*>(this), protocol, LimitedLog::Quoted(host).c_str(), port,
                        static_cast<unsigned long>(elapsed), error, suffix.prefix(), suffix.text());
            return false;
        }
        case hsAborted:
            return false;  // stopped, or the network went: no line
    }

    // Exports kKeyingMaterialSize bytes under kKeyingMaterialLabel with no context value; the
    // final 0 says that none is used. Both ends therefore derive the same bytes from this session.
    if (SSL_export_keying_material(_ssl, _keyingMaterial, kKeyingMaterialSize, kKeyingMaterialLabel,
                                   std::char_traits<char>::length(kKeyingMaterialLabel), nullptr, 0, 0) != 1) {
        securityError = true;
        const int error = SSL_get_error(_ssl, 0);
        const SslErrorSuffix suffix;
        TESSAL_LOGE(kLeafTlsTag, "{%p} SSL_export_keying_material() failed for %s://%s:%d, sslErr=%d%s%s",
                    static_cast<void*>(this), protocol, LimitedLog::Quoted(host).c_str(), port, error, suffix.prefix(),
                    suffix.text());
        return false;
    }
    // A missing peer certificate is only logged, and the attempt still succeeds. With verifyPeer
    // set, the verify mode from configureContext has already failed any handshake that lacked one.
    X509* peer = SSL_get0_peer_certificate(_ssl);
    if (peer == nullptr) {
        TESSAL_LOGE(kLeafTlsTag, "{%p} SSL_get0_peer_certificate() failed for %s://%s:%d", static_cast<void*>(this),
                    protocol, LimitedLog::Quoted(host).c_str(), port);
    } else {
        TESSAL_LOGD(kLeafTlsTag, "far-end certificate:\n%s", Crypto::describeCertificate(peer).c_str());
    }
    return true;
}

// Sets the name the server certificate must match. Does nothing when verification is off, and
// returns false with a log line when OpenSSL refuses the name.
bool Leaf::expectPeerName(SSL* connection, KhTracker& tracker) {
    if (!tracker.entry.verifyPeer) {
        return true;
    }
    // The certificate must name the router: the server name sent, else the
    // host connected to (an address literal as an address).
    const std::string& sni = tracker.entry.sni;
    const std::string expected = sni.empty() ? tracker.currentHost() : sni;
    // Whichever of sni or the host is chosen is matched against the certificate's IP entries when
    // it is an address literal, and against its DNS names otherwise.
    const bool set = Utils::isIpAddress(expected.c_str())
                         ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection), expected.c_str()) == 1
                         : SSL_set1_host(connection, expected.c_str()) == 1;
    if (!set) {
        TESSAL_LOGE(kLeafTlsTag, "{%p} cannot expect the peer name [%s] for %s://%s:%d", static_cast<void*>(this),
                    LimitedLog::Quoted(expected).c_str(), tracker.currentProtocolName(),
                    LimitedLog::Quoted(tracker.currentHost()).c_str(), tracker.currentPort());
    }
    return set;
}

// Reads the current socket under _socketLock rather than using a copy taken earlier. A negative
// descriptor makes the wait return false at once.
bool Leaf::waitForSocket(int sslError, int maxMs) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(_socketLock);
        fd = _socket;
    }
    return waitForSocket(fd, sslError, maxMs);
}

// Waits until fd is ready in the direction OpenSSL asked for, or until maxMs passes. Returns true
// both when the socket is ready and when the time runs out, and false only when there is no socket
// or poll reports an error.
bool Leaf::waitForSocket(int fd, int sslError, int maxMs) {
    if (fd < 0) {
        return false;
    }
    // WANT_WRITE waits for writability; any other code, WANT_READ included, waits for input.
    pollfd waitFor{fd, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    return ::poll(&waitFor, 1, maxMs) >= 0;
}
