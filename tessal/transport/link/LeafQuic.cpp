// One attempt's QUIC connect on "leafReader": the UDP socket, the connection
// with its ALPN, initial peer address, server name and expected peer name,
// and the handshake bounded by the entry's connection time-out. The contexts
// are built with the TLS ones (LeafTls.cpp).

#include <openssl/ssl.h>

#include <mutex>
#include <string>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/crypto/CryptoCertificates.h"
#include "common/net/UtilsSockets.h"
#include "tessal/transport/link/Leaf.h"
#include "tessal/transport/link/QuicKh.h"

namespace {

const char* const kLeafQuicTag = "Leaf";

}  // namespace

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
        TESSAL_LOGE(kLeafQuicTag, "{%p} QUIC UDP socket() failed for %s://%s:%d", self, protocol,
                    LimitedLog::Quoted(host).c_str(), port);
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(_socketLock);
        _socket = fd;
    }
    QuicKh::setSocketTtl(fd, tracker.entry.tcpTxOptions.ttl);
    Utils::setSocketTransmitPriority(fd, tracker.entry.tcpTxOptions.priority);
    if (!QuicKh::connectUdpSocket(fd, address)) {
        TESSAL_LOGE(kLeafQuicTag, "{%p} QUIC UDP connect() failed for %s://%s:%d", self, protocol,
                    LimitedLog::Quoted(host).c_str(), port);
        return fail();
    }
    SSL* connection = SSL_new(_quicContext);
    if (connection == nullptr) {
        TESSAL_LOGE(kLeafQuicTag, "{%p} SSL_new() failed for QUIC %s://%s:%d", self, protocol,
                    LimitedLog::Quoted(host).c_str(), port);
        return fail();
    }
    {
        std::lock_guard<std::mutex> guard(_connectionLock);
        _ssl = connection;
    }
    if (!QuicKh::setAlpn(_ssl)) {
        TESSAL_LOGE(kLeafQuicTag, "{%p} QUIC ALPN setup failed for %s://%s:%d", self, protocol,
                    LimitedLog::Quoted(host).c_str(), port);
        return fail();
    }
    if (!QuicKh::setInitialPeerAddress(_ssl, address)) {
        TESSAL_LOGE(kLeafQuicTag, "{%p} SSL_set1_initial_peer_addr() failed for %s://%s:%d", self, protocol,
                    LimitedLog::Quoted(host).c_str(), port);
        return fail();
    }
    const std::string& sni = tracker.entry.sni;
    if (!sni.empty() && SSL_set_tlsext_host_name(_ssl, sni.c_str()) != 1) {
        TESSAL_LOGE(kLeafQuicTag, "{%p} SSL_set_tlsext_host_name() failed for QUIC sni [%s]", self,
                    LimitedLog::Quoted(sni).c_str());
        return fail();
    }
    if (!expectPeerName(_ssl, tracker)) {
        return fail();
    }
    if (SSL_set_fd(_ssl, fd) != 1) {
        const SslErrorSuffix suffix;
        TESSAL_LOGE(kLeafQuicTag, "{%p} SSL_set_fd() failed for QUIC %s://%s:%d%s%s", self, protocol,
                    LimitedLog::Quoted(host).c_str(), port, suffix.prefix(), suffix.text());
        return fail();
    }
    if (SSL_set_blocking_mode(_ssl, 0) != 1) {
        TESSAL_LOGE(kLeafQuicTag, "{%p} SSL_set_blocking_mode() failed for QUIC %s://%s:%d", self, protocol,
                    LimitedLog::Quoted(host).c_str(), port);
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
            TESSAL_LOGE(kLeafQuicTag, "{%p} QUIC SSL_connect() failed for %s://%s:%d, rc=%d, sslErr=%d%s%s", self,
                        protocol, LimitedLog::Quoted(host).c_str(), port, rc, error, suffix.prefix(), suffix.text());
            return fail();
        }
        case hsTimedOut: {
            const SslErrorSuffix suffix;
            TESSAL_LOGE(kLeafQuicTag, "{%p} QUIC SSL_connect() timeout for %s://%s:%d after %lums%s%s", self, protocol,
                        LimitedLog::Quoted(host).c_str(), port, static_cast<unsigned long>(elapsed), suffix.prefix(),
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
        TESSAL_LOGE(kLeafQuicTag, "{%p} QUIC SSL_export_keying_material() failed for %s://%s:%d%s%s", self, protocol,
                    LimitedLog::Quoted(host).c_str(), port, suffix.prefix(), suffix.text());
        return fail();
    }
    if (X509* peer = SSL_get1_peer_certificate(_ssl)) {
        TESSAL_LOGD(kLeafQuicTag, "far-end QUIC certificate:\n%s", Crypto::describeCertificate(peer).c_str());
        X509_free(peer);
    }
    TESSAL_LOGD(kLeafQuicTag, "{%p} connected kh QUIC to %s://%s:%d (%s)", self, protocol,
                LimitedLog::Quoted(host).c_str(), port, text.c_str());
    // The reader and the writer process the connection's events themselves
    // (before a read finds the stream empty, around each write): left to
    // itself the library would also look at the socket inside every read
    // and write, a system call for each message.
    SSL_set_event_handling_mode(_ssl, SSL_VALUE_EVENT_HANDLING_MODE_EXPLICIT);
    _tcpConnected.store(true);
    _linkReady.store(false);
    return true;
}
