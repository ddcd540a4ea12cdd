// The test router's TCP servers: TLS with bare messages and TLS with the
// WebSocket upgrade and frames. One thread per connection.

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>

#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/net/UtilsUrl.h"
#include "tessal/transport/testing/TestRouter.h"
#include "tessal/transport/testing/TestRouterConnection.h"

namespace TestSupport {

namespace {

// Runs the TLS side of the test router. startTcp builds one server TLS context and loopback
// listeners for the bare-message and WebSocket servers, then starts acceptLoop. acceptLoop polls
// those listeners and a wake eventfd, joins threads of connections that ended, and gives each
// accepted socket its own thread running tcpConnectionMain. That thread applies the connection's
// scripted faults, completes the handshake, records what was negotiated, reads the WebSocket
// upgrade where needed, and then repeats a round of parsing inbound bytes, flushing queued output
// and waiting. consumeBare and consumeFrames turn buffered bytes into delivered messages and keep
// any partial tail for the next round.
const char* const kTestRouterTcpTag = "TestRouter";
// Head size after which readUpgrade refuses. The size is tested before each read of up to 1024
// bytes, so a head whose terminator arrives in the read that crosses 8192 is still accepted.
constexpr size_t kMaxUpgradeHead = 8192;

// Strips spaces and tabs from both ends; input made only of those characters gives an empty
// string. Example: " 13\t" becomes "13", which is how the version header is compared.
std::string trimmed(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t");
    const size_t end = text.find_last_not_of(" \t");
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

}  // namespace

// Returns false when the context, the certificate or any wanted listener cannot be set up. The
// accept thread starts only after every wanted listener is listening. Partial writes and a moving
// write buffer are enabled so a non-blocking write may send part of the data and be retried later
// from another buffer address.
bool TestRouter::startTcp() {
    _tlsContext = SSL_CTX_new(TLS_server_method());
    if (_tlsContext == nullptr) {
        return false;
    }
    SSL_CTX_set_min_proto_version(_tlsContext, TLS1_2_VERSION);
    SSL_CTX_set_mode(_tlsContext, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!useServerCertificate(_tlsContext)) {
        return false;
    }
    // The options decide whether a client certificate is required; this one context serves every
    // TCP connection.
    RouterInternal::requestClientCertificate(_tlsContext, _options.requireClientCertificate);
    // Index 0 is the bare TLS server and index 1 the WebSocket server. The same index selects
    // _ports and _tcpSockets here and is cast to Server_t for accepted connections in acceptLoop.
    const bool wanted[2] = {_options.tls, _options.webSocket};
    for (int s = 0; s < 2; ++s) {
        if (!wanted[s]) {
            continue;
        }
        // A port of 0 means the pair could not be bound. A socket left at -1 in the pair is
        // skipped here and in acceptLoop.
        _ports[s] = RouterInternal::bindLoopbackPair(SOCK_STREAM, _tcpSockets[s], _options.fixedPorts[s]);
        if (_ports[s] == 0) {
            return false;
        }
        for (int fd : _tcpSockets[s]) {
            if (fd >= 0 && ::listen(fd, 64) != 0) {
                return false;
            }
        }
    }
    _acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

// Runs until _running is cleared. The poll has no timeout, so only a readable listener or a write
// to _acceptWake ends it. Threads parked in _finished are therefore joined only at the next such
// wake.
void TestRouter::acceptLoop() {
    PlatformSetThreadName("routerAccept");
    while (_running.load()) {
        // Slot 0 is the wake eventfd. Up to two servers times two families of listeners follow,
        // hence five slots. servers and families are filled in step with fds, so index i describes
        // fds[i].
        pollfd fds[5];
        Server_t servers[5];
        int families[5];
        nfds_t n = 0;
        fds[n++] = {_acceptWake, POLLIN, 0};
        for (int s = 0; s < 2; ++s) {
            for (int f = 0; f < 2; ++f) {
                if (_tcpSockets[s][f] >= 0) {
                    servers[n] = static_cast<Server_t>(s);
                    families[n] = f == 0 ? AF_INET : AF_INET6;
                    fds[n++] = {_tcpSockets[s][f], POLLIN, 0};
                }
            }
        }
        ::poll(fds, n, -1);
        if (fds[0].revents != 0) {
            // Draining resets the eventfd counter so the next poll blocks again instead of
            // returning at once.
            RouterInternal::drainEventFd(_acceptWake);
        }
        // Joins the threads of connections that ended.
        std::vector<ConnectionPtr> finished;
        {
            std::lock_guard<std::mutex> guard(_lock);
            // Swapped out under the lock and joined outside it, so _lock is not held while a
            // thread finishes.
            finished.swap(_finished);
        }
        for (auto& c : finished) {
            if (c->thread.joinable()) {
                c->thread.join();
            }
        }
        // Checked only after the join, so a stop still reaps the threads that had already
        // finished.
        if (!_running.load()) {
            break;
        }
        for (nfds_t i = 1; i < n; ++i) {
            if ((fds[i].revents & POLLIN) == 0) {
                continue;
            }
            // A failed accept is skipped; the listener stays in the set for the next round.
            const int fd = RouterInternal::acceptTcp(fds[i].fd);
            if (fd < 0) {
                continue;
            }
            ConnectionPtr c;
            {
                std::lock_guard<std::mutex> guard(_lock);
                // Set before the connection can be found by a sender.
                c = addConnection(servers[i], families[i]);
                c->fd = fd;
                // The socket and its eventfd are set while _lock is held and are handed together
                // to the connection's TcpIo.
                c->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            }
            TESSAL_LOGD(kTestRouterTcpTag, "{%p} [%llu] %s connection accepted", static_cast<void*>(this),
                        static_cast<unsigned long long>(c->id), serverName(c->server));
            // changed() runs before the thread starts, so observers learn of the connection even
            // when its handshake then fails.
            changed();
            // The thread captures its own ConnectionPtr, which keeps the connection alive until
            // the thread returns.
            c->thread = std::thread([this, c] { tcpConnectionMain(c); });
        }
    }
}

// Gathers SNI, ALPN, the peer certificate and 32 bytes of exported keying material outside the
// lock. It then copies them into the connection's info in one locked step and bumps _generation,
// so a waiter never sees a partly filled secured record.
void TestRouter::recordSecured(Connection& c) {
    ConnectionInfo secured;
    if (const char* name = SSL_get_servername(c.ssl, TLSEXT_NAMETYPE_host_name)) {
        secured.sni = name;
    }
    const unsigned char* alpn = nullptr;
    unsigned int alpnLength = 0;
    // The selected ALPN is a pointer and a length without a terminating NUL; the pointer stays
    // null when nothing was selected.
    SSL_get0_alpn_selected(c.ssl, &alpn, &alpnLength);
    if (alpn != nullptr) {
        secured.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLength);
    }
    secured.clientCertificatePem = RouterInternal::peerCertificatePem(c.ssl);
    unsigned char material[32];
    static const char kLabel[] = "EXTRACTOR-keltosys-khtls";
    // The label length excludes the terminating NUL, and the final 0 exports without a context
    // value. When the export fails, keyingMaterial stays empty.
    if (SSL_export_keying_material(c.ssl, material, sizeof(material), kLabel, sizeof(kLabel) - 1, nullptr, 0, 0) == 1) {
        secured.keyingMaterial.assign(reinterpret_cast<const char*>(material), sizeof(material));
    }
    {
        std::lock_guard<std::mutex> guard(_lock);
        ConnectionInfo& info = _infos[c.id];
        info.secured = true;
        info.sni = secured.sni;
        info.alpn = secured.alpn;
        info.clientCertificatePem = secured.clientCertificatePem;
        info.keyingMaterial = secured.keyingMaterial;
        ++_generation;
    }
    _changedSignal.notify_all();
}

// Owns the connection's socket and SSL for the thread's life. Each return goes through finish,
// which frees the SSL, closes the socket, logs, and calls connectionEnded once.
void TestRouter::tcpConnectionMain(ConnectionPtr c) {
    PlatformSetThreadName("routerConn");
    // closeRequested is read under queueLock because other threads set it; TcpIo polls this lambda
    // so a close request ends its waits.
    auto closeRequested = [&] {
        std::lock_guard<std::mutex> guard(c->queueLock);
        return c->closeRequested;
    };
    // A close request ends any wait, as a stop does.
    RouterInternal::TcpIo io(c->fd, c->wakeFd, _running, closeRequested);
    auto finish = [&] {
        if (c->ssl != nullptr) {
            // The SSL is freed and nulled before the socket is closed; the SSL only exists once
            // the fault checks below have passed.
            SSL_shutdown(c->ssl);
            SSL_free(c->ssl);
            c->ssl = nullptr;
        }
        ::close(c->fd);
        c->fd = -1;
        TESSAL_LOGD(kTestRouterTcpTag, "{%p} [%llu] %s connection closed", static_cast<void*>(this),
                    static_cast<unsigned long long>(c->id), serverName(c->server));
        connectionEnded(c);
    };

    // Faults are tried in order. closeAfterAccept closes at once, silentAfterAccept holds the
    // socket without a byte until the wait ends, and a TLS delay whose pause returns false ends
    // the connection before any TLS byte.
    if (c->faults.closeAfterAccept) {
        finish();
        return;
    }
    if (c->faults.silentAfterAccept) {
        io.holdSilent();
        finish();
        return;
    }
    if (c->faults.tlsDelayMs > 0 && !io.pause(c->faults.tlsDelayMs)) {
        finish();
        return;
    }
    // The SSL sits on the non-blocking socket in server mode; io.drive repeats SSL_accept until it
    // completes or the wait ends.
    c->ssl = SSL_new(_tlsContext);
    SSL_set_fd(c->ssl, c->fd);
    SSL_set_accept_state(c->ssl);
    if (!io.drive(c->ssl, [&] { return SSL_accept(c->ssl); })) {
        // Read straight after the failed drive so the queued OpenSSL errors belong to this
        // handshake. When none are queued, a generic text is stored instead.
        const std::string why = RouterInternal::drainSslErrors();
        {
            std::lock_guard<std::mutex> guard(_lock);
            _infos[c->id].handshakeError = why.empty() ? "handshake not completed" : why;
        }
        TESSAL_LOGD(kTestRouterTcpTag, "{%p} [%llu] TLS handshake failed: %s", static_cast<void*>(this),
                    static_cast<unsigned long long>(c->id), why.c_str());
        finish();
        return;
    }
    recordSecured(*c);

    // Bytes the client sent after the upgrade head are left in c->inbound and parsed in the first
    // round below.
    if (c->server == svWebSocket && !readUpgrade(c, c->inbound)) {
        finish();
        return;
    }

    char buffer[16384];
    bool fatal = false;
    // Each round parses, then flushes, then reads, and waits only when the read found nothing.
    while (_running.load() && !fatal) {
        // Consumes what is buffered first (the upgrade may have left frames).
        if (!c->inbound.empty()) {
            if (c->server == svWebSocket) {
                consumeFrames(c, c->inbound, fatal);
            } else {
                consumeBare(c, c->inbound, fatal);
            }
            if (fatal) {
                break;
            }
        }
        // Writes what senders queued.
        bool wantWrite = false;
        bool closing = false;
        uint64_t dueInNs = 0;
        // A flush failure is fatal. A close with nothing left to write ends the loop. A non-zero
        // dueInNs bounds the wait below.
        fatal = !c->flushOutbound(c->ssl, wantWrite, closing, dueInNs);
        if (fatal || (closing && !wantWrite)) {
            break;
        }
        // Reads what arrived, then goes round to consume it; waits once a
        // read finds nothing.
        bool readSomething = false;
        for (;;) {
            size_t n = 0;
            // SSL_get_error consults the thread's error queue, so stale entries would misclassify
            // this read.
            ERR_clear_error();
            const int r = SSL_read_ex(c->ssl, buffer, sizeof(buffer), &n);
            if (r == 1) {
                c->inbound.append(buffer, n);
                readSomething = true;
                // Reading stops once 16384 bytes are buffered, so they are parsed and the output
                // is flushed before more is taken in.
                if (c->inbound.size() >= sizeof(buffer)) {
                    break;  // consume before reading on
                }
                continue;
            }
            const int error = SSL_get_error(c->ssl, r);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                // Only WANT_READ and WANT_WRITE mean there is simply nothing more to read for now.
                fatal = true;  // closed by the peer, or a TLS error
            }
            break;
        }
        // After a peer close or TLS error, whatever complete messages already arrived are still
        // delivered; further parse failures there do not matter because the loop ends anyway.
        if (fatal) {
            bool ignored = false;
            if (c->server == svWebSocket) {
                consumeFrames(c, c->inbound, ignored);
            } else {
                consumeBare(c, c->inbound, ignored);
            }
            break;
        }
        if (!readSomething) {
            // POLLOUT is added only while output is still pending.
            const short events = static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0));
            if (dueInNs > 0) {
                io.waitNs(events, dueInNs);
            } else {
                io.wait(events);
            }
        }
    }
    finish();
}

// Reads until the blank line that ends the HTTP head, keeps the bytes after it in rest, records
// the head and checks it, then writes the answer the faults call for. Returns true only after a
// 101 answer is written. Refusals send 400; upSilent and upRedirect also return false.
bool TestRouter::readUpgrade(const ConnectionPtr& c, std::string& rest) {
    RouterInternal::TcpIo io(c->fd, c->wakeFd, _running, [&] {
        std::lock_guard<std::mutex> guard(c->queueLock);
        return c->closeRequested;
    });
    std::string head;
    char buffer[1024];
    size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        if (head.size() > kMaxUpgradeHead) {
            recordError(c->id, "upgrade request head beyond " + std::to_string(kMaxUpgradeHead) + " bytes");
            return false;
        }
        size_t n = 0;
        if (!io.drive(c->ssl, [&] { return SSL_read_ex(c->ssl, buffer, sizeof(buffer), &n); })) {
            return false;
        }
        head.append(buffer, n);
    }
    // Example: a buffer "...\r\n\r\nXY" puts "XY", the first frame bytes, in rest and cuts head
    // just after the terminator.
    rest = head.substr(end + 4);
    head.resize(end + 4);
    {
        std::lock_guard<std::mutex> guard(_lock);
        _infos[c->id].upgradeRequest = head;
        ++_generation;
    }
    changed();

    const Utils::HttpRequest request(head);
    std::string why;
    // Checks run in order and the first failing reason is recorded.
    if (request.method != "GET") {
        why = "method " + request.method + " is not GET";
    } else if (!Utils::validateWebSocketUpgradeRequest(request, why)) {
        // why says it
    } else if (trimmed(request.headers.count("sec-websocket-version") ? request.headers.at("sec-websocket-version")
                                                                      : std::string()) != "13") {
        why = "Sec-WebSocket-Version is not 13";
    } else {
        const std::string offered =
            request.headers.count("sec-websocket-protocol") ? request.headers.at("sec-websocket-protocol") : "";
        bool found = false;
        size_t from = 0;
        // Splits the offered list at commas and trims each token. Example: "a, b" yields "a", then
        // "b" from just past the comma. The offer is accepted when any token equals the configured
        // protocol.
        while (from <= offered.size()) {
            const size_t comma = offered.find(',', from);
            const std::string token =
                trimmed(offered.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
            found = found || token == _options.webSocketProtocol;
            if (comma == std::string::npos) {
                break;
            }
            from = comma + 1;
        }
        if (!found) {
            why = "subprotocol " + _options.webSocketProtocol + " not offered";
        }
    }
    if (!why.empty()) {
        recordError(c->id, "upgrade request refused: " + why);
        io.writeAll(c->ssl, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return false;
    }

    const Faults& f = c->faults;
    // Holds the connection open without answering until the wait ends.
    if (f.upgrade == upSilent) {
        io.holdSilent();
        return false;
    }
    if (f.upgrade == upRedirect) {
        std::string answer = "HTTP/1.1 " + std::to_string(f.redirectStatus) + " Moved\r\n";
        if (!f.redirectLocation.empty()) {
            answer += "Location: " + f.redirectLocation + "\r\n";
        }
        answer += "Content-Length: 0\r\nConnection: close\r\n\r\n";
        io.writeAll(c->ssl, answer);
        return false;
    }
    const std::string key = trimmed(request.headers.at("sec-websocket-key"));
    // For upWrongAcceptKey the accept value is computed over the key plus "x", so the client's
    // check of the answer fails.
    const std::string accept = RouterWire::acceptKey(f.upgrade == upWrongAcceptKey ? key + "x" : key);
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept + "\r\nSec-WebSocket-Protocol: " + _options.webSocketProtocol + "\r\n\r\n";
    if (f.upgrade == upSplitHead) {
        // Example: a 150-byte answer goes out as 75 bytes, a 50 ms pause, then the other 75, so
        // the client first reads a head without its terminator.
        const size_t half = answer.size() / 2;
        return io.writeAll(c->ssl, answer.substr(0, half)) && io.pause(50) && io.writeAll(c->ssl, answer.substr(half));
    }
    if (f.upgrade == upHeadWithFrame) {
        RouterWire::Frame frame;
        // A hello frame goes out in the same write as the 101 head, so the client gets frame bytes
        // together with the head.
        frame.payload =
            RouterWire::inverted(RouterWire::jsonMessage(RouterWire::tHello, 0, {{"capabilities", {"udpStreaming"}}}));
        return io.writeAll(c->ssl, answer + RouterWire::buildFrame(frame));
    }
    return io.writeAll(c->ssl, answer);
}

// Delivers each complete message in buffer and erases only what was consumed. If kHeaderLength
// plus h.length bytes are not all present, the tail waits for the next read. A header that fails
// checkHeader records an error and sets fatal. The tap batch scope spans the whole call.
void TestRouter::consumeBare(const ConnectionPtr& c, std::string& buffer, bool& fatal) {
    const TapBatchScope tapBatch(*this);
    size_t at = 0;
    while (buffer.size() - at >= RouterWire::kHeaderLength) {
        const RouterWire::Header h = RouterWire::readHeader(reinterpret_cast<const uint8_t*>(buffer.data() + at));
        const std::string why = RouterWire::checkHeader(h);
        if (!why.empty()) {
            recordError(c->id, why);
            fatal = true;
            break;
        }
        if (buffer.size() - at - RouterWire::kHeaderLength < h.length) {
            break;
        }
        deliver(c, h, buffer.substr(at + RouterWire::kHeaderLength, h.length), false);
        // Advances past header and body; the single erase below removes every delivered message at
        // once.
        at += RouterWire::kHeaderLength + h.length;
    }
    buffer.erase(0, at);
}

// Parses frames until the data is incomplete or a fatal violation occurs. Every parsed frame is
// first recorded in _frames. Unmasked frames and binary frames without FIN only record an error
// and are still processed. RSV bits, a bad control frame, or a binary frame not holding exactly
// one message set fatal.
void TestRouter::consumeFrames(const ConnectionPtr& c, std::string& buffer, bool& fatal) {
    const TapBatchScope tapBatch(*this);
    size_t at = 0;
    while (!fatal) {
        RouterWire::ParsedFrame parsed;
        const auto result = RouterWire::parseFrame(reinterpret_cast<const uint8_t*>(buffer.data() + at),
                                                   buffer.size() - at, RouterWire::kMaxMessage, parsed);
        if (result == RouterWire::fpIncomplete) {
            break;
        }
        if (result == RouterWire::fpTooLong) {
            recordError(c->id, "frame of " + std::to_string(parsed.length) + " bytes, beyond the largest message");
            fatal = true;
            break;
        }
        // The offset moves on before the checks, so the frame that ends the parse is still removed
        // from the buffer.
        at += parsed.consumed;
        const RouterWire::Frame& f = parsed.frame;
        {
            std::lock_guard<std::mutex> guard(_lock);
            keep(_frames, FrameSeen{c->id, f});
        }
        _changedSignal.notify_all();
        // Read all the same: the check fails, the link's traffic goes on.
        if (!f.masked) {
            recordError(c->id, "unmasked frame from the client");
        }
        if (f.opcode == RouterWire::opBinary && !f.fin) {
            recordError(c->id, "binary frame without FIN: a message split over frames");
        }
        if (f.rsv != 0) {
            recordError(c->id, "frame with RSV bits set");
            fatal = true;
        } else if (f.opcode >= 8 && (!f.fin || f.payload.size() > 125)) {
            recordError(c->id, "fragmented or oversized control frame");
            fatal = true;
        } else if (f.opcode == RouterWire::opBinary) {
            const std::string message = RouterWire::inverted(f.payload);
            if (message.size() < RouterWire::kHeaderLength) {
                recordError(c->id, "binary frame shorter than a message header");
                fatal = true;
                break;
            }
            const RouterWire::Header h = RouterWire::readHeader(reinterpret_cast<const uint8_t*>(message.data()));
            std::string why = RouterWire::checkHeader(h);
            // A binary frame must hold exactly one message. Example: 40 bytes whose header
            // declares length 20 match only when kHeaderLength is 20.
            if (why.empty() && message.size() != RouterWire::kHeaderLength + h.length) {
                why = "binary frame of " + std::to_string(message.size()) + " bytes holds a message of " +
                      std::to_string(RouterWire::kHeaderLength + h.length);
            }
            if (!why.empty()) {
                recordError(c->id, why);
                fatal = true;
                break;
            }
            deliver(c, h, message.substr(RouterWire::kHeaderLength), false);
        } else if (f.opcode == RouterWire::opPing) {
            RouterWire::Frame pong;
            pong.opcode = RouterWire::opPong;
            pong.payload = f.payload;
            // The pong carries the ping's payload unchanged and is queued like any other output.
            enqueue(c, RouterWire::buildFrame(pong));
        } else if (f.opcode == RouterWire::opClose) {
            // Bytes after the close frame are left unparsed, but the erase below still drops them
            // along with everything consumed.
            close(c->id);
            break;
        } else if (f.opcode != RouterWire::opPong) {
            recordError(c->id, "unexpected opcode " + std::to_string(f.opcode));
        }
    }
    buffer.erase(0, at);
}

}  // namespace TestSupport
