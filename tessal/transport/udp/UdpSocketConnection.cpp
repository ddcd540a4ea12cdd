#include "tessal/transport/udp/UdpSocketConnection.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/Transformer.h"
#include "common/net/AsyncAddressResolver.h"
#include "common/packets/IPooledPacket.h"
#include "common/pools/ReferencedBuffer.h"
#include "tessal/transport/core/IPacketReceiver.h"

namespace {

constexpr const char* kBroadcastAddress = "255.255.255.255";
constexpr size_t kKillPacketBytes = 32;

unsigned long lastErrno() {
    return static_cast<unsigned long>(errno);
}

// A numeric address text (an IPv6 link-local one may carry "%ifname") as a
// socket address with the scope kept, port 0.
bool numericAddress(const std::string& text, int family, struct sockaddr_storage& out) {
    struct addrinfo hints {};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo* result = nullptr;
    if (::getaddrinfo(text.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        return false;
    }
    std::memset(&out, 0, sizeof(out));
    std::memcpy(&out, result->ai_addr, std::min<size_t>(result->ai_addrlen, sizeof(out)));
    ::freeaddrinfo(result);
    return true;
}

bool setIntOption(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

}  // namespace

UdpSocketConnection::UdpSocketConnection(const char* name, int queueKind, IPacketReceiver* receiver,
                                         uint64_t connectionId)
    : IDatagramSocketConnection(name, queueKind, receiver, connectionId), _ring(kMaxQueuedItems) {
    setLogTag("udp." + _constructionName);

    _rx.bytes.reset(new uint8_t[kReceiveBatch * kReceiveBufferBytes]);
    // new[] of bytes is aligned for any fundamental type, cmsghdr included.
    _rx.control.reset(new uint8_t[kReceiveBatch * kControlBytes]);
    _rx.messages.resize(kReceiveBatch);
    _rx.vectors.resize(kReceiveBatch);
    _rx.senders.resize(kReceiveBatch);
    _rx.delivered.resize(kReceiveBatch);
    for (unsigned i = 0; i < kReceiveBatch; ++i) {
        _rx.vectors[i].iov_base = _rx.bytes.get() + i * kReceiveBufferBytes;
        _rx.vectors[i].iov_len = kReceiveBufferBytes;
        struct msghdr& header = _rx.messages[i].msg_hdr;
        header.msg_iov = &_rx.vectors[i];
        header.msg_iovlen = 1;
        header.msg_name = &_rx.senders[i];
    }
}

UdpSocketConnection::~UdpSocketConnection() {
    // A connection deleted while running would leave its threads on a dead
    // object: stop it first.
    if (_started.load() || _readerThread.joinable()) {
        stop();
    }
    closeWakeupSocket();
    releaseQueuedItems();
}

// ---------------------------------------------------------------------------
// Timing rules

UdpSocketConnection::SelectPeriod UdpSocketConnection::selectPeriodFor(bool multicastRx, int rejoinSecs) {
    if (!multicastRx) {
        return {30, 15};
    }
    if (rejoinSecs > 5) {
        return {rejoinSecs - 1, (rejoinSecs - 1) / 2};
    }
    return {5, 2};
}

int UdpSocketConnection::selectSecsFor(bool multicastRx, int rejoinSecs, uint32_t random) {
    const SelectPeriod period = selectPeriodFor(multicastRx, rejoinSecs);
    if (period.spreadSecs < 1) {
        return period.baseSecs;
    }
    return period.baseSecs + static_cast<int>(random % static_cast<uint32_t>(period.spreadSecs));
}

int UdpSocketConnection::rejoinAfterSecs(int rejoinSecs, uint32_t random) {
    // Half an interval below 2 s is 0 (or negative): no spread then, rather
    // than a division by zero.
    const int half = rejoinSecs / 2;
    if (half < 1) {
        return rejoinSecs;
    }
    return rejoinSecs + static_cast<int>(random % static_cast<uint32_t>(half));
}

int64_t UdpSocketConnection::randomPauseMs() const {
    return 100 + static_cast<int64_t>(Crypto::randomUint32() % 1500);
}

uint16_t UdpSocketConnection::getWakeupPort() const {
    return _wakeupSocket.valid() ? ntohs(_wakeupAddress.sin_port) : 0;
}

// ---------------------------------------------------------------------------
// Start and stop

bool UdpSocketConnection::start() {
    if (_started.load()) {
        return true;
    }
    _restartRequested.store(false);
    _sendFailures = 0;
    TESSAL_LOGD(_logTag.c_str(), "starting rx=%s:%d, tx=%s:%d", _rxAddress.c_str(), _rxPort, _txAddress.c_str(),
                _txPort);
    _started.store(true);

    const char* failure = nullptr;
    do {
        _family = Utils::getAddressFamily(_rxAddress.c_str());
        if (_family == -1) {
            failure = "invalid ip address family";
            break;
        }

        _txSocketAddressLength = 0;
        for (auto& entry : _additionalAddresses) {
            entry.resolvedLength = 0;
            if (entry.address.empty() || entry.port < 1) {
                failure = "invalid additional TX address and/or port";
                break;
            }
            if (Utils::getAddressType(entry.address.c_str()) == 0) {
                failure = "invalid additional TX address";
                break;
            }
            const int length = Utils::resolveAddress(entry.address.c_str(), static_cast<uint16_t>(entry.port),
                                                     &entry.resolved, _family);
            if (length < 0) {
                failure = "invalid additional TX address";
                break;
            }
            entry.resolvedLength = static_cast<socklen_t>(length);
        }
        if (failure != nullptr) {
            break;
        }

        if (hasTxTarget()) {
            const int length =
                Utils::resolveAddress(_txAddress.c_str(), static_cast<uint16_t>(_txPort), &_txSocketAddress, _family);
            if (length < 0) {
                failure = "invalid target ip address";
                break;
            }
            _txSocketAddressLength = static_cast<socklen_t>(length);
        }

        _rxAddressKind = Utils::getAddressType(_rxAddress.c_str());
        _txAddressKind = Utils::getAddressType(_txAddress.c_str());
        _rxBroadcast = _family == AF_INET && _rxAddress == kBroadcastAddress;
        _txBroadcast = _family == AF_INET && _txAddress == kBroadcastAddress;

        // Descriptor 0 is a valid socket when standard input is closed.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            TESSAL_LOGE(_logTag.c_str(), "cannot create wakeup socket - errno=%lu", lastErrno());
            failure = "cannot create wakeup socket";
            break;
        }
        _wakeupSocket.setFd(fd);
        std::memset(&_wakeupAddress, 0, sizeof(_wakeupAddress));
        _wakeupAddress.sin_family = AF_INET;
        _wakeupAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _wakeupAddress.sin_port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&_wakeupAddress), sizeof(_wakeupAddress)) != 0) {
            failure = "bind() failed for wakeup socket";
            break;
        }
        socklen_t length = sizeof(_wakeupAddress);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&_wakeupAddress), &length) != 0) {
            failure = "getsockname() failed for wakeup socket";
            break;
        }

        _pauseWake.reset();
        _readerStarted.reset();
        _readerEnded.reset();
        try {
            _readerThread = std::thread(&UdpSocketConnection::readerThread, this);
        } catch (const std::system_error&) {
            failure = "cannot start reader thread";
            break;
        }
        _readerStarted.wait();
        return true;
    } while (false);

    closeWakeupSocket();
    TESSAL_LOGF(_logTag.c_str(), "exception encountered in start() [%s]", failure);
    _started.store(false);
    return false;
}

bool UdpSocketConnection::stop() {
    if (!_started.load()) {
        closeWakeupSocket();
        return true;
    }
    _started.store(false);
    _pauseWake.notify();

    if (_wakeupSocket.valid()) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        char kill[kKillPacketBytes];
        std::memset(kill, 'A', sizeof(kill));
        if (fd >= 0 && ::sendto(fd, kill, sizeof(kill), 0, reinterpret_cast<const sockaddr*>(&_wakeupAddress),
                                sizeof(_wakeupAddress)) == static_cast<ssize_t>(sizeof(kill))) {
            TESSAL_LOGD(_logTag.c_str(), "sent kill packet");
        } else {
            TESSAL_LOGE(_logTag.c_str(), "sendto failed for wakeup socket");
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }

    if (_readerThread.joinable()) {
        _readerEnded.wait();
        _readerThread.join();
    }

    if (isMulticastRx() && _rxEnabled.load() && _rxSocket.valid()) {
        leaveGroup();
    }
    closeSockets();
    closeWakeupSocket();
    // Without a sender nothing took them out: they are discarded now, so
    // that the drop count is whole once stop returns.
    releaseQueuedItems();
    return true;
}

void UdpSocketConnection::closeSockets() {
    _rxFd.store(-1);
    _txFd.store(-1);
    _rxSocket.close();
    _txSocket.close();
}

void UdpSocketConnection::closeWakeupSocket() {
    _wakeupSocket.close();
}

// ---------------------------------------------------------------------------
// Reader

void UdpSocketConnection::pauseWhileStarted(int64_t ms) {
    const int64_t deadline = Utils::steadyNowMs() + ms;
    while (_started.load()) {
        const int64_t remaining = deadline - Utils::steadyNowMs();
        if (remaining <= 0) {
            break;
        }
        _pauseWake.waitFor(static_cast<uint64_t>(std::min<int64_t>(remaining, 100)));
    }
}

void UdpSocketConnection::readerThread() {
    PlatformSetThreadName("udpSocketReader");
    const char* tag = _logTag.c_str();
    TESSAL_LOGD(tag, "{%p} starting reader", static_cast<void*>(this));
    _readerStarted.notify();
    closeSockets();

    int64_t pauseMs = 0;
    while (_started.load()) {
        stopSender();
        closeSockets();
        if (pauseMs > 0) {
            TESSAL_LOGD(tag, "{%p} pause for %ld before connection", static_cast<void*>(this),
                        static_cast<long>(pauseMs));
            pauseWhileStarted(pauseMs);
            if (!_started.load()) {
                break;
            }
        }

        TESSAL_LOGD(tag, "{%p} trying connection", static_cast<void*>(this));
        if (!setUpReceiveRun()) {
            if (_receiver != nullptr) {
                _receiver->onPacketReceiverConnectFailed(_connectionId);
            }
            pauseMs = std::min(pauseMs + kSetupPauseStepMs, kMaxSetupPauseMs);
            continue;
        }

        if (_receiver != nullptr) {
            _receiver->onPacketReceiverConnected(_connectionId);
        }
        if (hasTxTarget() && !startSender()) {
            pauseMs = randomPauseMs();
        } else {
            pauseMs = receiveLoop();
        }

        stopSender();
        if (_receiver != nullptr) {
            _receiver->onPacketReceiverDisconnected(_connectionId);
        }
    }

    stopSender();
    if (_receiver != nullptr) {
        _receiver->onPacketReceiverDisconnected(_connectionId);
    }
    // stop() joins right after this signal, so the object outlives the line
    // below.
    _readerEnded.notify();
    TESSAL_LOGD(tag, "{%p} done", static_cast<void*>(this));
}

bool UdpSocketConnection::setUpReceiveRun() {
    const char* tag = _logTag.c_str();
    void* self = static_cast<void*>(this);

    // Descriptor 0 is a valid socket when standard input is closed.
    const int rx = ::socket(_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (rx < 0) {
        TESSAL_LOGE(tag, "{%p} socket(RX) failed, errno=%lu", self, lastErrno());
        return false;
    }
    _rxSocket.setFd(rx);
    _rxFd.store(rx);
    const int tx = ::socket(_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (tx < 0) {
        TESSAL_LOGE(tag, "{%p} socket(TX) failed, errno=%lu", self, lastErrno());
        return false;
    }
    _txSocket.setFd(tx);
    _txFd.store(tx);

    if (_rxBroadcast && !setIntOption(rx, SOL_SOCKET, SO_BROADCAST, 1)) {
        TESSAL_LOGE(tag, "{%p} setsockopt(SO_BROADCAST(rx)) failed, errno=%lu", self, lastErrno());
        return false;
    }
    if (_txBroadcast && !setIntOption(tx, SOL_SOCKET, SO_BROADCAST, 1)) {
        TESSAL_LOGE(tag, "{%p} setsockopt(SO_BROADCAST(tx)) failed, errno=%lu", self, lastErrno());
        return false;
    }
    if (!Utils::setSocketReuseAddress(rx, true)) {
        TESSAL_LOGE(tag, "{%p} setsockopt(SO_REUSEADDR) failed, errno=%lu", self, lastErrno());
        return false;
    }
    setSocketBuffers(rx, "RX");
    setSocketBuffers(tx, "TX");

    if (_ttl > 0) {
        if (_txAddressKind == 2 || _txAddressKind == 4) {
            TESSAL_LOGD(tag, "{%p} setsockopt(IP_MULTICAST_TTL %d)", self, _ttl);
            const bool ok = _family == AF_INET ? setIntOption(tx, IPPROTO_IP, IP_MULTICAST_TTL, _ttl)
                                               : setIntOption(tx, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, _ttl);
            if (!ok) {
                TESSAL_LOGE(tag, "{%p} setsockopt(IP_MULTICAST_TTL) failed, errno=%lu", self, lastErrno());
                return false;
            }
        } else {
            // An IPv6 socket gets the unicast hop limit: IP_TTL would leave it
            // unchanged.
            TESSAL_LOGD(tag, "{%p} setsockopt(IP_TTL %d)", self, _ttl);
            if (Utils::setSocketTtl(tx, _ttl) != 0) {
                TESSAL_LOGE(tag, "{%p} setsockopt(IP_TTL) failed, errno=%lu", self, lastErrno());
                return false;
            }
        }
    }

    std::string nicText;
    struct sockaddr_storage nicAddress {};
    if (!Utils::getFirstIpForNicByName(_nicName.c_str(), _family, nicText) ||
        !numericAddress(nicText, _family, nicAddress)) {
        TESSAL_LOGE(tag, "{%p} getFirstIpForNicByName('%s', %d) failed, errno=%lu", self, _nicName.c_str(), _family,
                    lastErrno());
        return false;
    }
    _nicAddressText = nicText;
    std::memset(&_ownAddress, 0, sizeof(_ownAddress));
    if (_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&_ownAddress)->sin_addr =
            reinterpret_cast<const sockaddr_in*>(&nicAddress)->sin_addr;
    } else {
        reinterpret_cast<sockaddr_in6*>(&_ownAddress)->sin6_addr =
            reinterpret_cast<const sockaddr_in6*>(&nicAddress)->sin6_addr;
    }

    // Ports outside 0..65535 (the unset -1 among them) bind to a port the
    // system chooses.
    const uint16_t rxPort = htons((_rxPort >= 0 && _rxPort <= 65535) ? static_cast<uint16_t>(_rxPort) : 0);
    struct sockaddr_storage bindAddress {};
    socklen_t bindLength = 0;
    if (_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&bindAddress);
        in->sin_family = AF_INET;
        in->sin_port = rxPort;
        if (_rxAddressKind == 2) {
            ::inet_pton(AF_INET, _rxAddress.c_str(), &in->sin_addr);
        } else if (_rxBroadcast) {
            in->sin_addr.s_addr = htonl(INADDR_ANY);
        } else {
            in->sin_addr = reinterpret_cast<const sockaddr_in*>(&nicAddress)->sin_addr;
        }
        bindLength = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&bindAddress);
        if (_rxAddressKind == 4) {
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_any;
        } else {
            std::memcpy(in6, &nicAddress, sizeof(sockaddr_in6));
        }
        in6->sin6_port = rxPort;
        bindLength = sizeof(sockaddr_in6);
    }
    if (::bind(rx, reinterpret_cast<sockaddr*>(&bindAddress), bindLength) != 0) {
        TESSAL_LOGE(tag, "{%p} bind(RX) failed, errno=%lu", self, lastErrno());
        return false;
    }

    if (Utils::setSocketTransmitPriority(tx, _txPriority) < 0) {
        TESSAL_LOGE(tag, "{%p} setSocketTransmitPriority failed, errno=%lu", self, lastErrno());
        return false;
    }

    if (isMulticastRx()) {
        if (_family == AF_INET) {
            const in_addr nic = reinterpret_cast<const sockaddr_in*>(&nicAddress)->sin_addr;
            if (::setsockopt(rx, IPPROTO_IP, IP_MULTICAST_IF, &nic, sizeof(nic)) != 0) {
                TESSAL_LOGE(tag, "{%p} v4 setsockopt(IP_MULTICAST_IF.RX) failed, errno=%lu", self, lastErrno());
                return false;
            }
            if (::setsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF, &nic, sizeof(nic)) != 0) {
                TESSAL_LOGE(tag, "{%p} v4 setsockopt(IP_MULTICAST_IF.TX) failed, errno=%lu", self, lastErrno());
                return false;
            }
            std::memset(&_membership4, 0, sizeof(_membership4));
            ::inet_pton(AF_INET, _rxAddress.c_str(), &_membership4.imr_multiaddr);
            _membership4.imr_interface = nic;
        } else {
            // The interface may have been named by its display name.
            Utils::NicInfo nic;
            const unsigned int index =
                Utils::getNicByName(_nicName.c_str(), AF_INET6, nic) ? ::if_nametoindex(nic.name.c_str()) : 0;
            if (!setIntOption(rx, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(index))) {
                TESSAL_LOGE(tag, "{%p} v6 setsockopt(IP_MULTICAST_IF.RX) failed, errno=%lu", self, lastErrno());
                return false;
            }
            if (!setIntOption(tx, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(index))) {
                TESSAL_LOGE(tag, "{%p} v6 setsockopt(IP_MULTICAST_IF.TX) failed, errno=%lu", self, lastErrno());
                return false;
            }
            std::memset(&_membership6, 0, sizeof(_membership6));
            ::inet_pton(AF_INET6, _rxAddress.c_str(), &_membership6.ipv6mr_multiaddr);
            _membership6.ipv6mr_interface = index;
        }

        if (_rxEnabled.load() && !joinGroup()) {
            TESSAL_LOGE(tag, "{%p} internalJoinMcGroup() failed, errno=%lu", self, lastErrno());
            return false;
        }

        if (_family == AF_INET) {
            const unsigned char loop = 0;
            if (::setsockopt(rx, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
                TESSAL_LOGE(tag, "{%p} v4 setsockopt(IP_MULTICAST_LOOP) failed, errno=%lu", self, lastErrno());
                return false;
            }
            if (!setIntOption(rx, IPPROTO_IP, IP_PKTINFO, 1)) {
                TESSAL_LOGE(tag, "{%p} v4 setsockopt(IP_PKTINFO) failed, errno=%lu", self, lastErrno());
                return false;
            }
        } else {
            if (!setIntOption(rx, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 0)) {
                TESSAL_LOGE(tag, "{%p} v6 setsockopt(IP_MULTICAST_LOOP) failed, errno=%lu", self, lastErrno());
                return false;
            }
            if (!setIntOption(rx, IPPROTO_IPV6, IPV6_2292PKTINFO, 1)) {
                TESSAL_LOGE(tag, "{%p} v6 setsockopt(IP_PKTINFO) failed, errno=%lu", self, lastErrno());
                return false;
            }
        }
    }

    _lastJoinMs = Utils::steadyNowMs();
    const SelectPeriod period = selectPeriodFor(isMulticastRx(), _multicastRejoinSecs);
    if (isMulticastRx() && _multicastRejoinSecs > 5) {
        TESSAL_LOGD(tag, "{%p} connected RX %s:%d TX %s:%d - selectSecs set to %d seconds based on multicast rejoin",
                    self, _rxAddress.c_str(), _rxPort, _txAddress.c_str(), _txPort, period.baseSecs);
    } else if (isMulticastRx()) {
        TESSAL_LOGD(tag,
                    "{%p} connected RX %s:%d TX %s:%d - selectSecs set to %d seconds due to multicast rejoin being "
                    "too short",
                    self, _rxAddress.c_str(), _rxPort, _txAddress.c_str(), _txPort, period.baseSecs);
    } else {
        TESSAL_LOGD(tag, "{%p} connected RX %s:%d TX %s:%d - selectSecs set to %d seconds due to unicast operation",
                    self, _rxAddress.c_str(), _rxPort, _txAddress.c_str(), _txPort, period.baseSecs);
    }
    _selectSecs = selectSecsFor(isMulticastRx(), _multicastRejoinSecs, Crypto::randomUint32());
    TESSAL_LOGD(tag, "{%p} selectSecs finalized to %d seconds", self, _selectSecs);
    return true;
}

int64_t UdpSocketConnection::receiveLoop() {
    const char* tag = _logTag.c_str();
    void* self = static_cast<void*>(this);
    const int rx = _rxSocket.fd();

    while (_started.load() && !_restartRequested.load()) {
        // poll rather than select: a descriptor number above FD_SETSIZE must
        // not write past an fd_set.
        struct pollfd fds[2] = {{rx, POLLIN | POLLPRI, 0}, {_wakeupSocket.fd(), POLLIN, 0}};
        const int n = ::poll(fds, 2, _selectSecs * 1000);
        const int savedErrno = errno;
        _readerWakeups.fetch_add(1);

        if (!_started.load()) {
            TESSAL_LOGD(tag, "{%p} not running - exiting read loop", self);
            return 0;
        }
        if (n < 0 || ((fds[0].revents | fds[1].revents) & POLLNVAL) != 0) {
            TESSAL_LOGE(tag, "{%p} select() failed - exiting read loop, errno=%lu", self,
                        static_cast<unsigned long>(n < 0 ? savedErrno : EBADF));
            return randomPauseMs();
        }
        if ((fds[0].revents & POLLPRI) != 0) {
            TESSAL_LOGE(tag, "{%p} socket exception - exiting read loop", self);
            return randomPauseMs();
        }
        // Anyone on this host can send to the wake-up socket; a datagram left
        // unread there would make every later wait return at once.
        if ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            discardWakeupDatagram();
        }
        if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0 && !receiveAvailable()) {
            return randomPauseMs();
        }
        if (n == 0 && isMulticastRx()) {
            const int64_t afterMs =
                static_cast<int64_t>(rejoinAfterSecs(_multicastRejoinSecs, Crypto::randomUint32())) * 1000;
            if (Utils::steadyNowMs() - _lastJoinMs >= afterMs) {
                if (!rejoinGroup()) {
                    TESSAL_LOGW(tag, "{%p} internalRejoinMcGroup() failed - exiting read loop, errno=%lu", self,
                                lastErrno());
                    return randomPauseMs();
                }
                _lastJoinMs = Utils::steadyNowMs();
            }
        }
    }

    if (_restartRequested.load()) {
        TESSAL_LOGI(tag, "{%p} restart has been requested - exiting read loop", self);
        _restartRequested.store(false);
    }
    return 0;
}

void UdpSocketConnection::discardWakeupDatagram() {
    uint8_t scratch[64];
    (void)::recv(_wakeupSocket.fd(), scratch, sizeof(scratch), MSG_DONTWAIT);
}

void UdpSocketConnection::setSocketBuffers(int fd, const char* which) {
    if (_socketBufferBytes <= 0) {
        return;
    }
    for (int option : {SO_RCVBUF, SO_SNDBUF}) {
        // The kernel caps the request at its limit (net.core.rmem_max and
        // wmem_max) and reports twice what it grants.
        (void)setIntOption(fd, SOL_SOCKET, option, _socketBufferBytes);
        int granted = 0;
        socklen_t length = sizeof(granted);
        if (::getsockopt(fd, SOL_SOCKET, option, &granted, &length) == 0 && granted / 2 < _socketBufferBytes &&
            !_bufferShortNoted) {
            _bufferShortNoted = true;
            TESSAL_LOGD(_logTag.c_str(), "{%p} %s %s buffer of %d bytes asked, the kernel granted %d",
                        static_cast<void*>(this), which, option == SO_RCVBUF ? "receive" : "send", _socketBufferBytes,
                        granted / 2);
        }
    }
}

bool UdpSocketConnection::receiveAvailable() {
    for (int round = 0; round < kMaxReceiveBatchesPerWake; ++round) {
        const int n = receiveBatch();
        if (n < 0) {
            return false;
        }
        // A short batch emptied the socket. A stop or a restart request is
        // seen between full ones, as between single reads.
        if (n < static_cast<int>(kReceiveBatch) || !_started.load(std::memory_order_relaxed) ||
            _restartRequested.load(std::memory_order_relaxed)) {
            return true;
        }
    }
    return true;
}

int UdpSocketConnection::receiveBatch() {
    const bool multicast = isMulticastRx();
    for (unsigned i = 0; i < kReceiveBatch; ++i) {
        // The kernel shortens these to what it wrote: give each its full room
        // again.
        struct msghdr& header = _rx.messages[i].msg_hdr;
        header.msg_namelen = sizeof(struct sockaddr_storage);
        // Only multicast receive asks for packet information.
        header.msg_control = multicast ? _rx.control.get() + i * kControlBytes : nullptr;
        header.msg_controllen = multicast ? kControlBytes : 0;
        header.msg_flags = 0;
    }
    // MSG_TRUNC makes each length the datagram's real one, so a longer one is
    // seen for what it is instead of being delivered cut short.
    const int n = ::recvmmsg(_rxSocket.fd(), _rx.messages.data(), kReceiveBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return 0;
        }
        TESSAL_LOGW(_logTag.c_str(), "{%p} read %zd bytes - exiting read loop", static_cast<void*>(this),
                    static_cast<ssize_t>(n));
        return -1;
    }
    size_t ready = 0;
    for (int i = 0; i < n; ++i) {
        if (ReferencedBuffer* buffer = takeDatagram(static_cast<unsigned>(i))) {
            _rx.delivered[ready++] = buffer;
        }
    }
    if (ready > 0) {
        _receiver->onPacketsReceived(_connectionId, _rx.delivered.data(), ready);
    }
    return n;
}

ReferencedBuffer* UdpSocketConnection::takeDatagram(unsigned i) {
    const struct mmsghdr& message = _rx.messages[i];
    const size_t n = message.msg_len;
    if (n == 0) {
        // An empty datagram is legal UDP, and anybody may send one: it is no
        // reason to tear the connection down.
        return nullptr;
    }
    if (n > kReceiveBufferBytes || (message.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
        const int64_t now = Utils::steadyNowMs();
        if (!_oversizeWarned || now - _lastOversizeWarningMs >= kOversizeWarningIntervalMs) {
            _oversizeWarned = true;
            _lastOversizeWarningMs = now;
            TESSAL_LOGW(_logTag.c_str(), "{%p} dropped a datagram of %zd bytes - the receive buffer holds %zu",
                        static_cast<void*>(this), static_cast<ssize_t>(n), kReceiveBufferBytes);
        }
        return nullptr;
    }
    struct sockaddr_storage& sender = _rx.senders[i];
    // The receiver gets the whole storage: what the kernel did not write
    // must not be left from an earlier datagram.
    const socklen_t written = message.msg_hdr.msg_namelen;
    if (written < sizeof(sender)) {
        std::memset(reinterpret_cast<uint8_t*>(&sender) + written, 0, sizeof(sender) - written);
    }
    if (isMulticastRx()) {
        // A datagram without packet information has no destination to match.
        struct sockaddr_storage destination {};
        (void)Utils::packetDestination(message.msg_hdr, &destination);
        if (isOwnTransmission(sender) || isForeignGroup(destination)) {
            return nullptr;
        }
    }
    if (!_rxEnabled.load(std::memory_order_relaxed) || _receiver == nullptr) {
        return nullptr;
    }
    ReferencedBuffer* buffer = _receiver->onPacketReceiverAllocateReferencedBuffer(
        _connectionId, static_cast<const uint8_t*>(_rx.vectors[i].iov_base), n);
    if (buffer != nullptr) {
        buffer->sideData().assign(reinterpret_cast<const uint8_t*>(&sender), sizeof(sender));
    }
    return buffer;
}

bool UdpSocketConnection::isOwnTransmission(const struct sockaddr_storage& sender) {
    // Without a transmit target nothing is ever sent (and the transmit socket
    // has no port to compare).
    if (!hasTxTarget()) {
        return false;
    }
    if (_family == AF_INET) {
        const auto* from = reinterpret_cast<const sockaddr_in*>(&sender);
        const auto* own = reinterpret_cast<const sockaddr_in*>(&_ownAddress);
        return from->sin_addr.s_addr == own->sin_addr.s_addr && from->sin_port == _txSocket.getLocalPort();
    }
    // The interface identifier (the last 8 bytes) tells our own address apart
    // whatever prefix the datagram was sent from.
    const auto* from = reinterpret_cast<const sockaddr_in6*>(&sender);
    const auto* own = reinterpret_cast<const sockaddr_in6*>(&_ownAddress);
    return std::memcmp(from->sin6_addr.s6_addr + 8, own->sin6_addr.s6_addr + 8, 8) == 0 &&
           from->sin6_port == _txSocket.getLocalPort();
}

bool UdpSocketConnection::isForeignGroup(const struct sockaddr_storage& destination) const {
    if (_family == AF_INET) {
        const auto* to = reinterpret_cast<const sockaddr_in*>(&destination);
        return to->sin_addr.s_addr != _membership4.imr_multiaddr.s_addr;
    }
    const auto* to = reinterpret_cast<const sockaddr_in6*>(&destination);
    return std::memcmp(&to->sin6_addr, &_membership6.ipv6mr_multiaddr, sizeof(in6_addr)) != 0;
}

// ---------------------------------------------------------------------------
// Multicast membership

bool UdpSocketConnection::joinGroup() {
    if (!isMulticastRx()) {
        TESSAL_LOGF(_logTag.c_str(), "call to internalJoinMcGroup on non-multicast RX!");
        return false;
    }
    if (_family == AF_INET) {
        return ::setsockopt(_rxSocket.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &_membership4, sizeof(_membership4)) == 0;
    }
    return ::setsockopt(_rxSocket.fd(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &_membership6, sizeof(_membership6)) == 0;
}

bool UdpSocketConnection::leaveGroup() {
    if (!isMulticastRx()) {
        TESSAL_LOGF(_logTag.c_str(), "call to internalLeaveMcGroup on non-multicast RX!");
        return false;
    }
    if (_family == AF_INET) {
        return ::setsockopt(_rxSocket.fd(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &_membership4, sizeof(_membership4)) == 0;
    }
    return ::setsockopt(_rxSocket.fd(), IPPROTO_IPV6, IPV6_LEAVE_GROUP, &_membership6, sizeof(_membership6)) == 0;
}

bool UdpSocketConnection::rejoinGroup() {
    if (!isMulticastRx()) {
        TESSAL_LOGF(_logTag.c_str(), "call to internalRejoinMcGroup on non-multicast RX!");
        return false;
    }
    if (!_rxEnabled.load()) {
        return true;
    }
    (void)leaveGroup();
    return joinGroup();
}

// ---------------------------------------------------------------------------
// Sender

bool UdpSocketConnection::startSender() {
    _senderStarted.reset();
    _senderEnded.reset();
    _senderRunning.store(true);
    try {
        _senderThread = std::thread(&UdpSocketConnection::senderThread, this);
    } catch (const std::system_error&) {
        _senderRunning.store(false);
        TESSAL_LOGE(_logTag.c_str(), "{%p} cannot start sender thread - exiting read loop", static_cast<void*>(this));
        return false;
    }
    _senderStarted.wait();
    // Packets queued between receive runs go out now.
    _sendEvent.notify();
    return true;
}

void UdpSocketConnection::stopSender() {
    _senderRunning.store(false);
    _sendEvent.notify();
    if (_senderThread.joinable()) {
        _senderEnded.wait();
        _senderThread.join();
    }
}

void UdpSocketConnection::senderThread() {
    PlatformSetThreadName("udpSocketSender");
    const char* tag = _logTag.c_str();
    void* self = static_cast<void*>(this);
    TESSAL_LOGD(tag, "{%p} starting sender", self);
    _sendFailures = 0;
    prepareSendMessages();
    {
        std::lock_guard<std::mutex> guard(_queueLock);
        _senderWaiting = true;
    }
    _senderStarted.notify();

    bool leave = false;
    while (!leave && _started.load() && _senderRunning.load()) {
        _sendEvent.wait();
        while (_started.load() && _senderRunning.load()) {
            const size_t count = takeSendBatch();
            if (count == 0) {
                break;
            }
            const size_t failed = sendBatch(count);
            for (size_t i = 0; i < count && i <= failed; ++i) {
                releaseItem(_sending[i]);
            }
            if (failed == count) {
                _sendFailures = 0;
                continue;
            }
            // The failed item is lost; the ones behind it wait for the next
            // attempt.
            _dropCount.fetch_add(1, std::memory_order_relaxed);
            putBack(failed + 1, count);
            if (failed > 0) {
                _sendFailures = 0;
            }
            if (const uint64_t lines = _sendFailureLines.note()) {
                if (_sending[failed].packet != nullptr) {
                    TESSAL_LOGW(tag, "{%p} internalSend[2-IPooledPacket] failed (%lu since the last report)", self,
                                static_cast<unsigned long>(lines));
                } else {
                    TESSAL_LOGW(tag, "{%p} internalSend[ReferencedBuffer-2] failed (%lu since the last report)", self,
                                static_cast<unsigned long>(lines));
                }
            }
            for (size_t i = 0; i < count; ++i) {
                _sending[i] = QueueItem{};
            }
            if (++_sendFailures >= kMaxSendFailures) {
                TESSAL_LOGW(tag, "{%p} send failures exceeded limit - scheduling object restart", self);
                _restartRequested.store(true);
                leave = true;
            }
            // Wait for the next enqueue before trying again.
            break;
        }
    }

    {
        std::lock_guard<std::mutex> guard(_queueLock);
        _inHand = 0;
    }
    releaseQueuedItems();
    // The reader joins right after this signal, so the object outlives the
    // line below.
    _senderEnded.notify();
    TESSAL_LOGD(tag, "{%p} sender ended", self);
}

void UdpSocketConnection::prepareSendMessages() {
    _txDestinations = 1;
    for (const auto& entry : _additionalAddresses) {
        _txDestinations += entry.resolvedLength != 0 ? 1 : 0;
    }
    const size_t messages = kSendBatch * _txDestinations;
    _sending.assign(kSendBatch, QueueItem{});
    _txMessages.assign(messages, mmsghdr{});
    _txVectors.assign(messages, iovec{});
    _txItemOf.assign(messages, 0);
    for (size_t m = 0; m < messages; ++m) {
        _txMessages[m].msg_hdr.msg_iov = &_txVectors[m];
        _txMessages[m].msg_hdr.msg_iovlen = 1;
    }
}

size_t UdpSocketConnection::takeSendBatch() {
    std::lock_guard<std::mutex> guard(_queueLock);
    size_t count = 0;
    while (_ringCount > 0 && count < kSendBatch) {
        _sending[count++] = _ring[_ringHead];
        _ring[_ringHead] = QueueItem{};
        _ringHead = (_ringHead + 1) % kMaxQueuedItems;
        _ringCount--;
    }
    _inHand = count;
    if (count == 0) {
        _senderWaiting = true;
    }
    return count;
}

size_t UdpSocketConnection::sendBatch(size_t count) {
    // One message per item and destination, the transmit address first: the
    // order single sends would go out in.
    size_t messages = 0;
    size_t built = count;
    for (size_t i = 0; i < count; ++i) {
        const QueueItem& item = _sending[i];
        const uint8_t* data = nullptr;
        size_t length = 0;
        if (item.packet != nullptr) {
            data = item.packet->getData();
            length = item.packet->getSize();
        } else {
            const uint64_t total = item.buffer->data().length();
            if (_txBufferOffset > total) {
                built = i;
                break;
            }
            data = item.buffer->data().data() + _txBufferOffset;
            length = static_cast<size_t>(total - _txBufferOffset);
        }
        auto add = [&](const struct sockaddr_storage& to, socklen_t toLength) {
            _txVectors[messages] = {const_cast<uint8_t*>(data), length};
            struct msghdr& header = _txMessages[messages].msg_hdr;
            header.msg_name = const_cast<struct sockaddr_storage*>(&to);
            header.msg_namelen = toLength;
            _txItemOf[messages] = i;
            messages++;
        };
        add(_txSocketAddress, _txSocketAddressLength);
        for (const auto& entry : _additionalAddresses) {
            if (entry.resolvedLength != 0) {
                add(entry.resolved, entry.resolvedLength);
            }
        }
    }

    const int fd = _txSocket.fd();
    size_t next = 0;
    while (next < messages) {
        const int sent = ::sendmmsg(fd, &_txMessages[next], static_cast<unsigned>(messages - next), 0);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return _txItemOf[next];
        }
        if (sent == 0) {
            return _txItemOf[next];
        }
        for (size_t m = next; m < next + static_cast<size_t>(sent); ++m) {
            if (_txMessages[m].msg_len != _txVectors[m].iov_len) {
                return _txItemOf[m];
            }
        }
        next += static_cast<size_t>(sent);
    }
    return built;
}

void UdpSocketConnection::putBack(size_t from, size_t count) {
    size_t kept = count;  // [kept, count) went back
    {
        std::lock_guard<std::mutex> guard(_queueLock);
        // Newest first, each in front of the last: they end up in their order
        // ahead of what was queued since. A full queue loses the oldest.
        while (kept > from && _ringCount < kMaxQueuedItems) {
            _ringHead = (_ringHead + kMaxQueuedItems - 1) % kMaxQueuedItems;
            _ring[_ringHead] = _sending[--kept];
            _ringCount++;
        }
        _inHand = 0;
        // The sender waits for the next enqueue before it tries again.
        _senderWaiting = true;
    }
    for (size_t i = from; i < kept; ++i) {
        discard(_sending[i]);
    }
}

void UdpSocketConnection::releaseItem(const QueueItem& item) {
    if (item.packet != nullptr) {
        item.packet->release();
    }
    if (item.buffer != nullptr) {
        item.buffer->release();
    }
}

void UdpSocketConnection::discard(const QueueItem& item) {
    if (item.packet == nullptr && item.buffer == nullptr) {
        return;
    }
    releaseItem(item);
    _dropCount.fetch_add(1, std::memory_order_relaxed);
}

void UdpSocketConnection::releaseQueuedItems() {
    for (;;) {
        QueueItem item;
        {
            std::lock_guard<std::mutex> guard(_queueLock);
            if (_ringCount == 0) {
                return;
            }
            item = _ring[_ringHead];
            _ring[_ringHead] = QueueItem{};
            _ringHead = (_ringHead + 1) % kMaxQueuedItems;
            _ringCount--;
        }
        discard(item);
    }
}

// ---------------------------------------------------------------------------
// Queue

void UdpSocketConnection::push(const QueueItem& item) {
    QueueItem dropped;
    bool wake;
    {
        std::lock_guard<std::mutex> guard(_queueLock);
        wake = _senderWaiting;
        _senderWaiting = false;
        if (_ringCount == kMaxQueuedItems) {
            // Full: the oldest item makes room.
            dropped = _ring[_ringHead];
            _ring[_ringHead] = QueueItem{};
            _ringHead = (_ringHead + 1) % kMaxQueuedItems;
            _ringCount--;
        }
        _ring[(_ringHead + _ringCount) % kMaxQueuedItems] = item;
        _ringCount++;
    }
    if (dropped.packet != nullptr || dropped.buffer != nullptr) {
        discard(dropped);
        // A sender that cannot keep up would otherwise log a line per
        // datagram, as fast as they come.
        if (const uint64_t lines = _overflowLines.note()) {
            TESSAL_LOGE(_logTag.c_str(), "{%p} queue overflowing - discarded %lu packets since the last report",
                        static_cast<void*>(this), static_cast<unsigned long>(lines));
        }
    }
    if (wake) {
        _sendEvent.notify();
    }
}

void UdpSocketConnection::enqueue(IPooledPacket* packet) {
    if (packet == nullptr) {
        return;
    }
    if (!_started.load() || !_txEnabled.load() || packet->getSize() == 0) {
        // Every packet handed over goes back to its pool, and counts as
        // discarded: its sender counted it as sent.
        QueueItem item;
        item.packet = packet;
        discard(item);
        return;
    }
    QueueItem item;
    item.packet = packet;
    push(item);
}

void UdpSocketConnection::enqueue(ReferencedBuffer* buffer) {
    if (buffer == nullptr) {
        return;
    }
    if (!_started.load() || !_txEnabled.load()) {
        _dropCount.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    buffer->addRef();
    QueueItem item;
    item.buffer = buffer;
    push(item);
}

bool UdpSocketConnection::isQueueEmpty() {
    if (!_started.load()) {
        return true;
    }
    std::lock_guard<std::mutex> guard(_queueLock);
    return _ringCount == 0 && _inHand == 0;
}

int UdpSocketConnection::getRxSocket() {
    return _rxFd.load();
}

int UdpSocketConnection::getTxSocket() {
    return _txFd.load();
}
