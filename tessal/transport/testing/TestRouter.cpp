/*
 * Runs a router on loopback for transport tests, with TLS and WebSocket listeners served by an
 * accept thread that starts one thread per connection, plus a QUIC thread, a UDP thread and a tap
 * thread. start() builds eventfds and the listeners, and stop() reverses this in a fixed order:
 * acceptor, TCP connection threads, QUIC, UDP, tap, then closeAll(). Test code queues bytes per
 * connection through enqueue() and wakes the owning thread. Connection threads write those bytes
 * in coalesced chunks through Connection::flushOutbound. Observations and connection records live
 * under _lock, and each change bumps _generation so waitFor() wakes and re-evaluates its
 * condition.
 */
#include "tessal/transport/testing/TestRouter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/base/Logging.h"
#include "tessal/transport/testing/TestRouterConnection.h"

namespace TestSupport {

namespace {

const char* const kTestRouterTag = "TestRouter";

}  // namespace

// ---- Helpers shared by the units ----------------------------------------------

namespace RouterInternal {

// Binds an IPv4 and an IPv6 loopback socket on one port and returns that port, or 0 on failure.
// With fixedPort 0 the kernel picks the IPv4 port. If that port is already taken on ::1, both
// sockets are dropped and the pair is tried again, up to 50 times. With a fixed port there is a
// single attempt.
int bindLoopbackPair(int type, int sockets[2], int fixedPort) {
    sockets[0] = sockets[1] = -1;
    for (int attempt = 0; attempt < (fixedPort != 0 ? 1 : 50); ++attempt) {
        int v4 = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (v4 < 0) {
            return 0;
        }
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a4.sin_port = htons(static_cast<uint16_t>(fixedPort));
        socklen_t length = sizeof(a4);
        // A TCP listener always: the connections of an earlier router on
        // the port (their TIME_WAIT inherits the flag) must not keep a
        // router restarted there from binding it.
        const bool reuse = fixedPort != 0 || type == SOCK_STREAM;
        if (reuse) {
            const int one = 1;
            ::setsockopt(v4, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        }
        if (::bind(v4, reinterpret_cast<sockaddr*>(&a4), sizeof(a4)) != 0 ||
            ::getsockname(v4, reinterpret_cast<sockaddr*>(&a4), &length) != 0) {
            ::close(v4);
            return 0;
        }
        // getsockname filled a4 with the port the kernel chose, which the IPv6 socket must bind
        // too.
        const int port = ntohs(a4.sin_port);
        int v6 = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
        // No IPv6 socket can be made, so the IPv4 socket alone is handed back and sockets[1] stays
        // -1.
        if (v6 < 0) {
            sockets[0] = v4;
            return port;
        }
        // V6ONLY keeps the IPv6 socket off IPv4 traffic, so it does not collide with the IPv4
        // socket on the same port.
        int one = 1;
        ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        if (reuse) {
            ::setsockopt(v6, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        }
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        a6.sin6_port = htons(static_cast<uint16_t>(port));
        if (::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof(a6)) == 0) {
            sockets[0] = v4;
            sockets[1] = v6;
            return port;
        }
        const int error = errno;
        ::close(v6);
        if (error != EADDRINUSE || fixedPort != 0) {
            // No IPv6 loopback on this host: IPv4 alone.
            sockets[0] = v4;
            return port;
        }
        ::close(v4);
    }
    return 0;
}

// Only the default disposition is replaced. A SIGPIPE handler the process already installed is
// left in place, and writes to a closed peer then fail with EPIPE instead of ending the process.
void ignoreBrokenPipes() {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        ::signal(SIGPIPE, SIG_IGN);
    }
}

// Set on the QUIC thread to the router it serves. enqueue() uses it to skip waking a thread that
// will flush its own queue.
thread_local const TestRouter* quicThreadOf = nullptr;

// Empties this thread's OpenSSL error queue and joins the messages with "; ". The result is empty
// when nothing was queued.
std::string drainSslErrors() {
    std::string text;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof(buffer));
        text += (text.empty() ? "" : "; ") + std::string(buffer);
    }
    return text;
}

namespace {

// Returning 1 lets the handshake go on whatever the client's chain is, so a presented certificate
// is only recorded, not judged.
int acceptAnyClientCertificate(int, X509_STORE_CTX*) {
    return 1;
}

}  // namespace

// CLIENT_ONCE asks for the certificate on the first handshake only. With `required`, a client that
// sends none fails the handshake.
void requestClientCertificate(SSL_CTX* context, bool required) {
    SSL_CTX_set_verify(context,
                       SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE | (required ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                       acceptAnyClientCertificate);
}

std::string peerCertificatePem(SSL* ssl) {
    // The get1 form adds a reference, which the X509_free below releases. No certificate gives an
    // empty string.
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (peer == nullptr) {
        return std::string();
    }
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, peer);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(bio);
    X509_free(peer);
    return pem;
}

// The new socket is non-blocking and close-on-exec. TCP_NODELAY sends small messages at once
// instead of holding them back for coalescing. A failed accept returns the negative result
// unchanged.
int acceptTcp(int listener) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    return fd;
}

// Returns true as soon as condition() holds, and false once timeoutMs has passed. The generation
// is read before the condition is checked, and the wait ends when it differs. This way a change
// made between the check and the wait is not missed. The wait is also capped at 50 ms, so
// conditions that do not bump the generation are still polled.
bool waitForCondition(std::mutex& lock, std::condition_variable& signal, const uint64_t& generation,
                      const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> guard(lock);
            seen = generation;
        }
        if (condition()) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        std::unique_lock<std::mutex> held(lock);
        signal.wait_until(held, std::min(deadline, now + std::chrono::milliseconds(50)),
                          [&] { return generation != seen; });
    }
}

bool useCertificate(SSL_CTX* context, const std::string& certificatePem, const std::string& keyPem) {
    BIO* certificateBio = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
    BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    X509* certificate = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    // The short-circuit stops at the first failure. check_private_key rejects a key that does not
    // belong to the certificate.
    const bool ok = certificate != nullptr && key != nullptr && SSL_CTX_use_certificate(context, certificate) == 1 &&
                    SSL_CTX_use_PrivateKey(context, key) == 1 && SSL_CTX_check_private_key(context) == 1;
    // The context holds its own references to what it accepted, so these local ones are released
    // on every path. Freeing null is a no-op.
    X509_free(certificate);
    EVP_PKEY_free(key);
    BIO_free(certificateBio);
    BIO_free(keyBio);
    return ok;
}

}  // namespace RouterInternal

const char* TestRouter::serverName(Server_t server) {
    switch (server) {
        case svTls:
            return "tls";
        case svWebSocket:
            return "wss";
        case svQuic:
            return "quic";
        case svUdp:
            return "udp";
    }
    return "?";
}

// Without a PKI in the options, the process-wide shared set is used. It outlives any router.
TestRouter::TestRouter(const Options& options)
    : _options(options),
      _pki(options.pki != nullptr ? options.pki : &TestPki::shared()),
      _streamMode(options.streamMode) {}

TestRouter::TestRouter() : TestRouter(Options()) {}

TestRouter::~TestRouter() {
    stop();
}

// ---- Start and stop -----------------------------------------------------------

bool TestRouter::start() {
    // A running router is left as it is and counts as started.
    if (_running.load()) {
        return true;
    }
    if (!_pki->valid()) {
        TESSAL_LOGE(kTestRouterTag, "no test certificates");
        return false;
    }
    RouterInternal::ignoreBrokenPipes();
    _running = true;
    // One eventfd each for the accept, QUIC and UDP threads. Writing to one makes that thread's
    // poll return so it can see _running or new work.
    _acceptWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    _quicWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    _udpWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool ok = _acceptWake >= 0 && _quicWake >= 0 && _udpWake >= 0;
    // Each server is started only when its option is set. TLS and WebSocket share the TCP start.
    ok = ok && (!(_options.tls || _options.webSocket) || startTcp());
    ok = ok && (!_options.quic || startQuic());
    ok = ok && (!_options.udp || startUdp());
    if (!ok) {
        // Drained whatever the level, so that no later call reads them.
        const std::string why = RouterInternal::drainSslErrors();
        TESSAL_LOGE(kTestRouterTag, "cannot start: %s", why.c_str());
        // stop() closes whatever the partial start opened, so a failed start leaves no socket,
        // context or thread behind.
        stop();
        return false;
    }
    TESSAL_LOGD(kTestRouterTag, "{%p} started: tls %d, wss %d, quic %d, udp %d", static_cast<void*>(this),
                _ports[svTls], _ports[svWebSocket], _ports[svQuic], _ports[svUdp]);
    return true;
}

void TestRouter::stop() {
    // Exchange makes a second stop() see false and skip the log line, while the rest still runs
    // harmlessly.
    const bool wasRunning = _running.exchange(false);
    wake(_acceptWake);
    wake(_quicWake);
    wake(_udpWake);
    if (_acceptThread.joinable()) {
        _acceptThread.join();
    }
    // With the acceptor gone no connection thread starts any more.
    std::vector<ConnectionPtr> tcp;
    {
        std::lock_guard<std::mutex> guard(_lock);
        for (const auto& [id, c] : _live) {
            if (c->server == svTls || c->server == svWebSocket) {
                tcp.push_back(c);
            }
        }
        // Ended connections whose threads the acceptor has not joined yet are joined here too.
        tcp.insert(tcp.end(), _finished.begin(), _finished.end());
        _finished.clear();
    }
    for (const auto& c : tcp) {
        wake(c->wakeFd);
    }
    for (const auto& c : tcp) {
        if (c->thread.joinable()) {
            c->thread.join();
        }
    }
    if (_quicThread.joinable()) {
        _quicThread.join();
    }
    if (_udpThread.joinable()) {
        _udpThread.join();
    }
    // No thread hands the tap anything more: it sends what waits and ends.
    if (_tapThread.joinable()) {
        {
            std::lock_guard<std::mutex> guard(_tapLock);
            _tapStopping = true;
        }
        _tapReady.notify_one();
        _tapThread.join();
    }
    closeAll();
    if (wasRunning) {
        TESSAL_LOGD(kTestRouterTag, "{%p} stopped", static_cast<void*>(this));
    }
    // Waiters in waitFor() re-evaluate their conditions and can see every connection closed.
    changed();
}

// Resets every socket, listener, context, port and eventfd to its unset value. A later start()
// therefore begins clean.
void TestRouter::closeAll() {
    auto closeFd = [](int& fd) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    };
    for (auto& pair : _tcpSockets) {
        closeFd(pair[0]);
        closeFd(pair[1]);
    }
    for (int i = 0; i < 2; ++i) {
        if (_quicListeners[i] != nullptr) {
            SSL_free(_quicListeners[i]);
            _quicListeners[i] = nullptr;
        }
        closeFd(_quicSockets[i]);
        closeFd(_udpSockets[i]);
        closeFd(_udpOtherSockets[i]);
        closeFd(_silentSockets[i]);
    }
    for (int& fd : _injectSockets) {
        closeFd(fd);
    }
    _injectSockets.clear();
    _injectPorts.clear();
    closeFd(_tapSocket);
    closeFd(_acceptWake);
    closeFd(_quicWake);
    closeFd(_udpWake);
    if (_tlsContext != nullptr) {
        SSL_CTX_free(_tlsContext);
        _tlsContext = nullptr;
    }
    if (_quicContext != nullptr) {
        SSL_CTX_free(_quicContext);
        _quicContext = nullptr;
    }
    for (int& p : _ports) {
        p = 0;
    }
    _silentPort = 0;
    std::lock_guard<std::mutex> guard(_lock);
    // Connection records are kept and only marked closed, so connections() and connectionsOpened()
    // still report earlier connections after a stop.
    for (auto& [id, info] : _infos) {
        info.open = false;
    }
    _live.clear();
    _finished.clear();
    _sessions.clear();
}

bool TestRouter::useServerCertificate(SSL_CTX* context) const {
    // A certificate given in the options takes precedence over the PKI's variant chosen by
    // _options.certificate.
    if (!_options.certificatePem.empty()) {
        return RouterInternal::useCertificate(context, _options.certificatePem, _options.keyPem);
    }
    const TestPki::Credential& server = _pki->server(_options.certificate);
    return RouterInternal::useCertificate(context, server.certificatePem, server.keyPem);
}

void TestRouter::wake(int eventFd) const {
    if (eventFd >= 0) {
        // Adds 1 to the eventfd counter, which makes it readable. The result is ignored: a failed
        // write only means the counter cannot grow further, and it is already readable.
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(eventFd, &one, sizeof(one));
    }
}

int TestRouter::port(Server_t server) const {
    // Out-of-range values and servers that are not running give 0.
    return (server >= svTls && server <= svUdp) ? _ports[server] : 0;
}

int TestRouter::injectPort(size_t index) const {
    return index < _injectPorts.size() ? _injectPorts[index] : 0;
}

std::string TestRouter::url(Server_t server) const {
    // The host is always localhost, the DNS name the test server certificates carry.
    const std::string hostPort = std::string("localhost:") + std::to_string(port(server));
    switch (server) {
        case svTls:
            return "tcp://" + hostPort;
        case svWebSocket:
            return "wss://" + hostPort + "/";
        case svQuic:
            return "quic://" + hostPort;
        case svUdp:
            return "udp://" + hostPort;
    }
    return std::string();
}

// ---- Connections ----------------------------------------------------------------

TestRouter::ConnectionPtr TestRouter::addConnection(Server_t server, int family) {
    // No lock is taken here, though _infos, _live and _generation are changed. The connection gets
    // a copy of the faults as they stand now, so later setFaults() calls do not change it.
    auto c = std::make_shared<Connection>(_nextConnectionId++, server, family);
    c->faults = _faults;
    ConnectionInfo info;
    info.id = c->id;
    info.server = server;
    info.family = family;
    _infos[c->id] = info;
    _live[c->id] = c;
    ++_generation;
    return c;
}

// Marking the connection ended under its queue lock makes any later enqueue() refuse it. Queued
// bytes are dropped.
void TestRouter::connectionEnded(const ConnectionPtr& connection) {
    {
        std::lock_guard<std::mutex> queueGuard(connection->queueLock);
        connection->ended = true;
        connection->outbound.clear();
    }
    {
        std::lock_guard<std::mutex> guard(_lock);
        _live.erase(connection->id);
        // Its UDP session goes with it: datagrams are matched against the
        // sessions of open connections only.
        if (connection->session) {
            _sessions.erase(std::remove(_sessions.begin(), _sessions.end(), connection->session), _sessions.end());
        }
        _infos[connection->id].open = false;
        _infos[connection->id].udpStreamingOn = false;
        if (connection->server == svTls || connection->server == svWebSocket) {
            // TCP threads cannot join themselves, so the connection is parked here for the
            // acceptor, woken below, or for stop() to join.
            _finished.push_back(connection);  // its thread is joined by the acceptor or stop()
        }
        ++_generation;
    }
    _changedSignal.notify_all();
    wake(_acceptWake);
}

TestRouter::ConnectionPtr TestRouter::find(uint64_t id) const {
    std::lock_guard<std::mutex> guard(_lock);
    auto it = _live.find(id);
    return it != _live.end() ? it->second : nullptr;
}

// Only WebSocket connections wrap messages in a frame. TLS and QUIC carry the message bytes
// unchanged.
std::string TestRouter::encodeMessage(const Connection& connection, const std::string& message) const {
    if (connection.server != svWebSocket) {
        return message;
    }
    RouterWire::Frame frame;
    frame.payload = RouterWire::inverted(message);
    {
        // The framing faults apply as they are when the message goes.
        std::lock_guard<std::mutex> guard(_lock);
        frame.masked = _faults.maskFrames;
        frame.lengthForm = _faults.lengthForm;
    }
    return RouterWire::buildFrame(frame);
}

// Returns false only on a fatal SSL error. wantWrite reports that the socket is full, and closing
// reflects closeRequested at the last swap. A nonzero dueInNs tells the caller how long to wait
// before calling again.
bool TestRouter::Connection::flushOutbound(SSL* target, bool& wantWrite, bool& closing, uint64_t& dueInNs) {
    wantWrite = false;
    dueInNs = 0;
    for (;;) {
        if (writeOffset == writing.size()) {
            std::lock_guard<std::mutex> guard(queueLock);
            closing = closeRequested;
            if (!outbound.empty() && !closing && outbound.size() < kCoalesceBytes) {
                const uint64_t now = RouterInternal::steadyNs();
                if (now < lastWriteNs + kMinWriteIntervalNs) {
                    dueInNs = lastWriteNs + kMinWriteIntervalNs - now;
                    return true;
                }
            }
            // Everything queued, taken at once; the emptied buffer keeps its
            // room for what senders queue next.
            writing.clear();
            writeOffset = 0;
            // The swap hands the queue to this thread in one step under the lock, and gives
            // senders the emptied buffer.
            writing.swap(outbound);
            if (writing.empty()) {
                return true;
            }
        }
        // What is queued goes in writes (one TLS record, one QUIC write) of
        // up to kCoalesceBytes, as a busy router sends it.
        const size_t length = std::min(writing.size() - writeOffset, kCoalesceBytes);
        size_t written = 0;
        ERR_clear_error();
        if (SSL_write_ex(target, writing.data() + writeOffset, length, &written) != 1) {
            const int error = SSL_get_error(target, 0);
            wantWrite = error == SSL_ERROR_WANT_WRITE;
            // WANT_READ or WANT_WRITE means "try later". writeOffset stays put, so the same bytes
            // are offered again.
            return error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ;
        }
        writeOffset += written;
        lastWriteNs = RouterInternal::steadyNs();
    }
}

bool TestRouter::enqueue(const ConnectionPtr& connection, std::string bytes) {
    if (!connection) {
        return false;
    }
    // Returns false for a missing, ended or closing connection, or when the bytes would push the
    // queue past kMaxOutboundBytes. A refused message is dropped whole, never in part.
    bool wakeNeeded = true;
    {
        std::lock_guard<std::mutex> guard(connection->queueLock);
        if (connection->ended || connection->closeRequested) {
            return false;
        }
        // A connection's thread empties the queue before it waits, or waits
        // no longer than until the queue's turn to be written comes, so only
        // the first message into an empty queue needs to wake it.
        if (connection->outbound.size() + bytes.size() > Connection::kMaxOutboundBytes) {
            return false;
        }
        wakeNeeded = connection->outbound.empty();
        connection->outbound.append(bytes);
    }
    // The QUIC thread writes what it queued itself before it waits again.
    if (wakeNeeded && (connection->server != svQuic || RouterInternal::quicThreadOf != this)) {
        // QUIC connections share the QUIC thread's eventfd, while TCP connections each have their
        // own.
        wake(connection->server == svQuic ? _quicWake : connection->wakeFd);
    }
    return true;
}

// ---- Scripts ----------------------------------------------------------------------

void TestRouter::setFaults(const Faults& faults) {
    std::lock_guard<std::mutex> guard(_lock);
    _faults = faults;
}

TestRouter::Faults TestRouter::faults() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _faults;
}

void TestRouter::setHandler(uint16_t type, Handler handler) {
    std::lock_guard<std::mutex> guard(_lock);
    if (handler) {
        _handlers[type] = std::move(handler);
    } else {
        _handlers.erase(type);
    }
}

void TestRouter::setStreamMode(StreamMode_t mode) {
    std::lock_guard<std::mutex> guard(_lock);
    _streamMode = mode;
}

// ---- Actions ------------------------------------------------------------------------

bool TestRouter::send(uint64_t connection, uint16_t type, uint32_t transactionId, const nlohmann::json& payload) {
    ConnectionPtr c = find(connection);
    // Each send is refused when the id names no live connection, since find() then gives null.
    return c && enqueue(c, encodeMessage(*c, RouterWire::jsonMessage(type, transactionId, payload)));
}

bool TestRouter::sendStream(uint64_t connection, uint16_t serverToken, const std::string& bytes, bool allowUdp) {
    return sendStreamTo(find(connection), serverToken, bytes, allowUdp);
}

bool TestRouter::sendMessage(uint64_t connection, const RouterWire::Header& header, const std::string& payload) {
    ConnectionPtr c = find(connection);
    return c && enqueue(c, encodeMessage(*c, RouterWire::message(header.type, header.transactionId, payload, true,
                                                                 header.version, header.length)));
}

bool TestRouter::sendRaw(uint64_t connection, const std::string& bytes) {
    return enqueue(find(connection), bytes);
}

bool TestRouter::sendFrame(uint64_t connection, const RouterWire::Frame& frame) {
    ConnectionPtr c = find(connection);
    // Raw frames are only sent on WebSocket connections. Any other server refuses them.
    return c && c->server == svWebSocket && enqueue(c, RouterWire::buildFrame(frame));
}

bool TestRouter::requestPeerAuth(uint64_t connection, const std::string& material) {
    ConnectionPtr c = find(connection);
    if (!c) {
        return false;
    }
    // Router-initiated transaction ids come from their own counter under _lock. The material is
    // kept on the connection with the same lock.
    uint32_t transactionId;
    {
        std::lock_guard<std::mutex> guard(_lock);
        c->lastMaterial = material;
        transactionId = _nextRouterTransaction++;
    }
    return enqueue(c, encodeMessage(*c, RouterWire::jsonMessage(RouterWire::tPeerAuthRequest, transactionId,
                                                                {{"material", material}})));
}

bool TestRouter::sendMediaStreamingInfo(uint64_t connection, const std::function<void(nlohmann::json&)>& edit) {
    ConnectionPtr c = find(connection);
    // Without a running UDP server there is no port to announce, and nothing is sent.
    if (!c || _ports[svUdp] == 0) {
        return false;
    }
    std::shared_ptr<Session> s = sessionFor(c);
    // The address matches the family the connection arrived on. `edit` may change any field after
    // this, before the message is queued.
    nlohmann::json info = {{"address", c->family == AF_INET6 ? "::1" : "127.0.0.1"},
                           {"bytesInIvField", s->ivTableBytes},
                           {"cryptoType", s->cryptoType},
                           {"keepaliveIntervalSecs", _options.udpKeepaliveSecs},
                           {"lastCtr", s->announcedCounter},
                           {"port", _ports[svUdp]},
                           {"sessionId", s->id},
                           {"streamingPwd", s->password}};
    if (edit) {
        edit(info);
    }
    {
        std::lock_guard<std::mutex> guard(_lock);
        // The announced session id is recorded even if enqueue() below refuses the message.
        _infos[c->id].udpSession = s->id;
        ++_generation;
    }
    changed();
    return enqueue(c, encodeMessage(*c, RouterWire::jsonMessage(RouterWire::tServerMediaStreamingInfo, 0, info)));
}

bool TestRouter::sendEnableUdpStreaming(uint64_t connection) {
    return switchUdpStreaming(connection, true);
}

bool TestRouter::sendDisableUdpStreaming(uint64_t connection) {
    return switchUdpStreaming(connection, false);
}

bool TestRouter::switchUdpStreaming(uint64_t connection, bool on) {
    ConnectionPtr c = find(connection);
    if (!c) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(_lock);
        _infos[c->id].udpStreamingOn = on;
    }
    changed();
    const uint16_t type = on ? RouterWire::tEnableUdpStreaming : RouterWire::tDisableUdpStreaming;
    return enqueue(c, encodeMessage(*c, RouterWire::message(type, 0, std::string())));
}

bool TestRouter::sendStreamByUdp(uint64_t connection, uint16_t serverToken, const std::string& bytes,
                                 UdpFault_t fault) {
    ConnectionPtr c = find(connection);
    std::shared_ptr<Session> s;
    if (c) {
        std::lock_guard<std::mutex> guard(_lock);
        s = c->session;
    }
    // Sending needs a session already bound to the connection. Without one nothing is sent and
    // false is returned.
    return s && sendDatagram(*s, RouterWire::soData, RouterWire::streamMessage(serverToken, bytes), fault);
}

size_t TestRouter::injectStream(const std::string& streamId, const std::string& bytes) {
    // Targets are gathered under _lock and sent after it is released, because sendStreamTo() takes
    // _lock itself.
    std::vector<std::pair<ConnectionPtr, uint16_t>> targets;
    {
        std::lock_guard<std::mutex> guard(_lock);
        for (const auto& [id, c] : _live) {
            for (const auto& r : _infos[id].streams) {
                if (r.streamId == streamId) {
                    targets.emplace_back(c, r.serverToken);
                }
            }
        }
    }
    size_t sent = 0;
    for (const auto& [c, token] : targets) {
        // The result counts deliveries, not connections: a connection that registered the stream
        // id twice is sent to twice.
        sent += sendStreamTo(c, token, bytes, true) ? 1 : 0;
    }
    return sent;
}

bool TestRouter::close(uint64_t connection) {
    ConnectionPtr c = find(connection);
    if (!c) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(c->queueLock);
        // The connection's thread does the closing. From here on enqueue() refuses new bytes for
        // it.
        c->closeRequested = true;
    }
    wake(c->server == svQuic ? _quicWake : c->wakeFd);
    return true;
}

bool TestRouter::sendStreamTo(const ConnectionPtr& connection, uint16_t token, const std::string& bytes,
                              bool allowUdp) {
    if (!connection) {
        return false;
    }
    std::shared_ptr<Session> s;
    {
        std::lock_guard<std::mutex> guard(_lock);
        // UDP is used only when the caller allows it and streaming was switched on for this
        // connection. Otherwise, or when the datagram cannot be sent, the bytes go on the
        // connection's own stream.
        if (allowUdp && _infos[connection->id].udpStreamingOn) {
            s = connection->session;
        }
    }
    if (s && sendDatagram(*s, RouterWire::soData, RouterWire::streamMessage(token, bytes), ufNone)) {
        return true;
    }
    return enqueue(connection, encodeMessage(*connection, RouterWire::streamMessage(token, bytes)));
}

// ---- Observation -------------------------------------------------------------------

std::vector<TestRouter::Received> TestRouter::messages() const {
    std::lock_guard<std::mutex> guard(_lock);
    return std::vector<Received>(_messages.begin(), _messages.end());
}

std::vector<TestRouter::Received> TestRouter::messages(uint16_t type) const {
    std::lock_guard<std::mutex> guard(_lock);
    std::vector<Received> out;
    for (const auto& m : _messages) {
        if (m.header.type == type) {
            out.push_back(m);
        }
    }
    return out;
}

std::vector<TestRouter::ConnectionInfo> TestRouter::connections() const {
    std::lock_guard<std::mutex> guard(_lock);
    std::vector<ConnectionInfo> out;
    for (const auto& [id, info] : _infos) {
        out.push_back(info);
    }
    return out;
}

std::optional<TestRouter::ConnectionInfo> TestRouter::connection(uint64_t id) const {
    std::lock_guard<std::mutex> guard(_lock);
    auto it = _infos.find(id);
    return it != _infos.end() ? std::optional<ConnectionInfo>(it->second) : std::nullopt;
}

std::optional<TestRouter::ConnectionInfo> TestRouter::lastConnection(Server_t server) const {
    std::lock_guard<std::mutex> guard(_lock);
    // Ids grow with each connection and the map is walked from the highest key, so the first match
    // is the most recent connection of that server.
    for (auto it = _infos.rbegin(); it != _infos.rend(); ++it) {
        if (it->second.server == server) {
            return it->second;
        }
    }
    return std::nullopt;
}

// Records are never removed, so this counts every connection since construction, closed ones
// included.
size_t TestRouter::connectionsOpened(Server_t server) const {
    std::lock_guard<std::mutex> guard(_lock);
    size_t n = 0;
    for (const auto& [id, info] : _infos) {
        n += info.server == server ? 1 : 0;
    }
    return n;
}

size_t TestRouter::connectionsOpen(Server_t server) const {
    std::lock_guard<std::mutex> guard(_lock);
    size_t n = 0;
    for (const auto& [id, info] : _infos) {
        n += (info.server == server && info.open) ? 1 : 0;
    }
    return n;
}

std::vector<TestRouter::FrameSeen> TestRouter::frames() const {
    std::lock_guard<std::mutex> guard(_lock);
    return std::vector<FrameSeen>(_frames.begin(), _frames.end());
}

std::vector<TestRouter::DatagramSeen> TestRouter::datagrams() const {
    std::lock_guard<std::mutex> guard(_lock);
    return std::vector<DatagramSeen>(_datagrams.begin(), _datagrams.end());
}

std::vector<TestRouter::PeerAuthSeen> TestRouter::peerAuths() const {
    std::lock_guard<std::mutex> guard(_lock);
    return std::vector<PeerAuthSeen>(_peerAuths.begin(), _peerAuths.end());
}

std::vector<std::string> TestRouter::errors() const {
    std::lock_guard<std::mutex> guard(_lock);
    return std::vector<std::string>(_errors.begin(), _errors.end());
}

std::optional<TestRouter::StreamRegistration> TestRouter::stream(uint64_t connection,
                                                                 const std::string& streamId) const {
    std::lock_guard<std::mutex> guard(_lock);
    auto it = _infos.find(connection);
    if (it != _infos.end()) {
        for (const auto& r : it->second.streams) {
            if (r.streamId == streamId) {
                return r;
            }
        }
    }
    return std::nullopt;
}

// Connection records and stream registrations are kept. Only received traffic and errors are
// cleared.
void TestRouter::clearObservations() {
    std::lock_guard<std::mutex> guard(_lock);
    _messages.clear();
    _frames.clear();
    _datagrams.clear();
    _peerAuths.clear();
    _errors.clear();
}

bool TestRouter::waitFor(const std::function<bool()>& condition, int timeoutMs) const {
    return RouterInternal::waitForCondition(_lock, _changedSignal, _generation, condition, timeoutMs);
}

// Bumping the generation under the lock before notifying lets waitForCondition tell a real change
// from a spurious wakeup.
void TestRouter::changed() {
    {
        std::lock_guard<std::mutex> guard(_lock);
        ++_generation;
    }
    _changedSignal.notify_all();
}

void TestRouter::recordError(uint64_t connection, const std::string& text) {
    TESSAL_LOGW(kTestRouterTag, "{%p} [%llu] %s", static_cast<void*>(this), static_cast<unsigned long long>(connection),
                text.c_str());
    {
        std::lock_guard<std::mutex> guard(_lock);
        // The error is stored under _lock, and waiters are notified after the lock is released.
        keep(_errors, "[" + std::to_string(connection) + "] " + text);
    }
    _changedSignal.notify_all();
}

}  // namespace TestSupport
