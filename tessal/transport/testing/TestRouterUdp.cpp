// The test router's shared-key UDP endpoint, its injection ports and its tap.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/base/UtilsText.h"
#include "common/crypto/Transformer.h"
#include "tessal/transport/testing/TestRouter.h"
#include "tessal/transport/testing/TestRouterConnection.h"

namespace TestSupport {

namespace {

const char* const kTestRouterUdpTag = "TestRouter";

// Most datagrams read from one socket before the others get their turn.
constexpr int kUdpReadsPerTurn = 64;

int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// Counter a is ahead of b; the sender skips 0 when it wraps.
bool counterAhead(uint32_t a, uint32_t b) {
    // Zero is never valid and an equal counter is a replay; otherwise the signed 32-bit difference
    // decides: a=5, b=3 gives 2, ahead; a=3, b=5 gives -2, not ahead.
    if (a == 0 || a == b) {
        return false;
    }
    int64_t distance = static_cast<int32_t>(a - b);
    // When a has wrapped below b, one is taken off because the skipped 0 is not a step:
    // b=0xFFFFFFFF, a=1 gives a-b=2, less one is 1, so 1 is the next counter after 0xFFFFFFFF.
    if (a < b) {
        distance = static_cast<int32_t>(a - b - 1);
    }
    return distance > 0;
}

// The tap datagrams a thread holds back while a TapBatchScope is open on it;
// the room is kept from batch to batch.
struct TapQueue {
    const TestRouter* router = nullptr;  // whose scope is open; null: none
    std::string bytes;                   // the datagrams one after the other
    // One entry per queued datagram, in the order appended to bytes, so each one's offset is the
    // sum of the lengths before it.
    std::vector<size_t> lengths;
};
// Each thread has its own queue, so sendTap touches no lock until a batch reaches handToTap.
thread_local TapQueue tapQueue;

}  // namespace

// A port of 0 from bindLoopbackPair means failure and returns false at once. The second pair is
// used only to send from another port, and the silent pair is never polled by udpLoop.
bool TestRouter::startUdp() {
    _ports[svUdp] = RouterInternal::bindLoopbackPair(SOCK_DGRAM, _udpSockets, _options.fixedPorts[svUdp]);
    int other = RouterInternal::bindLoopbackPair(SOCK_DGRAM, _udpOtherSockets);
    _silentPort = RouterInternal::bindLoopbackPair(SOCK_DGRAM, _silentSockets);
    if (_ports[svUdp] == 0 || other == 0 || _silentPort == 0) {
        return false;
    }
    for (size_t i = 0; i < _options.injectStreams.size(); ++i) {
        int pair[2];
        // An injection stream with no fixed port listed gets 0.
        const int fixed = i < _options.injectFixedPorts.size() ? _options.injectFixedPorts[i] : 0;
        const int port = RouterInternal::bindLoopbackPair(SOCK_DGRAM, pair, fixed);
        if (port == 0) {
            return false;
        }
        // Only pair[0] is kept and polled for an injection port; the other socket is closed.
        if (pair[1] >= 0) {
            ::close(pair[1]);
        }
        _injectSockets.push_back(pair[0]);
        // _injectSockets and _injectPorts stay index-aligned with injectStreams, which onInjected
        // relies on.
        _injectPorts.push_back(port);
    }
    if (_options.tapPort > 0) {
        // A host containing ':' is taken as an IPv6 literal, anything else as IPv4.
        const bool v6 = _options.tapHost.find(':') != std::string::npos;
        _tapSocket = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (_tapSocket < 0) {
            return false;
        }
        _tapAddress = {};
        if (v6) {
            auto& a6 = reinterpret_cast<sockaddr_in6&>(_tapAddress);
            a6.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, _options.tapHost.c_str(), &a6.sin6_addr);
            a6.sin6_port = htons(static_cast<uint16_t>(_options.tapPort));
            _tapAddressLength = sizeof(a6);
        } else {
            auto& a4 = reinterpret_cast<sockaddr_in&>(_tapAddress);
            a4.sin_family = AF_INET;
            ::inet_pton(AF_INET, _options.tapHost.c_str(), &a4.sin_addr);
            a4.sin_port = htons(static_cast<uint16_t>(_options.tapPort));
            _tapAddressLength = sizeof(a4);
        }
    }
    // _tapStopping is cleared under _tapLock before the thread starts, so tapLoop's wait does not
    // see a stop flag left set from before.
    if (_tapSocket >= 0) {
        {
            std::lock_guard<std::mutex> guard(_tapLock);
            _tapStopping = false;
        }
        _tapThread = std::thread([this] { tapLoop(); });
    }
    // The UDP thread starts last, once every socket it polls exists.
    _udpThread = std::thread([this] { udpLoop(); });
    return true;
}

void TestRouter::udpLoop() {
    PlatformSetThreadName("routerUdp");
    // 65536 bytes holds any UDP datagram, so recvfrom never truncates.
    std::vector<uint8_t> buffer(65536);
    while (_running.load()) {
        // The poll set is rebuilt every round: slot 0 is the wake descriptor, then the open main
        // sockets, then every injection socket.
        std::vector<pollfd> fds;
        fds.push_back({_udpWake, POLLIN, 0});
        for (int fd : _udpSockets) {
            if (fd >= 0) {
                fds.push_back({fd, POLLIN, 0});
            }
        }
        // Main sockets with fd < 0 are skipped, so this index, not a fixed count, separates main
        // slots from injection slots.
        const size_t injectFrom = fds.size();
        for (int fd : _injectSockets) {
            fds.push_back({fd, POLLIN, 0});
        }
        ::poll(fds.data(), fds.size(), -1);
        // The wake descriptor is drained fully so the next poll blocks again instead of returning
        // for the same wakeup.
        if ((fds[0].revents & POLLIN) != 0) {
            uint64_t value;
            while (::read(_udpWake, &value, sizeof(value)) > 0) {
            }
        }
        // Checked after the wake so a stop exits without reading more datagrams.
        if (!_running.load()) {
            break;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0) {
                continue;
            }
            // A burst is taken in one turn, a bounded one so that the other
            // sockets and a stop still get theirs; its stream messages leave
            // for the tap together.
            const TapBatchScope tapBatch(*this);
            for (int k = 0; k < kUdpReadsPerTurn; ++k) {
                sockaddr_storage from{};
                socklen_t fromLength = sizeof(from);
                const ssize_t n = ::recvfrom(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &fromLength);
                // Any error, including no more data under MSG_DONTWAIT, ends this socket's turn.
                if (n < 0) {
                    break;
                }
                if (i < injectFrom) {
                    onDatagram(fds[i].fd, buffer.data(), static_cast<size_t>(n), from);
                } else {
                    // The slot less injectFrom is the injection index, matching _injectSockets
                    // because every one of them is polled.
                    onInjected(i - injectFrom, std::string(reinterpret_cast<const char*>(buffer.data()), n));
                }
            }
        }
    }
}

// Returns the connection's session, creating it on first use; lookup and creation both run under
// _lock, so two callers for one connection get the same session.
std::shared_ptr<TestRouter::Session> TestRouter::sessionFor(const ConnectionPtr& connection) {
    std::lock_guard<std::mutex> guard(_lock);
    if (connection->session) {
        return connection->session;
    }
    auto s = std::make_shared<Session>();
    s->id = _nextSession++;
    // Session ids skip 0 when the counter wraps.
    if (_nextSession == 0) {
        _nextSession = 1;
    }
    s->connection = connection->id;
    s->family = connection->family;
    s->cryptoType = _options.udpCryptoType;
    // A negative udpIvTableBytes picks the default: 4096 for even crypto types, 0 for odd ones.
    s->ivTableBytes = static_cast<uint16_t>(_options.udpIvTableBytes >= 0 ? _options.udpIvTableBytes
                                                                          : (s->cryptoType % 2 == 0 ? 4096 : 0));
    uint8_t secret[32];
    Crypto::randomBytes(secret, sizeof(secret));
    // 32 random bytes become a 64-character hex password, which SkuCipher decodes back to key
    // material.
    s->password = Utils::bytesToHex(secret, sizeof(secret));
    // Far from 0 and from the wrap, and different per session.
    s->announcedCounter = 1000 + (Crypto::randomUint32() % 100000);
    // The router's send counter starts between 50000 and 149999; sendDatagram increments it before
    // each use.
    s->sent = 50000 + (Crypto::randomUint32() % 100000);
    s->cipher = std::make_unique<RouterWire::SkuCipher>(s->cryptoType, s->password, s->ivTableBytes);
    connection->session = s;
    _sessions.push_back(s);
    return s;
}

// Finds the session whose key opens the datagram, checks its counter and op, records the outcome
// in _datagrams whether accepted or not, then answers a probe or delivers data.
void TestRouter::onDatagram(int socket, const uint8_t* data, size_t size, const sockaddr_storage& from) {
    (void)socket;
    DatagramSeen seen;
    seen.family = from.ss_family;
    seen.sourcePort = portOf(from);
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard<std::mutex> guard(_lock);
        // The list is copied under _lock so decryption below holds only each session's own lock.
        sessions = _sessions;
    }
    std::shared_ptr<Session> matched;
    std::string firstError;
    for (const auto& s : sessions) {
        std::lock_guard<std::mutex> guard(s->lock);
        RouterWire::SkuHeader header;
        std::string payload;
        std::string error;
        if (!s->cipher->open(data, size, header, payload, error)) {
            // Only the first failure is kept, for the report when no session opens the datagram.
            firstError = firstError.empty() ? error : firstError;
            continue;
        }
        if (header.session != s->id) {
            firstError = "session " + std::to_string(header.session) + " is not the key's session";
            continue;
        }
        matched = s;
        seen.connection = s->connection;
        seen.header = header;
        seen.payload = payload;
        // The link's first counter follows the one the router announced.
        const uint32_t last = s->anyReceived ? s->lastReceived : s->announcedCounter;
        // A stale counter still counts as matched, so the error names the counter rather than the
        // key search, and no later session is tried.
        if (!counterAhead(header.counter, last)) {
            seen.error =
                "replayed or stale counter " + std::to_string(header.counter) + " (last " + std::to_string(last) + ")";
            break;
        }
        s->anyReceived = true;
        s->lastReceived = header.counter;
        s->linkKnown = true;
        // An accepted datagram moves the link address to its sender, so replies follow the peer's
        // latest address.
        s->linkAddress = from;
        s->linkAddressLength = from.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        seen.accepted = true;
        break;
    }
    if (!matched) {
        seen.error = sessions.empty() ? "no session" : "no session opens it: " + firstError;
    }
    // The connection is looked up after the session locks are released and may have closed since
    // the session was made.
    ConnectionPtr c = matched ? find(matched->connection) : nullptr;
    if (seen.accepted && !c) {
        seen.accepted = false;
        seen.error = "the session's connection is closed";
    }
    if (seen.accepted && seen.header.op == RouterWire::soData) {
        // The link's own datagrams carry the message header in host order.
        if (seen.payload.size() < RouterWire::kHeaderLength) {
            seen.accepted = false;
            seen.error = "data shorter than a message header";
        } else {
            const RouterWire::Header h =
                RouterWire::readHeader(reinterpret_cast<const uint8_t*>(seen.payload.data()), false);
            std::string why = RouterWire::checkHeader(h);
            // The payload must hold exactly one message: with a declared length of 20, only
            // kHeaderLength + 20 bytes passes.
            if (why.empty() && seen.payload.size() != RouterWire::kHeaderLength + h.length) {
                why = "datagram of " + std::to_string(seen.payload.size()) + " bytes holds a message of " +
                      std::to_string(RouterWire::kHeaderLength + h.length) + " (host-order header)";
            }
            if (!why.empty()) {
                seen.accepted = false;
                seen.error = why;
            }
        }
    } else if (seen.accepted && seen.header.op != RouterWire::soProbe) {
        // Only data and probes are accepted from the link; any other op is refused.
        seen.accepted = false;
        seen.error = "unexpected op " + std::to_string(seen.header.op);
    }
    {
        std::lock_guard<std::mutex> guard(_lock);
        // Every datagram, accepted or refused, is recorded before waiters are woken.
        keep(_datagrams, DatagramSeen(seen));
    }
    _changedSignal.notify_all();
    if (!seen.accepted) {
        recordError(seen.connection, "datagram refused: " + seen.error);
        return;
    }
    if (seen.header.op == RouterWire::soProbe) {
        // A probe is answered with its own payload as a probe response.
        sendDatagram(*matched, RouterWire::soProbeResponse, seen.payload, ufNone);
        return;
    }
    const RouterWire::Header h = RouterWire::readHeader(reinterpret_cast<const uint8_t*>(seen.payload.data()), false);
    deliver(c, h, seen.payload.substr(RouterWire::kHeaderLength), true);
}

void TestRouter::onInjected(size_t index, const std::string& bytes) {
    // An index beyond the configured streams is dropped.
    if (index < _options.injectStreams.size()) {
        injectStream(_options.injectStreams[index], bytes);
    }
}

// Seals one datagram with the next counter and sends it to the last accepted sender address;
// returns false until a datagram has been accepted. The fault picks a wrong session id, the other
// port's socket, a repeated copy, or an extra copy with an older counter.
bool TestRouter::sendDatagram(Session& s, uint8_t op, const std::string& payload, UdpFault_t fault) {
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.linkKnown) {
        return false;
    }
    auto nextCounter = [&] {
        // The counter skips 0 on wrap, matching counterAhead on the receiving side.
        s.sent = s.sent + 1 == 0 ? 1 : s.sent + 1;
        return s.sent;
    };
    RouterWire::SkuHeader header;
    header.op = op;
    // ufOtherSession writes the next id, skipping 0, so the datagram carries an id that is not the
    // session's own.
    header.session = fault == ufOtherSession ? static_cast<uint16_t>(s.id + 1 == 0 ? 1 : s.id + 1) : s.id;
    header.counter = nextCounter();
    const std::string datagram = s.cipher->seal(header, payload);
    if (datagram.empty()) {
        return false;
    }
    // Index 1 of each socket pair is the IPv6 socket, 0 the IPv4 one.
    const int family = s.linkAddress.ss_family == AF_INET6 ? 1 : 0;
    const int socket = fault == ufOtherPort ? _udpOtherSockets[family] : _udpSockets[family];
    auto sendOne = [&](const std::string& bytes) {
        return ::sendto(socket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&s.linkAddress),
                        s.linkAddressLength) == static_cast<ssize_t>(bytes.size());
    };
    bool ok = sendOne(datagram);
    if (fault == ufReplay) {
        ok = sendOne(datagram) && ok;
    } else if (fault == ufStaleCounter) {
        RouterWire::SkuHeader stale = header;
        // The stale copy carries the previous counter; before 1 comes 0xFFFFFFFF because 0 is
        // skipped.
        stale.counter = header.counter == 1 ? 0xFFFFFFFFu : header.counter - 1;
        ok = sendOne(s.cipher->seal(stale, payload)) && ok;
    }
    return ok;
}

// Outside a TapBatchScope for this router on this thread, each datagram goes straight to the tap
// thread; inside one, it is queued and handed over in groups of kTapBatch or when the scope
// closes.
void TestRouter::sendTap(const std::string& bytes) {
    if (_tapSocket < 0) {
        return;
    }
    TapQueue& queue = tapQueue;
    if (queue.router != this) {
        handToTap(bytes, {bytes.size()});
        return;
    }
    queue.bytes += bytes;
    queue.lengths.push_back(bytes.size());
    if (queue.lengths.size() >= kTapBatch) {
        flushTap();
    }
}

// Hands the thread's queued datagrams over and empties the queue; clear keeps the capacity for the
// next batch.
void TestRouter::flushTap() const {
    TapQueue& queue = tapQueue;
    if (queue.lengths.empty()) {
        return;
    }
    handToTap(queue.bytes, queue.lengths);
    queue.bytes.clear();
    queue.lengths.clear();
}

void TestRouter::handToTap(const std::string& bytes, const std::vector<size_t>& lengths) const {
    bool wake;
    {
        std::lock_guard<std::mutex> guard(_tapLock);
        // The tap thread waits only while nothing is pending, so a notify is needed only when this
        // hand-over finds the queue empty.
        wake = _tapLengths.empty();
        size_t offset = 0;
        for (const size_t length : lengths) {
            // A datagram that would push pending bytes past kMaxTapPendingBytes is dropped; offset
            // still advances so later ones are copied from the right place.
            if (_tapBytes.size() + length <= kMaxTapPendingBytes) {
                _tapBytes.append(bytes, offset, length);
                _tapLengths.push_back(length);
            }
            offset += length;
        }
    }
    if (wake) {
        _tapReady.notify_one();
    }
}

// Takes all handed-over datagrams under _tapLock and sends them with sendmmsg outside it. Returns
// only once stopping is set and nothing is pending, so a stop still sends what was queued.
void TestRouter::tapLoop() {
    PlatformSetThreadName("routerTap");
    std::string bytes;
    std::vector<size_t> lengths;
    std::vector<iovec> vectors;
    std::vector<mmsghdr> headers;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(_tapLock);
            _tapReady.wait(guard, [this] { return !_tapLengths.empty() || _tapStopping; });
            if (_tapLengths.empty()) {
                return;
            }
            // Everything handed over, taken at once; the emptied buffers keep
            // their room for what comes next.
            bytes.clear();
            lengths.clear();
            bytes.swap(_tapBytes);
            lengths.swap(_tapLengths);
        }
        const size_t count = lengths.size();
        // Both vectors are sized before any header points into them, so the pointers stay valid
        // for the sends.
        vectors.resize(count);
        headers.resize(count);
        size_t offset = 0;
        for (size_t i = 0; i < count; ++i) {
            vectors[i] = {bytes.data() + offset, lengths[i]};
            offset += lengths[i];
            msghdr& h = headers[i].msg_hdr;
            h = {};
            h.msg_name = &_tapAddress;
            h.msg_namelen = _tapAddressLength;
            h.msg_iov = &vectors[i];
            h.msg_iovlen = 1;
        }
        // As with one sendto each: a datagram the socket refuses is lost, the
        // ones after it still go.
        size_t sent = 0;
        while (sent < count) {
            // At most kTapBatch messages per call; sendmmsg may send fewer, and the next call
            // starts at the first unsent one.
            const unsigned chunk = static_cast<unsigned>(std::min(count - sent, kTapBatch));
            const int n = ::sendmmsg(_tapSocket, headers.data() + sent, chunk, 0);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                // A failure or zero result skips the datagram at the front so the loop always
                // advances.
                ++sent;
            }
        }
    }
}

// Only the outermost scope on a thread claims the queue; nested scopes leave it, so the batch is
// flushed once, when the outer one ends.
TestRouter::TapBatchScope::TapBatchScope(const TestRouter& router) : _outermost(tapQueue.router == nullptr) {
    if (_outermost) {
        tapQueue.router = &router;
    }
}

TestRouter::TapBatchScope::~TapBatchScope() {
    if (_outermost) {
        // Flushes before releasing the queue so datagrams added during the scope still reach the
        // tap.
        const TestRouter* router = tapQueue.router;
        router->flushTap();
        tapQueue.router = nullptr;
    }
}

}  // namespace TestSupport
