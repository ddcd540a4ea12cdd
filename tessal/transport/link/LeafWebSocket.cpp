// The WebSocket upgrade of a wss attempt on "leafReader": the request, the
// exchange on a connection not yet shared with the writer (failback probes
// send the same), the check of the answer and a redirect to follow.

#include <algorithm>
#include <cctype>
#include <string>

#include <openssl/err.h>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/CryptoInit.h"
#include "common/crypto/Transformer.h"
#include "common/net/UtilsSockets.h"
#include "common/net/UtilsUrl.h"
#include "tessal/transport/core/NetworkAvailability.h"
#include "tessal/transport/link/Leaf.h"
#include "tessal/transport/link/LinkFraming.h"

namespace {

const char* const kLeafWebSocketTag = "Leaf";

// Where the upgrade's TLS error lines come from.
constexpr int kUpgradeErrorSite = 1964;
constexpr size_t kUpgradeReadSize = 4096;

// The Host line's text: an IPv6 literal in brackets, as HTTP writes it.
std::string hostForHeader(const std::string& host) {
    return Utils::isIpv6Address(host.c_str()) ? "[" + host + "]" : host;
}

}  // namespace

// Builds the HTTP/1.1 upgrade request from the tracker's current path, a Host line that always
// carries the port, the client key and a subprotocol list. The list starts with kWebSocketProtocol
// and appends the current additional protocols after a comma: additional "a,b" yields
// kWebSocketProtocol followed by ",a,b".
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

// Writes the request, then reads until head reports a complete answer. One deadline counted from
// the start covers both steps, so time spent writing shortens the time left for reading. sslError
// and elapsedMs are left for the caller's log lines.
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
        // After a want, SSL_write is retried with the same buffer and length, as OpenSSL requires
        // for a non-blocking write that did not finish.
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
            // Data goes to head with no wait in between, since more may already be buffered in
            // OpenSSL or the socket. The loop waits only after a want.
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

// Runs the upgrade on _ssl and _socket. On a 3xx answer it records the redirect and returns false;
// otherwise it validates the answer against the key. On success it marks the link ready and
// returns, in leftover, any bytes the router sent after the head.
bool Leaf::upgradeWebSocket(KhTracker& tracker, std::string& leftover) {
    const char* protocol = tracker.currentProtocolName();
    const std::string host = tracker.currentHost();
    const int port = tracker.currentPort();
    TESSAL_LOGD(kLeafWebSocketTag, "{%p} waiting for websocket handshake", static_cast<void*>(this));

    // 16 random bytes base64-encode to the 24-character Sec-WebSocket-Key, which the answer's
    // accept value is checked against.
    uint8_t keyBytes[16];
    Crypto::randomBytes(keyBytes, sizeof(keyBytes));
    const std::string key = Utils::base64Encode(keyBytes, sizeof(keyBytes));

    auto failed = [&] {
        TESSAL_LOGE(kLeafWebSocketTag, "{%p} error during websocket handshake", static_cast<void*>(this));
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
        // Aborts write no error line, unlike every other outcome, which logs through failed().
        case uxAborted:
            return false;  // stopped, or the network went
        case uxWriteFailed:
            TESSAL_LOGE(kLeafWebSocketTag, "{%p} SSL_write() failed for %s://%s:%d, err=%d", static_cast<void*>(this),
                        protocol, LimitedLog::Quoted(host).c_str(), port, error);
            return failed();
        case uxReadFailed:
            // OpenSSL's queued error texts are dumped only for SSL_ERROR_SSL.
            if (error == SSL_ERROR_SSL) {
                for (const std::string& text : Crypto::getOpenSslErrors()) {
                    TESSAL_LOGE(kLeafWebSocketTag, "{%p:%d} ssl error - %s", static_cast<void*>(this),
                                kUpgradeErrorSite, text.c_str());
                }
            }
            return failed();
        case uxTooLarge:
            TESSAL_LOGE(kLeafWebSocketTag, "{%p} not a valid WebSocket upgrade response: %s", static_cast<void*>(this),
                        "no end of the response head within 16384 bytes");
            return failed();
        case uxTimedOut:
            TESSAL_LOGE(kLeafWebSocketTag, "{%p} websocket handshake timeout for %s://%s:%d after %lums",
                        static_cast<void*>(this), protocol, LimitedLog::Quoted(host).c_str(), port,
                        static_cast<unsigned long>(elapsed));
            return failed();
    }

    const Utils::HttpResponse response(head.head());
    // Any 3xx status ends the attempt, with or without a Location header; followRedirect decides
    // whether a new target is recorded.
    if (response.statusCode >= 300 && response.statusCode <= 399) {
        followRedirect(tracker, response.headerValue("location"));
        return false;
    }
    std::string why;
    if (!Utils::validateWebSocketUpgradeResponse(response, key, why)) {
        // The reason quotes the router's header.
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kLeafWebSocketTag, this, "{%p} not a valid WebSocket upgrade response: %s",
                           static_cast<void*>(this), LimitedLog::Quoted(why).c_str());
        return failed();
    }
    // The link is marked ready only after the answer has validated, and leftover is written only
    // on this success path.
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
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kLeafWebSocketTag, this, "{%p} no location header in redirect",
                           static_cast<void*>(this));
        return;
    }
    // The host goes into every line about the link's connections: one that is
    // no printable text names no router anyway.
    if (std::any_of(host.begin(), host.end(), [](char c) { return c <= ' ' || c > '~'; })) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kLeafWebSocketTag, this,
                           "{%p} redirect to a host that is not printable text: '%s'", static_cast<void*>(this),
                           LimitedLog::Quoted(location).c_str());
        return;
    }
    TESSAL_LOGD(kLeafWebSocketTag, "{%p} redirecting to %s", static_cast<void*>(this),
                LimitedLog::Quoted(location).c_str());
    // Lowercasing first lets "HTTPS" and "https" both map to wss before protocolFromScheme sees
    // the scheme.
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
