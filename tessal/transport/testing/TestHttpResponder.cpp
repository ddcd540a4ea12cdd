/*
 * Serves HTTP, or HTTPS when the options ask for TLS, on a loopback port for tests, and records
 * what clients send. start() binds the listening sockets and runs acceptLoop on a thread of its
 * own, which gives each accepted connection its own thread running serve(). serve() reads one
 * request, records it, takes the next queued response or else the default one, and writes it, with
 * the delays, cuts, chunking and silences that the response and the connection's faults ask for.
 * The requests, counters and connection list sit under _lock, and every change bumps _generation
 * and signals _changedSignal so that waitFor() can notice it. stop() wakes and joins every thread
 * before it closes the descriptors.
 */
#include "tessal/transport/testing/TestHttpResponder.h"

#include <netinet/in.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cstring>

#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/base/UtilsText.h"
#include "common/net/UtilsUrl.h"
#include "tessal/transport/testing/TestRouterConnection.h"

namespace TestSupport {

namespace {

const char* const kTestHttpResponderTag = "TestHttpResponder";
// The size is checked before each read, so a head can still grow one buffer (8192 bytes) past this
// before serve gives up.
constexpr size_t kMaxRequestHead = 65536;

// Header names compare without case, so a header given as "content-length" also stops responseText
// from adding its own.
bool equalsNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// A non-empty raw is sent as it is, and every other field is ignored. Otherwise the status line,
// the headers in order, an added Content-Length when contentLength is set and no header names it,
// a blank line and the body. For example, 200 "OK" with body "hi" gives "HTTP/1.1 200
// OK\r\nContent-Length: 2\r\n\r\nhi".
std::string responseText(const TestHttpResponder::Response& r) {
    if (!r.raw.empty()) {
        return r.raw;
    }
    std::string text = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : r.headers) {
        text += name + ": " + value + "\r\n";
        hasLength = hasLength || equalsNoCase(name, "Content-Length");
    }
    if (r.contentLength && !hasLength) {
        text += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    }
    return text + "\r\n" + r.body;
}

}  // namespace

TestHttpResponder::TestHttpResponder(const Options& options)
    : _options(options), _pki(options.pki != nullptr ? options.pki : &TestPki::shared()) {}

TestHttpResponder::TestHttpResponder() : TestHttpResponder(Options()) {}

TestHttpResponder::~TestHttpResponder() {
    stop();
}

bool TestHttpResponder::start() {
    // A second start on a running responder returns true without binding anything new.
    if (_running.load()) {
        return true;
    }
    RouterInternal::ignoreBrokenPipes();
    if (_options.tls) {
        _context = SSL_CTX_new(TLS_server_method());
        const TestPki::Credential& server = _pki->server(_options.certificate);
        if (_context == nullptr || !_pki->valid() ||
            !RouterInternal::useCertificate(_context, server.certificatePem, server.keyPem)) {
            // Drained whatever the level, so that no later call reads them.
            const std::string why = RouterInternal::drainSslErrors();
            TESSAL_LOGE(kTestHttpResponderTag, "cannot set up TLS: %s", why.c_str());
            // stop() frees the context made above and closes whatever is open, so a failed start
            // leaves nothing behind.
            stop();
            return false;
        }
        RouterInternal::requestClientCertificate(_context, false);
    }
    // acceptLoop reads _sockets[0] as IPv4 and [1] as IPv6. Either may be -1, which the listen
    // loop skips, and a port of 0 counts as failure.
    _port = RouterInternal::bindLoopbackPair(SOCK_STREAM, _sockets);
    // Written to by stop() and by each connection thread as it ends, to wake acceptLoop's poll.
    _acceptWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool ok = _port != 0 && _acceptWake >= 0;
    for (int fd : _sockets) {
        ok = ok && (fd < 0 || ::listen(fd, 64) == 0);
    }
    if (!ok) {
        stop();
        return false;
    }
    _running = true;
    _acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

// The order matters. The accept thread is stopped first so that no connection is added afterwards.
// Each serve thread takes _lock on its way out, so the connections are joined after the lock is
// dropped; joining while holding it would deadlock. A second call finds every descriptor at -1 and
// only clears _port and notifies waiters.
void TestHttpResponder::stop() {
    _running = false;
    if (_acceptWake >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(_acceptWake, &one, sizeof(one));
    }
    if (_acceptThread.joinable()) {
        _acceptThread.join();
    }
    std::vector<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> guard(_lock);
        // Each connection's eventfd is written while the list is taken, so a serve thread blocked
        // in I/O wakes up and sees _running false.
        connections.swap(_connections);
        for (const auto& c : connections) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(c->wakeFd, &one, sizeof(one));
        }
    }
    for (auto& c : connections) {
        if (c->thread.joinable()) {
            c->thread.join();
        }
        ::close(c->wakeFd);
    }
    for (int& fd : _sockets) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (_acceptWake >= 0) {
        ::close(_acceptWake);
        _acceptWake = -1;
    }
    if (_context != nullptr) {
        SSL_CTX_free(_context);
        _context = nullptr;
    }
    // After a stop, url() names port 0.
    _port = 0;
    changed();
}

std::string TestHttpResponder::url() const {
    return _options.tls ? "https://localhost:" + std::to_string(_port) + "/"
                        : "http://127.0.0.1:" + std::to_string(_port) + "/";
}

// This response is used only when the queue is empty.
void TestHttpResponder::setResponse(const Response& response) {
    std::lock_guard<std::mutex> guard(_lock);
    _response = response;
}

// Each queued response is served once, in order, to the next request on any connection.
void TestHttpResponder::queueResponse(const Response& response) {
    std::lock_guard<std::mutex> guard(_lock);
    _queued.push_back(response);
}

// Each connection copies the faults when it is accepted, so a change affects only connections
// accepted later.
void TestHttpResponder::setFaults(const Faults& faults) {
    std::lock_guard<std::mutex> guard(_lock);
    _faults = faults;
}

std::vector<TestHttpResponder::Request> TestHttpResponder::requests() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _requests;
}

size_t TestHttpResponder::connectionsOpened() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _opened;
}

size_t TestHttpResponder::connectionsOpen() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _open;
}

std::vector<std::string> TestHttpResponder::handshakeErrors() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _handshakeErrors;
}

// Every change in this file bumps _generation under _lock before notify_all, and that counter goes
// to waitForCondition along with the condition.
bool TestHttpResponder::waitFor(const std::function<bool()>& condition, int timeoutMs) const {
    return RouterInternal::waitForCondition(_lock, _changedSignal, _generation, condition, timeoutMs);
}

void TestHttpResponder::changed() {
    {
        std::lock_guard<std::mutex> guard(_lock);
        ++_generation;
    }
    _changedSignal.notify_all();
}

// fds[0] is the wake eventfd, and the bound sockets follow it. families[] is filled in step with
// fds, so families[i] belongs to fds[i], and index 0 has no family.
void TestHttpResponder::acceptLoop() {
    PlatformSetThreadName("httpAccept");
    while (_running.load()) {
        pollfd fds[3];
        int families[3];
        nfds_t n = 0;
        fds[n++] = {_acceptWake, POLLIN, 0};
        for (int f = 0; f < 2; ++f) {
            if (_sockets[f] >= 0) {
                families[n] = f == 0 ? AF_INET : AF_INET6;
                fds[n++] = {_sockets[f], POLLIN, 0};
            }
        }
        ::poll(fds, n, -1);
        // Emptying the counter on every pass keeps a past wake from making poll return again at
        // once.
        RouterInternal::drainEventFd(_acceptWake);
        // Joins the connections that ended.
        std::vector<std::unique_ptr<Connection>> ended;
        {
            std::lock_guard<std::mutex> guard(_lock);
            for (auto it = _connections.begin(); it != _connections.end();) {
                if ((*it)->ended.load()) {
                    ended.push_back(std::move(*it));
                    it = _connections.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // serve marks a connection ended only after its last use of _lock, so these joins, done
        // outside the lock, return promptly.
        for (auto& c : ended) {
            c->thread.join();
            ::close(c->wakeFd);
        }
        // Checked after reaping, so a stop never leads to a new accept.
        if (!_running.load()) {
            break;
        }
        for (nfds_t i = 1; i < n; ++i) {
            if ((fds[i].revents & POLLIN) == 0) {
                continue;
            }
            const int fd = RouterInternal::acceptTcp(fds[i].fd);
            if (fd < 0) {
                continue;
            }
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            c->family = families[i];
            c->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            // The Connection is owned by the vector after the move. The raw pointer stays valid
            // because the unique_ptr keeps the object in place.
            Connection* raw = c.get();
            {
                std::lock_guard<std::mutex> guard(_lock);
                c->id = _nextConnection++;
                c->faults = _faults;
                ++_opened;
                ++_open;
                ++_generation;
                _connections.push_back(std::move(c));
            }
            _changedSignal.notify_all();
            // The thread is stored after the entry is listed. stop() joins this loop before it
            // reads _connections, and reaping needs ended, which only the running thread sets, so
            // neither sees the thread unset.
            raw->thread = std::thread([this, raw] { serve(*raw); });
        }
    }
}

// Every return inside the lambda below leads to the same teardown at its end.
void TestHttpResponder::serve(Connection& c) {
    PlatformSetThreadName("httpConn");
    RouterInternal::TcpIo io(c.fd, c.wakeFd, _running);
    SSL* ssl = nullptr;
    Request request;
    request.connection = c.id;
    request.family = c.family;

    [&] {
        // The connection closes with no byte exchanged and no handshake.
        if (c.faults.closeAfterAccept) {
            return;
        }
        if (c.faults.silentAfterAccept) {
            io.holdSilent();
            return;
        }
        // _context is set only when the options ask for TLS.
        if (_context != nullptr) {
            if (c.faults.tlsDelayMs > 0 && !io.pause(c.faults.tlsDelayMs)) {
                return;
            }
            ssl = SSL_new(_context);
            SSL_set_fd(ssl, c.fd);
            SSL_set_accept_state(ssl);
            if (!io.drive(ssl, [&] { return SSL_accept(ssl); })) {
                const std::string why = RouterInternal::drainSslErrors();
                std::lock_guard<std::mutex> guard(_lock);
                // A failed handshake is recorded here, and no request is recorded for that
                // connection.
                _handshakeErrors.push_back(why.empty() ? "handshake not completed" : why);
                return;
            }
            if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
                request.sni = name;
            }
            request.clientCertificatePem = RouterInternal::peerCertificatePem(ssl);
        }

        // The request: head, then a body of its Content-Length.
        std::string received;
        char buffer[8192];
        size_t end;
        while ((end = received.find("\r\n\r\n")) == std::string::npos) {
            size_t got = 0;
            if (received.size() > kMaxRequestHead || !io.readSome(ssl, buffer, sizeof(buffer), got)) {
                return;
            }
            received.append(buffer, got);
        }
        // The head keeps its closing blank line. Any bytes read past it are the start of the body.
        request.head = received.substr(0, end + 4);
        const Utils::HttpRequest parsed(request.head);
        request.method = parsed.method;
        request.target = parsed.target;
        request.version = parsed.version;
        request.headers = parsed.headers;
        uint32_t length = 0;
        auto it = parsed.headers.find("content-length");
        // A missing or unparsable Content-Length counts as 0, so the body is only what arrived
        // with the head.
        if (it != parsed.headers.end() && !Utils::parseUint32(it->second.c_str(), &length)) {
            length = 0;
        }
        // Bytes beyond the length that came in the same reads stay in the body.
        request.body = received.substr(end + 4);
        while (request.body.size() < length) {
            size_t got = 0;
            if (!io.readSome(ssl, buffer, std::min(sizeof(buffer), length - request.body.size()), got)) {
                // If the peer closes or a read fails, the request is still recorded with the part
                // of the body it has.
                break;
            }
            request.body.append(buffer, got);
        }
        Response response;
        {
            std::lock_guard<std::mutex> guard(_lock);
            // The request is recorded before the response is chosen, so it also counts for
            // responses that stay silent or never finish.
            _requests.push_back(request);
            if (!_queued.empty()) {
                response = _queued.front();
                _queued.pop_front();
            } else {
                response = _response;
            }
            ++_generation;
        }
        _changedSignal.notify_all();

        if (response.silent) {
            io.holdSilent();
            return;
        }
        if (response.delayMs > 0 && !io.pause(response.delayMs)) {
            return;
        }
        std::string text = responseText(response);
        // For example, closeAfterBytes 10 sends only the first 10 bytes of the response and then
        // closes.
        if (text.size() > response.closeAfterBytes) {
            text.resize(response.closeAfterBytes);
        }
        // Each listed piece is written on its own, with chunkPauseMs before every piece but the
        // first. The rest goes in one last write. For example, a 100-byte response with chunks
        // {30, 30} is sent as 30, pause, 30, pause, 40.
        size_t at = 0;
        for (size_t piece : response.chunks) {
            if (at >= text.size()) {
                break;
            }
            if (at > 0 && !io.pause(response.chunkPauseMs)) {
                return;
            }
            const size_t n = std::min(piece, text.size() - at);
            if (!io.writeAll(ssl, text.substr(at, n))) {
                return;
            }
            at += n;
        }
        if (at < text.size()) {
            if ((at > 0 && !io.pause(response.chunkPauseMs)) || !io.writeAll(ssl, text.substr(at))) {
                return;
            }
        }
        // The response has been sent, and the connection stays open until stop.
        if (response.keepOpen) {
            io.holdSilent();
        }
    }();

    // Every path ends here: the TLS shutdown, the close, one fewer open connection, and then a
    // wake so that acceptLoop joins this thread.
    if (ssl != nullptr) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    ::close(c.fd);
    {
        std::lock_guard<std::mutex> guard(_lock);
        --_open;
        ++_generation;
    }
    _changedSignal.notify_all();
    // This is set after the last use of _lock. stop() closes _acceptWake only after joining this
    // thread, so the write below finds it still open.
    c.ended = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(_acceptWake, &one, sizeof(one));
}

}  // namespace TestSupport
