#pragma once

#include <openssl/types.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/TessalSemaphore.h"
#include "common/crypto/CryptoCertificates.h"
#include "config/EnginePolicySecurity.h"

// A small HTTP/1.1 client: one request per fetch, over TCP or TLS, with one
// time limit for the whole fetch (name resolution, connection, handshake,
// sending and reading). Discovery fetches gateway configurations with it
// (asynchronously), the daemon posts status reports with it (synchronously).
//
// Use: construct, set the fields, fetch, read the results, destroy; one fetch
// at a time. fetchSync runs on the caller's thread; fetchAsync runs on a worker
// thread of its own ("urlRetriever"), which retries the connection after
// pauses growing by 1500 ms (at most 30000) until the time limit. Every fetch
// ends by signalling the completion event and calling the completion callback
// (on the thread that ran it); results may be read after fetchSync returned,
// inside the callback, or after stop returned.
//
// Threads: one owner drives the retriever; during an asynchronous fetch only
// the worker touches its members, except _running, which stop clears from any
// thread, and the socket, which stop shuts down under _socketLock to end a
// pending wait (the fetch's own thread closes it).
//
// With TLS and verifyPeers, the far end's certificates are checked by this
// class's own verification callback against the configured CA certificates
// (or the system's), and the leaf must name the host. Each response body is
// capped (16 MiB by default) and so is the response head (64 KiB).
//
// The far end chooses what fails (and discovery fetches from whoever
// announces a device): the line of each failure comes at most once a second
// for all retrievers together, with the count (LimitedLog).
class UrlRetriever {
public:
    enum FailureReason_t : int32_t {
        None = 0,
        SetupFailure = 1,         // TLS set-up or a refused request text (sync fetch)
        ConnectTimeout = 2,       // no address connected, and the fetch stopped or ran out of time
        ConnectFailure = 3,       // no address connected within the time limit
        TlsHandshakeTimeout = 4,
        TlsHandshakeFailure = 5,
        WriteTimeout = 6,
        WriteFailure = 7,
        ReadTimeout = 8,
        ReadFailure = 9,          // also the far end closing before the response was complete
        ParseFailure = 10,        // malformed head, head over 64 KiB, body over the limit
        InternalFailure = 11,     // the connection step of a sync fetch failed without a reason
    };

    // The parts of a URL as splitUrl finds them: each points into the split
    // text, or is null when absent; port 0 when absent or invalid.
    struct UrlParts {
        const char* scheme = nullptr;
        const char* userName = nullptr;
        const char* password = nullptr;
        const char* host = nullptr;
        const char* path = nullptr;  // without its leading '/'
        const char* query = nullptr;
        const char* fragment = nullptr;
        int port = 0;
    };

    using CompletionCallback = std::function<void(UrlRetriever*)>;

    static constexpr uint32_t kDefaultTimeoutMs = 5000;
    static constexpr uint32_t kDefaultMaxResponseBytes = 16 * 1024 * 1024;
    static constexpr int64_t kPauseStepMs = 1500;
    static constexpr int64_t kMaxPauseMs = 30000;
    static constexpr int64_t kSleepStepMs = 100;
    // Sent as the User-Agent of every request.
    static constexpr const char* kUserAgent = "TessalEngine/1.0.0";

    UrlRetriever();
    virtual ~UrlRetriever();

    UrlRetriever(const UrlRetriever&) = delete;
    UrlRetriever& operator=(const UrlRetriever&) = delete;

    // Host to resolve; also the TLS server name and the Host header.
    void setHost(const std::string& host) { _host = host; }
    void setPort(int port) { _port = port; }
    // A full URL, or the request target when host and port are both set.
    void setUrl(const std::string& url) { _url = url; }
    void setHttps(bool https) { _https = https; }
    void setTimeoutMs(uint32_t ms) { _timeoutMs = ms; }
    // Null or empty sets "GET".
    void setMethod(const char* method);
    void setBody(const std::string& body) { _body = body; }
    // One whole header line without its line end; an empty line is ignored.
    void addHeader(const std::string& line);
    void clearHeaders() { _headers.clear(); }
    // Client certificate and key: PEM texts or certificate references.
    void setCertificate(const std::string& certificate, const std::string& key);
    // Defaults when null. Only verifyPeers, allowSelfSignedCertificates and
    // caCertificates are applied.
    void setTls(const ConfigurationObjects::Tls* tls);
    void setCompletionCallback(CompletionCallback callback) { _completionCallback = std::move(callback); }
    void setContext(void* context) { _context = context; }
    void* getContext() const { return _context; }
    // A response whose Content-Length is above this is a parse failure.
    void setMaxResponseBytes(uint32_t bytes) { _maxResponseBytes = bytes; }

    const std::string& getHost() const { return _host; }
    int getPort() const { return _port; }
    const std::string& getUrl() const { return _url; }
    bool getHttps() const { return _https; }

    // Status of the response of the last fetch; 0 when none was parsed.
    uint32_t getHttpStatus() const { return _httpStatus; }
    size_t getResponseSize() const { return _response.size(); }
    const uint8_t* getResponseData() const { return _response.data(); }
    FailureReason_t getFailureReason() const { return _failureReason; }
    // "none", "setup_failure", ... ; "unknown" for any other value.
    static const char* failureReasonName(FailureReason_t reason);

    // Runs the whole fetch on the calling thread. False when the set-up, the
    // connection or the sending failed; otherwise true when the fetch was
    // still running and within its time limit when reading ended (also after
    // a read or parse failure: judge by the status, data and reason). Method,
    // body and extra header lines are reset afterwards.
    bool fetchSync();

    // Starts the fetch on the worker thread; false (and nothing started, no
    // completion, no callback) when the set-up or the request text failed.
    bool fetchAsync();

    // Cancels a fetch in progress and waits for its end; returns at once when
    // no fetch is waiting to be collected.
    void stop();
    // Any thread: ends a fetch in progress without waiting for it (the
    // running flag cleared, the socket shut down); the fetch returns on its
    // own thread soon after, failed. A fetch not yet running is not touched.
    void cancel();

    // Splits a URL in place (terminators are written into text): scheme "://"
    // [user ":" password "@"] host [":" port] ["/" path] ["?" query]
    // ["#" fragment], or "/" path for a relative one. 0, or -1 when it is no
    // URL of that form.
    static int splitUrl(UrlParts* parts, char* text);

    // Takes host, port, TLS and request target from the URL unless host and
    // port are both set. The first step of every fetch.
    void parseUrl();

private:
    struct SslContextFree {
        void operator()(SSL_CTX* context) const;
    };
    struct SslFree {
        void operator()(SSL* ssl) const;
    };

    static int cb_clientCertificateVerifier(int preverifyOk, X509_STORE_CTX* context);
    // Decides alone, whatever the TLS library's own verdict, on the
    // certificate under examination.
    bool certificateVerifier(X509_STORE_CTX* context, SSL* ssl);
    bool hostMatches(X509* certificate) const;

    bool requestTextIsClean() const;
    bool setupTls();
    void releaseTls();
    void loadCaCertificates();
    bool connect();
    bool connectTo(const struct sockaddr* address, size_t addressLength);
    bool openTlsSession();
    bool handshake();
    bool waitForHandshake();
    // One read or write: the bytes moved; 0 after a wait that ended in
    // readiness (or an interruption), to be tried again; -1 when the wait ran
    // out or the transfer failed, logged and recorded.
    ssize_t transferOnce(bool write, char* bytes, size_t count);
    bool sendRequest();
    bool readResponse();
    void workerThread();
    void startFetch();
    // Joins the fetch's thread; on that thread itself (a stop from its
    // completion callback) detaches it instead.
    void collectWorker();
    void runCompletionCallback();
    void endConnection();

    // True when the socket became ready for reading (or writing) within ms.
    bool waitForSocketReady(bool forWrite, uint32_t ms) const;
    bool isRunningInTime() const;
    // The time limit minus the time spent, 0 once it is reached.
    uint32_t timeLeftMs() const;
    void setSocket(int fd);
    void closeSocket();

    // Settings: written by the owner between fetches, read by the fetch.
    std::string _host;
    int _port = 0;
    std::string _url;
    bool _https = false;
    uint32_t _timeoutMs = kDefaultTimeoutMs;
    uint32_t _maxResponseBytes = kDefaultMaxResponseBytes;
    std::string _method = "GET";
    std::string _body;
    std::vector<std::string> _headers;
    std::string _clientCertificate;
    std::string _clientKey;
    ConfigurationObjects::Tls _tls;
    CompletionCallback _completionCallback;
    void* _context = nullptr;

    // Results and per-fetch state: the fetch's thread's until the completion
    // event.
    uint32_t _httpStatus = 0;
    std::vector<uint8_t> _response;
    FailureReason_t _failureReason = None;
    int64_t _startMs = 0;
    std::unique_ptr<SSL_CTX, SslContextFree> _sslContext;
    std::unique_ptr<SSL, SslFree> _ssl;
    Crypto::CertificateList _trustList;  // owned; read by the verification callback

    std::atomic<bool> _running{false};
    // The connected socket; the fetch's thread opens and closes it under the
    // lock and reads it freely, stop shuts it down under the lock.
    std::mutex _socketLock;
    int _socket = -1;

    // Set when a fetch has started whose completion event stop has not yet
    // consumed.
    std::atomic<bool> _awaitingCompletion{false};
    TessalSemaphore _completion;
    // The fetch's thread: started and collected by the owner, but its own
    // completion callback may stop the retriever (detaching it), so it is
    // guarded by _workerLock, which is never held while joining.
    std::mutex _workerLock;
    std::thread _worker;
};
