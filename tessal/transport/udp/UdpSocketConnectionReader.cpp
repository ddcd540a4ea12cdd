// The UDP connection's reader thread, "udpSocketReader": its cycle (set up a
// receive run, run it, and after it ended set up again, pausing longer while
// set-ups fail), and the receive run itself: waiting for datagrams, reading
// them in batches, filtering and handing them to the receiver, renewing the
// multicast membership when idle.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/Transformer.h"
#include "common/pools/ReferencedBuffer.h"
#include "tessal/transport/core/IPacketReceiver.h"
#include "tessal/transport/udp/UdpSocketConnection.h"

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
        // An ICMP error from anywhere (a refused port) ends up here.
        TESSAL_LOG_LIMITED(TESSAL_LOGW, _logTag.c_str(), this, "{%p} read %zd bytes - exiting read loop",
                           static_cast<void*>(this), static_cast<ssize_t>(n));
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
        TESSAL_LOG_LIMITED_EVERY(kOversizeWarningIntervalMs, TESSAL_LOGW, _logTag.c_str(), this,
                                 "{%p} dropped a datagram of %zd bytes - the receive buffer holds %zu",
                                 static_cast<void*>(this), static_cast<ssize_t>(n), kReceiveBufferBytes);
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
