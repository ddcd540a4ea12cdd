#pragma once

// An HTTP/1.1 server for tests of the HTTP client: on 127.0.0.1 and ::1 with
// one ephemeral port, over plain TCP or TLS (certificates of a TestPki; a
// client certificate is asked for, any is taken, and recorded). Each
// connection carries one request: the responder reads its head (at most
// 64 KiB) and a body of its Content-Length, records it, answers with the
// scripted response and closes the connection unless the response says
// otherwise.
//
// The answer to each request is the first of the queued responses
// (queueResponse), else the default one (setResponse): status line, headers
// in the given order, a Content-Length unless switched off or given, the
// body; or raw bytes. Its text can be written in pieces ("chunks": write
// sizes, with a pause between writes), cut off after some bytes, held back,
// or never sent.
//
// Threads: one acceptor, one thread per connection. One lock guards the
// script and the records; stop() ends and joins every thread and closes every
// descriptor; the destructor stops. start() sets SIGPIPE to be ignored when it
// has its default action.

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tessal/transport/testing/TestPki.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace TestSupport {

class TestHttpResponder {
public:
    struct Options {
        bool tls = false;
        const TestPki* pki = nullptr;  // null: TestPki::shared()
        TestPki::Server_t certificate = TestPki::spGood;
    };

    struct Response {
        int status = 200;
        std::string reason = "OK";
        std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
        std::string body;
        bool contentLength = true;  // add "Content-Length" unless the headers have one
        std::string raw;            // when not empty: sent instead of all the above
        // Write sizes: the text goes in pieces of these sizes and the rest in
        // one last write; empty: one write.
        std::vector<size_t> chunks;
        int chunkPauseMs = 20;                                        // between two pieces
        int delayMs = 0;                                              // before the first byte
        size_t closeAfterBytes = std::numeric_limits<size_t>::max();  // close once this many were written
        bool silent = false;                                          // answer nothing, keep the connection open
        bool keepOpen = false;  // after answering, keep the connection open until the client closes it
    };

    // Faults on the connections accepted from now on.
    struct Faults {
        bool closeAfterAccept = false;
        bool silentAfterAccept = false;  // never read, never answer (TLS: no handshake)
        int tlsDelayMs = 0;
    };

    struct Request {
        uint64_t connection = 0;
        int family = AF_INET;
        std::string head;  // as received, up to and with its empty line
        std::string method;
        std::string target;
        std::string version;
        std::map<std::string, std::string> headers;  // lower-case names
        std::string body;
        std::string sni;
        std::string clientCertificatePem;
    };

    explicit TestHttpResponder(const Options& options);
    TestHttpResponder();
    ~TestHttpResponder();
    TestHttpResponder(const TestHttpResponder&) = delete;
    TestHttpResponder& operator=(const TestHttpResponder&) = delete;

    bool start();
    void stop();
    int port() const { return _port; }
    const TestPki& pki() const { return *_pki; }
    // "http://127.0.0.1:<port>/" or "https://localhost:<port>/".
    std::string url() const;

    void setResponse(const Response& response);
    void queueResponse(const Response& response);
    void setFaults(const Faults& faults);

    std::vector<Request> requests() const;
    size_t connectionsOpened() const;
    size_t connectionsOpen() const;
    std::vector<std::string> handshakeErrors() const;  // TLS handshakes that failed, with the library's text

    // Waits until the condition holds, re-tested whenever the responder
    // records something (and at least every 50 ms); false at the deadline.
    bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000) const;

private:
    struct Connection {
        uint64_t id = 0;
        int family = AF_INET;
        int fd = -1;
        int wakeFd = -1;
        Faults faults;
        std::thread thread;
        std::atomic<bool> ended{false};
    };

    void acceptLoop();
    void serve(Connection& connection);
    void changed();

    Options _options;
    const TestPki* _pki;
    std::atomic<bool> _running{false};
    SSL_CTX* _context = nullptr;
    int _sockets[2] = {-1, -1};
    int _port = 0;
    int _acceptWake = -1;
    std::thread _acceptThread;

    mutable std::mutex _lock;
    mutable std::condition_variable _changedSignal;
    uint64_t _generation = 0;  // everything below is guarded by _lock
    Response _response;
    std::deque<Response> _queued;
    Faults _faults;
    uint64_t _nextConnection = 1;
    std::vector<std::unique_ptr<Connection>> _connections;  // live until joined
    size_t _opened = 0;
    size_t _open = 0;
    std::vector<Request> _requests;
    std::vector<std::string> _handshakeErrors;
};

}  // namespace TestSupport
