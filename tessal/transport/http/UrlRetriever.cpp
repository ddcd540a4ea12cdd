/*
 * Fetches one URL over HTTP/1.1, plain or over TLS, either on the caller's thread (fetchSync) or
 * on a worker thread (fetchAsync). Both paths reset the last outcome in startFetch, take host,
 * port and scheme from the URL in parseUrl, refuse request text with line breaks and build a TLS
 * context for https. They then connect, send and read the response through HttpResponseReader, all
 * against one deadline of _timeoutMs from _startMs. Reads and writes are non-blocking and waited
 * on with poll, and cancel() may shut the socket down from another thread under _socketLock to
 * wake those waits. When peers are verified, a TLS callback finds the retriever through
 * per-session ex data and judges each certificate itself. Each fetch ends with the completion
 * signal and then the callback; the worker retries failed connects with growing pauses.
 */
#include "tessal/transport/http/UrlRetriever.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/SslContext.h"
#include "common/net/UtilsSockets.h"
#include "tessal/transport/http/HttpResponseReader.h"

namespace {

constexpr const char* kUrlRetrieverTag = "UrlRetriever";

// The per-session data slot through which the verification callback finds
// its retriever; one for the process, taken at first use.
int retrieverExDataIndex() {
    // A function-local static is initialized once even when several fetches start at once, so
    // SSL_set_ex_data and the callback's lookup share one index.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// A whole decimal of at most 65535, else 0.
int strictPort(const char* text) {
    int value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return 0;
        }
        value = value * 10 + (*p - '0');
        // The value is checked at each digit, so it never overflows: "70000" fails at its fifth
        // digit. An empty text, or "0", also gives 0.
        if (value > 65535) {
            return 0;
        }
    }
    return value;
}

bool holdsLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

void sleepStep() {
    std::this_thread::sleep_for(std::chrono::milliseconds(UrlRetriever::kSleepStepMs));
}

// The lines of a timed-out or failed transfer, one set per direction.
struct TransferTexts {
    const char* tlsTimeout;
    const char* tcpTimeout;
};
constexpr TransferTexts kWriteTexts{"HTTP write timeout waiting for SSL socket readiness",
                                    "HTTP write timeout waiting for socket readiness"};
constexpr TransferTexts kReadTexts{"HTTP read timeout waiting for SSL response data",
                                   "HTTP read timeout waiting for response data"};

// The text of one error of the TLS library, at most 255 characters.
std::string sslErrorText(unsigned long error) {
    char text[256];
    ERR_error_string_n(error, text, sizeof(text));
    return text;
}

}  // namespace

void UrlRetriever::SslContextFree::operator()(SSL_CTX* context) const {
    SSL_CTX_free(context);
}

void UrlRetriever::SslFree::operator()(SSL* ssl) const {
    SSL_free(ssl);
}

UrlRetriever::UrlRetriever() = default;

UrlRetriever::~UrlRetriever() {
    // stop() runs first because it waits for a fetch still running, and that fetch uses the
    // session and context that releaseTls frees.
    stop();
    releaseTls();
}

// ---------------------------------------------------------------------------
// Settings

void UrlRetriever::setMethod(const char* method) {
    // A null or empty method falls back to "GET".
    _method = (method != nullptr && *method != '\0') ? method : "GET";
}

void UrlRetriever::addHeader(const std::string& line) {
    if (!line.empty()) {
        _headers.push_back(line);
    }
}

void UrlRetriever::setCertificate(const std::string& certificate, const std::string& key) {
    // Both are cleared first, so an empty certificate removes an earlier pair, and a key given
    // without a certificate is ignored.
    _clientCertificate.clear();
    _clientKey.clear();
    if (!certificate.empty()) {
        _clientCertificate = certificate;
        if (!key.empty()) {
            _clientKey = key;
        }
    }
}

void UrlRetriever::setTls(const ConfigurationObjects::Tls* tls) {
    // A null pointer restores the default settings.
    _tls = tls != nullptr ? *tls : ConfigurationObjects::Tls();
}

const char* UrlRetriever::failureReasonName(FailureReason_t reason) {
    switch (reason) {
        case None: return "none";
        case SetupFailure: return "setup_failure";
        case ConnectTimeout: return "connect_timeout";
        case ConnectFailure: return "connect_failure";
        case TlsHandshakeTimeout: return "tls_handshake_timeout";
        case TlsHandshakeFailure: return "tls_handshake_failure";
        case WriteTimeout: return "write_timeout";
        case WriteFailure: return "write_failure";
        case ReadTimeout: return "read_timeout";
        case ReadFailure: return "read_failure";
        case ParseFailure: return "parse_failure";
        case InternalFailure: return "internal_failure";
    }
    // Reached only for a value outside the enumeration.
    return "unknown";
}

// ---------------------------------------------------------------------------
// URL handling

int UrlRetriever::splitUrl(UrlParts* parts, char* text) {
    if (parts == nullptr || text == nullptr) {
        return -1;
    }
    *parts = UrlParts();
    // The fragment is cut off before the query, so a '?' inside the fragment stays part of it.
    if (char* hash = std::strchr(text, '#')) {
        *hash = '\0';
        parts->fragment = hash + 1;
    }
    if (char* question = std::strchr(text, '?')) {
        *question = '\0';
        parts->query = question + 1;
    }
    // A target that starts with '/' has no scheme or host, so only path, query and fragment are
    // set.
    if (text[0] == '/') {
        parts->path = text + 1;
        return 0;
    }
    char* colon = std::strchr(text, ':');
    // A non-empty scheme followed by "://" is required.
    if (colon == nullptr || colon == text || colon[1] != '/' || colon[2] != '/') {
        return -1;
    }
    *colon = '\0';
    parts->scheme = text;
    char* host = colon + 3;
    if (*host == '\0') {
        return -1;
    }
    // The path is cut off before the user part is looked for, so an '@' in the path is not taken
    // as one.
    if (char* slash = std::strchr(host, '/')) {
        *slash = '\0';
        parts->path = slash + 1;
    }
    // The last '@' ends the user part, so a password may hold one.
    if (char* at = std::strrchr(host, '@')) {
        if (at == host) {
            return -1;
        }
        *at = '\0';
        // The first ':' splits user from password, so the password may also hold ':'; a user part
        // without ':' is refused.
        char* separator = std::strchr(host, ':');
        if (separator == nullptr) {
            return -1;
        }
        *separator = '\0';
        parts->userName = host;
        parts->password = separator + 1;
        host = at + 1;
    }
    if (*host == '\0') {
        return -1;
    }
    parts->host = host;
    if (char* portSeparator = std::strchr(host, ':')) {
        *portSeparator = '\0';
        if (portSeparator[1] == '\0') {
            return -1;
        }
        // Text that is no port gives 0, which parseUrl treats as no port, so "host:abc" falls back
        // to the scheme's default.
        parts->port = strictPort(portSeparator + 1);
    }
    return 0;
}

void UrlRetriever::parseUrl() {
    // This runs only while host or port is unknown. Once both are set, _url is sent as the target
    // unchanged and later fetches keep the same host and port.
    if ((!_host.empty() && _port > 0) || _url.empty()) {
        return;
    }
    // splitUrl writes terminators into the text, so it gets a writable copy with its own
    // terminator.
    std::vector<char> text(_url.begin(), _url.end());
    text.push_back('\0');
    UrlParts parts;
    if (splitUrl(&parts, text.data()) != 0) {
        return;
    }
    if (parts.host != nullptr) {
        _host = parts.host;
    }
    const bool https = parts.scheme != nullptr && strcasecmp(parts.scheme, "https") == 0;
    const bool http = parts.scheme != nullptr && strcasecmp(parts.scheme, "http") == 0;
    if (parts.port > 0) {
        _port = parts.port;
        _https = _https || https;
    } else if (https) {
        _port = 443;
        _https = true;
    } else if (http) {
        _port = 80;
        _https = false;
    }
    _url = std::string("/") + (parts.path != nullptr ? parts.path : "");
}

// Refuses a request text that would smuggle extra lines into the request.
bool UrlRetriever::requestTextIsClean() const {
    // A CR or LF in any of these would end its line early and start a new request line or header.
    // _body is not checked because it follows the empty line.
    bool clean = !holdsLineBreak(_method) && !holdsLineBreak(_url) && !holdsLineBreak(_host);
    for (const auto& line : _headers) {
        clean = clean && !holdsLineBreak(line);
    }
    if (!clean) {
        TESSAL_LOGE(kUrlRetrieverTag, "{%p} method, url, host or a header line holds a line break - request refused",
                    this);
    }
    return clean;
}

// ---------------------------------------------------------------------------
// TLS set-up and certificate verification

void UrlRetriever::releaseTls() {
    // The session goes before the context it was made from.
    _ssl.reset();
    _sslContext.reset();
    Crypto::clearCertificateList(&_trustList);
}

bool UrlRetriever::setupTls() {
    if (!_https) {
        return true;
    }
    // Anything left from an earlier fetch is freed first, so each https fetch builds a fresh
    // context from the current settings.
    releaseTls();
    const SSL_METHOD* method = TLS_client_method();
    if (method == nullptr) {
        TESSAL_LOGF(kUrlRetrieverTag, "{%p} TLS_client_method() failed", this);
        releaseTls();
        return false;
    }
    _sslContext.reset(Crypto::newSslContext(method));
    if (!_sslContext) {
        TESSAL_LOGF(kUrlRetrieverTag, "{%p} createSslCtx() failed", this);
        releaseTls();
        return false;
    }
    // The client key is used only together with a client certificate, since setCertificate keeps
    // them paired.
    if (!_clientCertificate.empty()) {
        std::string error;
        if (!Crypto::useCertificateAndKey(_sslContext.get(), _clientCertificate.c_str(), _clientKey.c_str(),
                                          error)) {
            TESSAL_LOGF(kUrlRetrieverTag, "{%p} %s", this, error.c_str());
            releaseTls();
            return false;
        }
    }
    // Without peer verification, no trust list is loaded and no callback is set on the context.
    if (!_tls.verifyPeers) {
        return true;
    }
    loadCaCertificates();
    // The callback's answer decides each certificate by itself; the library's own verdict is not
    // consulted.
    SSL_CTX_set_verify(_sslContext.get(), SSL_VERIFY_PEER, &UrlRetriever::cb_clientCertificateVerifier);
    return true;
}

void UrlRetriever::loadCaCertificates() {
    // Each entry is PEM text that may hold several certificates; an entry that fails to parse is
    // logged and skipped.
    for (const auto& entry : _tls.caCertificates) {
        Crypto::CertificateList* list = Crypto::certificateListFromPem(entry.c_str());
        if (list == nullptr) {
            TESSAL_LOGE(kUrlRetrieverTag, "failed to load ca certificate(s) '%s' verification", entry.c_str());
            continue;
        }
        // The certificates change owner: the list is emptied before it goes.
        _trustList.insert(_trustList.end(), list->begin(), list->end());
        list->clear();
        Crypto::deleteCertificateList(list);
    }
    // This is also reached when every entry failed, so a list that loads nothing still verifies
    // against the cached authorities.
    if (_trustList.empty()) {
        Crypto::getCachedCaCertificates(_trustList);
    }
}

// The callback is static because the library calls it with no object. It finds the session through
// the store context and the retriever through the session's ex data, which openTlsSession sets
// under the same condition that installs this callback. preverifyOk is ignored, so the answer is
// certificateVerifier's alone: 1 accepts and 0 rejects.
int UrlRetriever::cb_clientCertificateVerifier(int /*preverifyOk*/, X509_STORE_CTX* context) {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr) {
        TESSAL_LOGE(kUrlRetrieverTag, "cb_clientCertificateVerifier could not get ssl object");
        return 0;
    }
    auto* retriever = static_cast<UrlRetriever*>(SSL_get_ex_data(ssl, retrieverExDataIndex()));
    if (retriever == nullptr) {
        TESSAL_LOGE(kUrlRetrieverTag, "cb_clientCertificateVerifier could not get UrlRetriever object");
        return 0;
    }
    return retriever->certificateVerifier(context, ssl) ? 1 : 0;
}

bool UrlRetriever::hostMatches(X509* certificate) const {
    // An IP literal is matched against the certificate's IP addresses, and a name against its DNS
    // names.
    if (Utils::isIpAddress(_host.c_str())) {
        return X509_check_ip_asc(certificate, _host.c_str(), 0) == 1;
    }
    return X509_check_host(certificate, _host.c_str(), _host.size(), 0, nullptr) == 1;
}

// Called for each certificate of the chain in turn. It checks the validity period, lets a
// self-signed certificate through only when allowed, and otherwise verifies it against a fresh
// store of _trustList, with the peer's chain as untrusted helpers. The leaf, at depth 0, must also
// name _host.
bool UrlRetriever::certificateVerifier(X509_STORE_CTX* context, SSL* ssl) {
    X509* certificate = X509_STORE_CTX_get_current_cert(context);
    if (certificate == nullptr) {
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kUrlRetrieverTag, nullptr,
                           "far-end did not present a certificate - denying access");
        return false;
    }
    if (ILogger* logger = Logging::getLogger(); logger != nullptr && logger->isLevelEnabled(ILogger::Debug)) {
        logger->d(kUrlRetrieverTag, "certificateVerifier - far-end certificate:\n%s",
                  Crypto::describeCertificate(certificate).c_str());
    }
    // Any value other than the two refused here passes on to the checks below.
    switch (Crypto::checkCertificateValidityPeriod(certificate)) {
        case 1:
            TESSAL_LOG_LIMITED(TESSAL_LOGE, kUrlRetrieverTag, nullptr,
                               "far-end's certificate is not yet valid - denying access");
            return false;
        case 2:
            TESSAL_LOG_LIMITED(TESSAL_LOGE, kUrlRetrieverTag, nullptr,
                               "far-end's certificate has expired - denying access");
            return false;
        default:
            break;
    }
    // A certificate counts as self-signed when it was issued by itself or its subject equals its
    // issuer. When allowed, it is accepted here, before the chain and host checks.
    const bool selfSigned = X509_check_issued(certificate, certificate) == X509_V_OK ||
                            X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)) == 0;
    if (selfSigned) {
        if (_tls.allowSelfSignedCertificates) {
            return true;
        }
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kUrlRetrieverTag, nullptr,
                           "far-end presented a self-signed certificate - denying access");
        return false;
    }

    // Uses the untrusted certificates the library gathered, or else those the peer sent.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(context);
    if (chain == nullptr) {
        chain = SSL_get_peer_cert_chain(ssl);
    }
    X509_STORE_CTX* verification = X509_STORE_CTX_new();
    if (verification == nullptr) {
        TESSAL_LOGE(kUrlRetrieverTag, "X509_STORE_CTX_new failed - denying access");
        return false;
    }
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
        TESSAL_LOGE(kUrlRetrieverTag, "X509_STORE_new failed - denying access");
        X509_STORE_CTX_free(verification);
        return false;
    }
    // X509_STORE_add_cert takes its own reference, so freeing the store below leaves _trustList's
    // certificates in place. A certificate that fails to add is logged and the rest are still
    // added.
    for (X509* authority : _trustList) {
        if (X509_STORE_add_cert(store, authority) != 1) {
            TESSAL_LOGE(kUrlRetrieverTag, "X509_STORE_add_cert failed for ca certificate - denying access");
        }
    }
    bool accepted = false;
    if (X509_STORE_CTX_init(verification, store, certificate, chain) != 1) {
        TESSAL_LOGE(kUrlRetrieverTag, "X509_STORE_CTX_init failed - denying access");
    } else {
        const int result = X509_verify_cert(verification);
        const int errorCode = X509_STORE_CTX_get_error(verification);
        if (result == 1) {
            accepted = true;
        } else if (_tls.allowSelfSignedCertificates && (errorCode == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                                                          errorCode == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN)) {
            accepted = true;
        } else {
            TESSAL_LOG_LIMITED(TESSAL_LOGE, kUrlRetrieverTag, nullptr,
                               "X509_verify_cert returned %d, errorCode=%d, msg=%s - denying access", result, errorCode,
                               X509_verify_cert_error_string(errorCode));
        }
    }
    X509_STORE_free(store);
    X509_STORE_CTX_free(verification);

    // The library's own verdict, name check included, is overridden by this
    // callback: the leaf must name the host here, or any certificate of a
    // trusted authority would pass for any host.
    if (accepted && X509_STORE_CTX_get_error_depth(context) == 0 && !hostMatches(certificate)) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kUrlRetrieverTag, nullptr,
                           "far-end certificate does not match host '%s' - denying access",
                           LimitedLog::Quoted(_host).c_str());
        accepted = false;
    }
    return accepted;
}

// ---------------------------------------------------------------------------
// Socket and connection

bool UrlRetriever::isRunningInTime() const {
    // False once cancel() has run or the deadline has passed: started at 1000 with a timeout of
    // 5000, it turns false at 6000.
    return _running.load() && Utils::steadyNowMs() - _startMs < static_cast<int64_t>(_timeoutMs);
}

uint32_t UrlRetriever::timeLeftMs() const {
    const int64_t spent = Utils::steadyNowMs() - _startMs;
    // The result clamps at 0 rather than wrapping, so 5200 ms spent of 5000 gives 0.
    return spent >= static_cast<int64_t>(_timeoutMs) ? 0 : static_cast<uint32_t>(_timeoutMs - spent);
}

bool UrlRetriever::waitForSocketReady(bool forWrite, uint32_t ms) const {
    // poll rather than select: a descriptor above FD_SETSIZE is no fault here.
    struct pollfd entry {};
    entry.fd = _socket;
    entry.events = forWrite ? POLLOUT : POLLIN;
    // The deadline is fixed, so a retry after EINTR waits only for the time that is left.
    const int64_t deadline = Utils::steadyNowMs() + ms;
    for (;;) {
        const int64_t left = deadline - Utils::steadyNowMs();
        const int result = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left, 0)));
        // poll also reports an error or hang-up as ready, so a shut-down socket wakes the wait and
        // the next call on it sees the error.
        if (result > 0) {
            return true;
        }
        // The wait fails on timeout, on any error but EINTR, and on EINTR once no time is left.
        if (result == 0 || errno != EINTR || left <= 0) {
            return false;
        }
    }
}

void UrlRetriever::setSocket(int fd) {
    // The lock is taken because cancel() reads the descriptor from another thread.
    std::lock_guard<std::mutex> guard(_socketLock);
    _socket = fd;
}

void UrlRetriever::closeSocket() {
    std::lock_guard<std::mutex> guard(_socketLock);
    if (_socket >= 0) {
        ::close(_socket);
        _socket = -1;
    }
}

void UrlRetriever::endConnection() {
    // The TLS session is freed before the socket it uses is closed.
    _ssl.reset();
    closeSocket();
}

bool UrlRetriever::connectTo(const struct sockaddr* address, size_t addressLength) {
    // SOCK_CLOEXEC keeps the descriptor out of any process this one starts.
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        TESSAL_LOGE(kUrlRetrieverTag, "{%p} socket() failed", this);
        return false;
    }
    // The descriptor is recorded at once so cancel() can shut it down even while connecting.
    setSocket(fd);
    if (!Utils::setSocketReuseAddress(fd, true)) {
        TESSAL_LOGE(kUrlRetrieverTag, "{%p} setsockopt(SO_REUSEADDR) failed", this);
        closeSocket();
        return false;
    }
    // Non-blocking mode makes connect() return at once, so its wait can be bounded by the
    // deadline.
    if (!Utils::setBlocking(fd, false)) {
        TESSAL_LOGE(kUrlRetrieverTag, "{%p} failed to set non-blocking mode", this);
        closeSocket();
        return false;
    }
    if (::connect(fd, address, static_cast<socklen_t>(addressLength)) == 0) {
        return true;
    }
    // A connect in progress is waited on for writability, and SO_ERROR then carries its outcome.
    if (errno == EINPROGRESS || errno == EWOULDBLOCK || errno == EAGAIN) {
        const uint32_t left = timeLeftMs();
        if (waitForSocketReady(true, left)) {
            int error = 0;
            socklen_t length = sizeof(error);
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
                return true;
            }
        } else {
            // left may be 0 when the deadline was already spent.
            TESSAL_LOG_LIMITED(TESSAL_LOGW, kUrlRetrieverTag, nullptr, "connect timeout after %u ms", left);
        }
    }
    closeSocket();
    return false;
}

bool UrlRetriever::connect() {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* addresses = nullptr;
    if (::getaddrinfo(_host.c_str(), nullptr, &hints, &addresses) != 0) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kUrlRetrieverTag, nullptr, "{%p} getaddrinfo('%s') failed, errno=%d", this,
                           LimitedLog::Quoted(_host).c_str(), errno);
        return false;
    }
    bool connected = false;
    // Each address is tried in order until one connects. All of them share one deadline, so a slow
    // first address can leave no time for the rest.
    for (struct addrinfo* a = addresses; a != nullptr && !connected; a = a->ai_next) {
        struct sockaddr_storage address {};
        // getaddrinfo was given no service, so the port is written into a copy of each address;
        // families other than IPv4 and IPv6 are skipped.
        if (a->ai_family == AF_INET && a->ai_addrlen <= sizeof(address)) {
            std::memcpy(&address, a->ai_addr, a->ai_addrlen);
            reinterpret_cast<struct sockaddr_in*>(&address)->sin_port = htons(static_cast<uint16_t>(_port));
        } else if (a->ai_family == AF_INET6 && a->ai_addrlen <= sizeof(address)) {
            std::memcpy(&address, a->ai_addr, a->ai_addrlen);
            reinterpret_cast<struct sockaddr_in6*>(&address)->sin6_port = htons(static_cast<uint16_t>(_port));
        } else {
            continue;
        }
        connected = connectTo(reinterpret_cast<struct sockaddr*>(&address), a->ai_addrlen);
    }
    ::freeaddrinfo(addresses);
    if (!connected) {
        // A passed deadline, or a cancel, counts as a timeout; otherwise every address was refused
        // or failed.
        _failureReason = isRunningInTime() ? ConnectFailure : ConnectTimeout;
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kUrlRetrieverTag, nullptr, "{%p} connect() failed/timed out after %u ms", this,
                           _timeoutMs);
        closeSocket();
        return false;
    }
    if (!_https) {
        return true;
    }
    // Only https gets TLS: a session on the connected socket, then the handshake.
    return openTlsSession() && handshake();
}

bool UrlRetriever::openTlsSession() {
    // The session comes from the context made in setupTls, so that context must exist before a TLS
    // connect.
    _ssl.reset(SSL_new(_sslContext.get()));
    if (!_ssl) {
        TESSAL_LOGE(kUrlRetrieverTag, "{%p} SSL_new() failed", this);
        return false;
    }
    // The retriever is stored only when the verification callback is installed, since that
    // callback is the only reader of it.
    if (_tls.verifyPeers && SSL_set_ex_data(_ssl.get(), retrieverExDataIndex(), this) != 1) {
        // Taken off the queue whatever the level: a later call of this
        // thread must not read it as its own.
        const unsigned long error = ERR_get_error();
        ERR_clear_error();
        TESSAL_LOGE(kUrlRetrieverTag, "{%p} SSL_set_ex_data() failed err=%d", this, static_cast<int>(error));
        return false;
    }
    if (SSL_set_fd(_ssl.get(), _socket) != 1) {
        TESSAL_LOGE(kUrlRetrieverTag, "{%p} SSL_set_fd() failed", this);
        return false;
    }
    // The host name is sent for SNI; with no host, none is sent.
    if (!_host.empty() && SSL_set_tlsext_host_name(_ssl.get(), _host.c_str()) != 1) {
        TESSAL_LOGE(kUrlRetrieverTag, "{%p} SSL_set_tlsext_host_name('%s') failed", this,
                    LimitedLog::Quoted(_host).c_str());
        return false;
    }
    return true;
}

bool UrlRetriever::handshake() {
    // The handshake is repeated until it ends, fails or the deadline passes, waiting in between
    // for the direction the library asks for.
    while (isRunningInTime()) {
        // The error queue is emptied first, so SSL_get_error judges this call alone.
        ERR_clear_error();
        const int result = SSL_connect(_ssl.get());
        if (result == 1) {
            // A success after the deadline, or after a cancel, still counts as a timeout.
            if (isRunningInTime()) {
                return true;
            }
            break;
        }
        const int error = SSL_get_error(_ssl.get(), result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!waitForSocketReady(error == SSL_ERROR_WANT_WRITE, timeLeftMs())) {
                TESSAL_LOG_LIMITED(TESSAL_LOGW, kUrlRetrieverTag, nullptr, "{%p} SSL_connect timeout after %u ms", this,
                                   _timeoutMs);
                _failureReason = TlsHandshakeTimeout;
                return false;
            }
            continue;
        }
        if (!isRunningInTime()) {
            break;  // stop shut the socket down under the handshake
        }
        // The first error goes into the summary, and the loop below empties the rest of the queue.
        const unsigned long first = ERR_get_error();
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kUrlRetrieverTag, nullptr,
                           "{%p} SSL_connect() failed cret=%d ssl_err=%d host='%s' openssl_err=%s", this, result, error,
                           LimitedLog::Quoted(_host).c_str(), first != 0 ? sslErrorText(first).c_str() : "none");
        for (unsigned long more = ERR_get_error(); more != 0; more = ERR_get_error()) {
            TESSAL_LOG_LIMITED(TESSAL_LOGE, kUrlRetrieverTag, nullptr, "{%p} OpenSSL: %s", this,
                               sslErrorText(more).c_str());
        }
        _failureReason = TlsHandshakeFailure;
        return false;
    }
    TESSAL_LOG_LIMITED(TESSAL_LOGW, kUrlRetrieverTag, nullptr, "{%p} SSL_connect exceeded max operation time", this);
    _failureReason = TlsHandshakeTimeout;
    return false;
}

// ---------------------------------------------------------------------------
// Request and response

bool UrlRetriever::waitForHandshake() {
    // Sleeps in steps of kSleepStepMs until the session's handshake is done; after handshake()
    // succeeded it returns at once.
    while (!SSL_is_init_finished(_ssl.get())) {
        if (!isRunningInTime()) {
            return false;
        }
        sleepStep();
    }
    return true;
}

bool UrlRetriever::sendRequest() {
    const std::string& method = _method.empty() ? std::string("GET") : _method;
    std::string request;
    request.reserve(256 + _body.size());
    // An empty target would make the request line malformed; "/" is meant.
    request.append(method).append(" ").append(_url.empty() ? "/" : _url).append(" HTTP/1.1\r\n");
    request.append("Host: ").append(_host).append("\r\n");
    request.append("User-Agent: ").append(kUserAgent).append("\r\n");
    request.append("Accept: */*\r\n");
    request.append("Cache-Control: max-age=0\r\n");
    for (const auto& line : _headers) {
        request.append(line).append("\r\n");
    }
    // A body, or a POST or PUT even without one, gets a Content-Length, so a bodiless POST sends
    // "Content-Length: 0".
    if (!_body.empty() || strcasecmp(method.c_str(), "POST") == 0 || strcasecmp(method.c_str(), "PUT") == 0) {
        request.append("Content-Length: ").append(std::to_string(_body.size())).append("\r\n");
    }
    request.append("\r\n");
    request.append(_body);

    if (_ssl && !waitForHandshake()) {
        return false;
    }
    size_t sent = 0;
    // transferOnce returns 0 after a wait or an EINTR, so the loop goes on until all is sent, a
    // failure occurs or the deadline passes.
    while (sent < request.size() && isRunningInTime()) {
        const ssize_t written = transferOnce(true, request.data() + sent, request.size() - sent);
        if (written < 0) {
            return false;
        }
        sent += static_cast<size_t>(written);
    }
    // True only when every byte went out before the deadline or a cancel.
    return isRunningInTime() && sent == request.size();
}

// Does one send or receive. It returns the count of bytes moved, or 0 when the caller should call
// again (after EINTR, or once the socket is ready). On failure or timeout it returns -1, with
// _failureReason set for that direction.
ssize_t UrlRetriever::transferOnce(bool write, char* bytes, size_t count) {
    const TransferTexts& texts = write ? kWriteTexts : kReadTexts;
    const FailureReason_t failure = write ? WriteFailure : ReadFailure;
    bool waitForWrite = write;
    if (_ssl) {
        ERR_clear_error();
        // SSL_read and SSL_write take an int count, so a larger request is cut to INT32_MAX and
        // finished by later calls.
        const int size = static_cast<int>(std::min<size_t>(count, INT32_MAX));
        const int moved = write ? SSL_write(_ssl.get(), bytes, size) : SSL_read(_ssl.get(), bytes, size);
        if (moved > 0) {
            return moved;
        }
        const int error = SSL_get_error(_ssl.get(), moved);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            if (write) {
                TESSAL_LOG_LIMITED(TESSAL_LOGE, kUrlRetrieverTag, nullptr, "HTTP write failure (ssl_error=%d)", error);
            } else {
                TESSAL_LOG_LIMITED(TESSAL_LOGE, kUrlRetrieverTag, nullptr, "HTTP read failure (ssl_error=%d)", error);
            }
            _failureReason = failure;
            return -1;
        }
        // TLS may need the other direction first, such as a read that must write, so the wait
        // below follows what the library asked for.
        waitForWrite = error == SSL_ERROR_WANT_WRITE;
    } else {
        const ssize_t moved = write ? ::send(_socket, bytes, count, MSG_NOSIGNAL) : ::recv(_socket, bytes, count, 0);
        if (moved > 0) {
            return moved;
        }
        // An interrupted call is retried at once, without waiting.
        if (moved < 0 && errno == EINTR) {
            return 0;
        }
        // ETIMEDOUT is treated like the would-block codes and goes to the wait below.
        if (moved == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ETIMEDOUT)) {
            // 0: the far end closed before the response was complete.
            const int code = moved < 0 ? errno : 0;
            if (write) {
                TESSAL_LOG_LIMITED(TESSAL_LOGE, kUrlRetrieverTag, nullptr, "HTTP write failure (errno=%d)", code);
            } else {
                TESSAL_LOG_LIMITED(TESSAL_LOGE, kUrlRetrieverTag, nullptr, "HTTP read failure (errno=%d)", code);
            }
            _failureReason = failure;
            return -1;
        }
    }
    // A ready socket returns 0 so the caller calls again; a wait that runs out of time ends the
    // transfer as a timeout.
    if (!waitForSocketReady(waitForWrite, timeLeftMs())) {
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kUrlRetrieverTag, nullptr, "%s", _ssl ? texts.tlsTimeout : texts.tcpTimeout);
        _failureReason = write ? WriteTimeout : ReadTimeout;
        return -1;
    }
    return 0;
}

bool UrlRetriever::readResponse() {
    _response.clear();
    if (_ssl && !waitForHandshake()) {
        return false;
    }
    // _maxResponseBytes bounds the body's length; the head has its own cap in the reader.
    HttpResponseReader reader(_maxResponseBytes);
    // The reader never wants more than kReadBytes, so the buffer always holds one read.
    std::vector<char> buffer(HttpResponseReader::kReadBytes);
    while (isRunningInTime()) {
        // wanted() is at least 1 here, because the loop leaves as soon as add() ends the response.
        const ssize_t received = transferOnce(false, buffer.data(), reader.wanted());
        if (received < 0) {
            break;
        }
        if (received == 0) {
            continue;
        }
        const HttpResponseReader::Result_t result = reader.add(buffer.data(), static_cast<size_t>(received));
        // The status is copied after each read, so a fetch that fails after the status line still
        // reports it.
        _httpStatus = reader.status();
        if (result == HttpResponseReader::NeedMore) {
            continue;
        }
        if (result == HttpResponseReader::Malformed || result == HttpResponseReader::HeadTooLong) {
            TESSAL_LOG_LIMITED(TESSAL_LOGE, kUrlRetrieverTag, nullptr, "HTTP parsing failure: general failure");
            _failureReason = ParseFailure;
        } else if (result == HttpResponseReader::BodyTooLarge) {
            TESSAL_LOG_LIMITED(TESSAL_LOGE, kUrlRetrieverTag, nullptr,
                               "HTTP response body of %u bytes is over the limit of %u bytes", reader.bodyLength(),
                               _maxResponseBytes);
            _failureReason = ParseFailure;
        }
        // Complete also leaves here, with _failureReason unchanged.
        break;
    }
    // What arrived of the body before a read failure is kept.
    _response = reader.takeBody();
    // A passed deadline or a cancel drops the body, even after a complete read. Otherwise the
    // result is true, a read or parse failure included, and _failureReason tells these apart.
    if (!isRunningInTime()) {
        _response.clear();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Fetches and their end

void UrlRetriever::startFetch() {
    // An earlier asynchronous fetch has signalled its end by now, or the
    // caller broke the one-fetch-at-a-time rule: either way it is collected
    // before anything of the new fetch is set.
    collectWorker();
    // The completion of an earlier fetch that nobody collected is dropped.
    _awaitingCompletion = false;
    _completion.reset();
    _failureReason = None;
    _httpStatus = 0;
    _response.clear();
}

bool UrlRetriever::fetchSync() {
    startFetch();
    // This is set before any way out, so a stop() on another thread waits for the notify that each
    // path below gives.
    _awaitingCompletion = true;
    parseUrl();
    // The URL is parsed before the check, so the host checked is the one sent.
    if (!requestTextIsClean() || !setupTls()) {
        _failureReason = SetupFailure;
        _completion.notify();
        return false;
    }
    _running = true;
    // The deadline for connect, send and read is counted from here.
    _startMs = Utils::steadyNowMs();
    TESSAL_LOGD(kUrlRetrieverTag, "{%p} sync fetch to '%s'", this, LimitedLog::Quoted(_host).c_str());

    bool result = false;
    if (connect()) {
        if (sendRequest()) {
            result = readResponse();
        }
    } else if (_failureReason == None) {
        // connect() leaves no reason for a failed name lookup or a failed TLS session set-up, so
        // those end as InternalFailure.
        _failureReason = InternalFailure;
    }

    // After each synchronous fetch, the per-request settings go back to their defaults. The method
    // returns to "GET" and body and headers are cleared, so they must be set again for the next
    // fetch; URL, host and port stay.
    endConnection();
    releaseTls();
    _running = false;
    _method = "GET";
    _body.clear();
    _headers.clear();
    // Notified before the callback, so a stop() called from inside it finds the completion already
    // signalled and does not wait on itself.
    _completion.notify();
    runCompletionCallback();
    return result;
}

bool UrlRetriever::fetchAsync() {
    startFetch();
    TESSAL_LOGD(kUrlRetrieverTag, "{%p} getting", this);
    parseUrl();
    if (!requestTextIsClean() || !setupTls()) {
        // No completion is signalled here and _awaitingCompletion is still false, so stop() has
        // nothing to wait for; _failureReason stays None.
        return false;
    }
    _running = true;
    _startMs = Utils::steadyNowMs();
    // This is set before the thread starts, so a stop() right after the return waits for the
    // thread's notify.
    _awaitingCompletion = true;
    try {
        // Under the lock: the thread may run to a stop in its completion
        // callback before the assignment would otherwise be done.
        std::lock_guard<std::mutex> guard(_workerLock);
        _worker = std::thread(&UrlRetriever::workerThread, this);
    } catch (const std::system_error& e) {
        TESSAL_LOGE(kUrlRetrieverTag, "{%p} cannot start the fetch's thread: %s", this, e.what());
        // With no thread running nothing would notify, so both flags are undone.
        _running = false;
        _awaitingCompletion = false;
        return false;
    }
    return true;
}

void UrlRetriever::workerThread() {
    PlatformSetThreadName("urlRetriever");
    int64_t pauseMs = 0;
    // Unlike fetchSync, this thread leaves method, body, headers and the TLS context in place.
    // setupTls of the next fetch, or the destructor, releases the context.
    while (isRunningInTime()) {
        if (pauseMs > 0) {
            TESSAL_LOGD(kUrlRetrieverTag, "{%p} pause for %ld before connection", this, static_cast<long>(pauseMs));
            // Against the clock: a loaded machine wakes each step late, and
            // counted steps would stretch the pause.
            const int64_t pauseEndMs = Utils::steadyNowMs() + pauseMs;
            while (Utils::steadyNowMs() < pauseEndMs && isRunningInTime()) {
                sleepStep();
            }
            if (!isRunningInTime()) {
                break;
            }
        }
        TESSAL_LOGD(kUrlRetrieverTag, "{%p} trying connection to '%s'", this, LimitedLog::Quoted(_host).c_str());
        if (!connect()) {
            // The failed attempt's session and socket go before the next try.
            endConnection();
            // Only connect failures are retried. The first attempt has no pause, and each failure
            // adds kPauseStepMs up to kMaxPauseMs, all within the one deadline.
            pauseMs = std::min(pauseMs + kPauseStepMs, kMaxPauseMs);
            continue;
        }
        TESSAL_LOGD(kUrlRetrieverTag, "{%p} connected to '%s' for '%s'", this, LimitedLog::Quoted(_host).c_str(),
                    LimitedLog::Quoted(_url).c_str());
        // A failed send or read is not retried; its reason is already set and the loop ends.
        if (sendRequest()) {
            readResponse();
        }
        break;
    }
    endConnection();
    // Notified before the callback, so a stop() made from inside it does not wait on itself.
    _completion.notify();
    TESSAL_LOGD(kUrlRetrieverTag, "completed");
    // Nothing of the retriever is touched after the callback: it may hand the
    // retriever on for destruction.
    runCompletionCallback();
}

void UrlRetriever::runCompletionCallback() {
    // A copy: the callback may destroy the retriever, and with it the member.
    if (CompletionCallback callback = _completionCallback) {
        callback(this);
    }
}

void UrlRetriever::cancel() {
    // This is cleared first, so every isRunningInTime() check of the fetch fails from now on.
    _running = false;
    // Wakes any wait of the fetch; the fetch's thread closes the socket.
    std::lock_guard<std::mutex> guard(_socketLock);
    // shutdown is used rather than close, so the descriptor stays the fetch thread's to close and
    // its number cannot be reused while a call there still holds it.
    if (_socket >= 0) {
        ::shutdown(_socket, SHUT_RDWR);
    }
}

void UrlRetriever::stop() {
    cancel();
    // exchange lets only one stop() wait, and a stop() after a collected or never-started fetch
    // returns at once.
    if (_awaitingCompletion.exchange(false)) {
        _completion.wait();
    }
    // Joins the worker, or detaches it when stop() runs on the worker itself.
    collectWorker();
    closeSocket();
}

void UrlRetriever::collectWorker() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> guard(_workerLock);
        if (!_worker.joinable()) {
            return;
        }
        // Joining itself would throw, so a worker stopped from its own callback is detached and
        // runs to its end.
        if (_worker.get_id() == std::this_thread::get_id()) {
            _worker.detach();  // stopped from its own completion callback
            return;
        }
        // The thread is moved out so the join runs without the lock, and a second caller finds
        // nothing joinable.
        worker = std::move(_worker);
    }
    worker.join();
}
