// The test router's QUIC servers: one listener per address family, driven
// with all their connections by one thread in non-blocking mode.

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/quic.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "tessal/transport/testing/TestRouter.h"
#include "tessal/transport/testing/TestRouterConnection.h"

namespace TestSupport {

namespace {

// Runs the router's QUIC side on one thread. startQuic builds a server TLS context with ALPN
// selection, binds a loopback datagram socket for each address family with a non-blocking listener
// on each, and starts quicLoop. Each pass of the loop waits in ppoll on the wake event fd and the
// sockets, then accepts connections, drives handshakes, reads each client's stream into
// consumeBare and flushes outbound queues. Closing takes two steps: beginClose concludes the
// stream and starts a non-blocking shutdown, and a later pass frees the connection once the
// shutdown finishes or its grace runs out.
const char* const kTestRouterQuicTag = "TestRouter";
// After this grace a closing connection is freed even if the peer never finished the shutdown.
constexpr uint64_t kQuicCloseGraceMs = 500;
// What the QUIC sockets ask of the kernel for each buffer (it grants at most
// its own limit): room for what a busy link has in flight while this thread
// waits for a turn on a loaded machine. A datagram the socket has no room for
// is lost, and the link's congestion control takes every loss as congestion.
constexpr int kQuicSocketBufferBytes = 4 << 20;

}  // namespace

// The handshake is accepted only when the client's list contains the one protocol in _alpnWire;
// otherwise it ends with a fatal alert.
int TestRouter::selectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                           unsigned int inLength, void* router) {
    const std::string& list = static_cast<TestRouter*>(router)->_alpnWire;
    unsigned char* chosen = nullptr;
    unsigned char chosenLength = 0;
    if (SSL_select_next_proto(&chosen, &chosenLength, reinterpret_cast<const unsigned char*>(list.data()),
                              static_cast<unsigned int>(list.size()), in, inLength) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    *outLength = chosenLength;
    return SSL_TLSEXT_ERR_OK;
}

bool TestRouter::startQuic() {
    _quicContext = SSL_CTX_new(OSSL_QUIC_server_method());
    if (_quicContext == nullptr) {
        return false;
    }
    if (!useServerCertificate(_quicContext)) {
        return false;
    }
    RouterInternal::requestClientCertificate(_quicContext, _options.requireClientCertificate);
    // ALPN wire format is one length byte followed by the name, so "abc" becomes \x03abc. The
    // callback reads this buffer for as long as the context lives.
    _alpnWire.assign(1, static_cast<char>(_options.quicAlpn.size()));
    _alpnWire += _options.quicAlpn;
    SSL_CTX_set_alpn_select_cb(_quicContext, &TestRouter::selectAlpn, this);

    // A port of 0 means setup failed. A family with no socket has a negative descriptor and is
    // skipped below.
    _ports[svQuic] = RouterInternal::bindLoopbackPair(SOCK_DGRAM, _quicSockets, _options.fixedPorts[svQuic]);
    if (_ports[svQuic] == 0) {
        return false;
    }
    for (int f = 0; f < 2; ++f) {
        if (_quicSockets[f] < 0) {
            continue;
        }
        ::fcntl(_quicSockets[f], F_SETFL, ::fcntl(_quicSockets[f], F_GETFL) | O_NONBLOCK);
        for (int option : {SO_RCVBUF, SO_SNDBUF}) {
            ::setsockopt(_quicSockets[f], SOL_SOCKET, option, &kQuicSocketBufferBytes, sizeof(kQuicSocketBufferBytes));
        }
        SSL* listener = SSL_new_listener(_quicContext, 0);
        if (listener == nullptr) {
            return false;
        }
        // The listener is stored before the remaining setup, so a failure below still leaves it in
        // _quicListeners.
        _quicListeners[f] = listener;
        if (SSL_set_fd(listener, _quicSockets[f]) != 1 || SSL_set_blocking_mode(listener, 0) != 1 ||
            SSL_listen(listener) != 1) {
            return false;
        }
    }
    _quicThread = std::thread([this] { quicLoop(); });
    return true;
}

void TestRouter::quicLoop() {
    PlatformSetThreadName("routerQuic");
    RouterInternal::quicThreadOf = this;
    std::vector<ConnectionPtr> connections;
    char buffer[16384];

    // Ends a connection: concludes its stream and starts the shutdown; the
    // connection is freed once the shutdown is done or its grace ran out.
    auto beginClose = [&](const ConnectionPtr& c) {
        // A nonzero deadline marks a close already begun, so repeated calls do nothing.
        if (c->closeDeadlineMs != 0) {
            return;
        }
        if (c->stream != nullptr && !c->concluded) {
            size_t written = 0;
            // A zero-byte write with the conclude flag ends the router's side of the stream.
            SSL_write_ex2(c->stream, "", 0, SSL_WRITE_FLAG_CONCLUDE, &written);
            c->concluded = true;
        }
        c->closeDeadlineMs = RouterInternal::steadyMs() + kQuicCloseGraceMs;
        SSL_shutdown_ex(c->ssl, SSL_SHUTDOWN_FLAG_NO_BLOCK, nullptr, 0);
        {
            std::lock_guard<std::mutex> guard(c->queueLock);
            // The connection is marked ended and its queue emptied under queueLock, so nothing
            // queued afterwards is flushed.
            c->ended = true;
            c->outbound.clear();
        }
    };
    // Frees the stream, then the connection, clearing both pointers before reporting the end
    // through connectionEnded.
    auto release = [&](const ConnectionPtr& c) {
        if (c->stream != nullptr) {
            SSL_free(c->stream);
            c->stream = nullptr;
        }
        if (c->ssl != nullptr) {
            SSL_free(c->ssl);
            c->ssl = nullptr;
        }
        TESSAL_LOGD(kTestRouterQuicTag, "{%p} [%llu] quic connection closed", static_cast<void*>(this),
                    static_cast<unsigned long long>(c->id));
        connectionEnded(c);
    };

    // The soonest turn of a connection's queued messages to be written, as
    // the last pass found it (0: none waits for its turn).
    uint64_t soonestDueNs = 0;
    while (_running.load()) {
        int timeoutMs = 100;
        bool writeDesired = false;
        for (SSL* listener : _quicListeners) {
            if (listener == nullptr) {
                continue;
            }
            timeval tv{};
            int infinite = 1;
            if (SSL_get_event_timeout(listener, &tv, &infinite) == 1 && !infinite) {
                // Rounds the listener's next timer up to whole milliseconds, so 0 s and 1500 µs
                // gives 2 ms. The wait never exceeds the 100 ms default.
                timeoutMs = std::min<int>(timeoutMs, static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000));
            }
            writeDesired = writeDesired || SSL_net_write_desired(listener) == 1;
        }
        pollfd fds[3];
        nfds_t n = 0;
        fds[n++] = {_quicWake, POLLIN, 0};
        for (int fd : _quicSockets) {
            if (fd >= 0) {
                // POLLOUT is requested only while a listener wants to write; otherwise a writable
                // socket would end every ppoll at once.
                fds[n++] = {fd, static_cast<short>(POLLIN | (writeDesired ? POLLOUT : 0)), 0};
            }
        }
        uint64_t timeoutNs = static_cast<uint64_t>(std::max(timeoutMs, 0)) * 1000000ULL;
        // A queued message due sooner than the timers shortens the wait: 100 ms of timers and a
        // message due in 3,000,000 ns wait 3 ms.
        if (soonestDueNs > 0) {
            timeoutNs = std::min(timeoutNs, soonestDueNs);
        }
        const timespec timeout{static_cast<time_t>(timeoutNs / 1000000000ULL),
                               static_cast<long>(timeoutNs % 1000000000ULL)};
        ::ppoll(fds, n, &timeout, nullptr);
        // The wake event is cleared so it cannot keep ending ppoll. soonestDueNs is rebuilt by
        // this pass.
        RouterInternal::drainEventFd(_quicWake);
        soonestDueNs = 0;
        if (!_running.load()) {
            break;
        }

        for (int f = 0; f < 2; ++f) {
            SSL* listener = _quicListeners[f];
            if (listener == nullptr) {
                continue;
            }
            // Lets OpenSSL process pending datagrams and timers before new connections are taken.
            SSL_handle_events(listener);
            while (SSL* accepted = SSL_accept_connection(listener, SSL_ACCEPT_CONNECTION_NO_BLOCK)) {
                ConnectionPtr c;
                {
                    std::lock_guard<std::mutex> guard(_lock);
                    // The first socket is IPv4 and the second IPv6, matching the order of
                    // _quicSockets.
                    c = addConnection(svQuic, f == 0 ? AF_INET : AF_INET6);
                }
                changed();
                c->ssl = accepted;
                // The client opens the stream the link uses; the router takes
                // that one instead of opening its own.
                SSL_set_default_stream_mode(accepted, SSL_DEFAULT_STREAM_MODE_NONE);
                TESSAL_LOGD(kTestRouterQuicTag, "{%p} [%llu] quic connection accepted", static_cast<void*>(this),
                            static_cast<unsigned long long>(c->id));
                connections.push_back(c);
                if (c->faults.closeAfterAccept) {
                    beginClose(c);
                }
            }
        }

        for (const ConnectionPtr& c : connections) {
            if (c->closeDeadlineMs != 0) {
                continue;
            }
            // A handshake still waiting on I/O is retried next pass. Any other error stores the
            // OpenSSL reason, or a fallback text, and starts the close.
            if (!c->secured) {
                ERR_clear_error();
                const int r = SSL_do_handshake(c->ssl);
                if (r == 1) {
                    c->secured = true;
                    recordSecured(*c);
                } else {
                    const int error = SSL_get_error(c->ssl, r);
                    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                        const std::string why = RouterInternal::drainSslErrors();
                        {
                            std::lock_guard<std::mutex> guard(_lock);
                            _infos[c->id].handshakeError = why.empty() ? "handshake not completed" : why;
                        }
                        beginClose(c);
                    }
                    continue;
                }
            }
            if (c->stream == nullptr) {
                // Waits for the client to open its stream; if the connection starts shutting down
                // before one arrives, it is closed.
                c->stream = SSL_accept_stream(c->ssl, SSL_ACCEPT_STREAM_NO_BLOCK);
                if (c->stream == nullptr) {
                    if (SSL_get_shutdown(c->ssl) != 0) {
                        beginClose(c);
                    }
                    continue;
                }
            }
            bool fatal = false;
            // Reads until nothing is left, handing the accumulated bytes to consumeBare after each
            // chunk and stopping early if it reports fatal.
            for (;;) {
                size_t got = 0;
                ERR_clear_error();
                if (SSL_read_ex(c->stream, buffer, sizeof(buffer), &got) == 1) {
                    c->inbound.append(buffer, got);
                    consumeBare(c, c->inbound, fatal);
                    if (fatal) {
                        break;
                    }
                    continue;
                }
                const int error = SSL_get_error(c->stream, 0);
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                    fatal = true;  // the client concluded its stream or the connection ended
                }
                break;
            }
            bool closing = false;
            bool wantWrite = false;
            uint64_t dueInNs = 0;
            // A failed flush is fatal. When a close is reported, it waits for a pass in which
            // wantWrite is false.
            if (!c->flushOutbound(c->stream, wantWrite, closing, dueInNs)) {
                fatal = true;
            }
            if (dueInNs > 0 && (soonestDueNs == 0 || dueInNs < soonestDueNs)) {
                soonestDueNs = dueInNs;
            }
            if (fatal || (closing && !wantWrite)) {
                beginClose(c);
            }
        }

        // Frees connections whose shutdown is done or out of time.
        const uint64_t now = RouterInternal::steadyMs();
        for (auto it = connections.begin(); it != connections.end();) {
            const ConnectionPtr& c = *it;
            // SSL_shutdown_ex returning 1 means the shutdown is done; otherwise the deadline set
            // in beginClose decides.
            if (c->closeDeadlineMs != 0 &&
                (SSL_shutdown_ex(c->ssl, SSL_SHUTDOWN_FLAG_NO_BLOCK, nullptr, 0) == 1 || now >= c->closeDeadlineMs)) {
                release(c);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Stopping: every connection told, briefly given the chance to send its
    // close, then freed.
    for (const ConnectionPtr& c : connections) {
        // On stop, every connection gets a rapid shutdown and one more round of listener events to
        // send its close, then is freed without waiting.
        beginClose(c);
        SSL_shutdown_ex(c->ssl, SSL_SHUTDOWN_FLAG_NO_BLOCK | SSL_SHUTDOWN_FLAG_RAPID, nullptr, 0);
    }
    for (SSL* listener : _quicListeners) {
        if (listener != nullptr) {
            SSL_handle_events(listener);
        }
    }
    for (const ConnectionPtr& c : connections) {
        release(c);
    }
}

}  // namespace TestSupport
