// The UDP connection's construction, its timing rules, and start and stop on
// the owner's thread (UdpSocketConnection.h lists the other units).

#include "tessal/transport/udp/UdpSocketConnection.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/crypto/Transformer.h"
#include "common/net/AsyncAddressResolver.h"

namespace {

// Compared as text with the configured addresses, and only for AF_INET, in start.
constexpr const char* kBroadcastAddress = "255.255.255.255";
// Size of the datagram stop sends to the wake-up socket so that the reader's wait returns.
constexpr size_t kKillPacketBytes = 32;

}  // namespace

// The ring is sized once to kMaxQueuedItems. Each of the kReceiveBatch iovecs points at its own
// slice of one buffer: slot 3 starts at 3 * 4096 = 12288. Its msg_name points at that slot's
// sender storage.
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
        // A connection that was never started skips stop; the two calls below still close the
        // wake-up socket and discard any queued items.
        stop();
    }
    closeWakeupSocket();
    releaseQueuedItems();
    // Drops LimitedLog's state for this connection as a log source.
    LimitedLog::forgetSource(this);
}

// ---------------------------------------------------------------------------
// Timing rules

UdpSocketConnection::SelectPeriod UdpSocketConnection::selectPeriodFor(bool multicastRx, int rejoinSecs) {
    // Examples: no multicast gives {30, 15}; rejoinSecs 30 gives {29, 14}; rejoinSecs 5 or less
    // gives {5, 2}.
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
    // Guards the modulo below against a spread of 0. Example: period {29, 14} with random 100
    // gives 29 + 100 % 14 = 31 seconds.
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
    // Example: rejoinSecs 30 and random 7 give half 15 and 30 + 7 % 15 = 37 seconds; rejoinSecs 1
    // gives half 0 and thus 1.
    return rejoinSecs + static_cast<int>(random % static_cast<uint32_t>(half));
}

int64_t UdpSocketConnection::randomPauseMs() const {
    // Between 100 and 1599 ms.
    return 100 + static_cast<int64_t>(Crypto::randomUint32() % 1500);
}

uint16_t UdpSocketConnection::getWakeupPort() const {
    // getsockname left the port in network order.
    return _wakeupSocket.valid() ? ntohs(_wakeupAddress.sin_port) : 0;
}

unsigned long UdpSocketConnection::lastErrno() {
    return static_cast<unsigned long>(errno);
}

// ---------------------------------------------------------------------------
// Start and stop

bool UdpSocketConnection::start() {
    // Calling start again while started does nothing more.
    if (_started.load()) {
        return true;
    }
    _restartRequested.store(false);
    _sendFailures = 0;
    TESSAL_LOGD(_logTag.c_str(), "starting rx=%s:%d, tx=%s:%d", LimitedLog::Quoted(_rxAddress).c_str(), _rxPort,
                LimitedLog::Quoted(_txAddress).c_str(), _txPort);
    // Set before the reader exists, so the reader sees the connection started; every failure below
    // clears it again at the end.
    _started.store(true);

    const char* failure = nullptr;
    // do/while(false): each failure breaks out to the one cleanup after the loop.
    do {
        _family = Utils::getAddressFamily(_rxAddress.c_str());
        if (_family == -1) {
            failure = "invalid ip address family";
            break;
        }

        // Stays 0 when there is no transmit target or when start fails before it is resolved.
        _txSocketAddressLength = 0;
        // Every entry is marked unresolved first, then resolved with the receive address's family.
        // A failure breaks only this for loop; the test after it leaves the do block.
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

        // A transmit target needs a non-empty address and a port above 0.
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
        // A broadcast address counts only as an IPv4 literal.
        _rxBroadcast = _family == AF_INET && _rxAddress == kBroadcastAddress;
        _txBroadcast = _family == AF_INET && _txAddress == kBroadcastAddress;

        // Descriptor 0 is a valid socket when standard input is closed.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            TESSAL_LOGE(_logTag.c_str(), "cannot create wakeup socket - errno=%lu", lastErrno());
            failure = "cannot create wakeup socket";
            break;
        }
        // Handed to the handle at once, so closeWakeupSocket closes it on every later failure
        // path.
        _wakeupSocket.setFd(fd);
        std::memset(&_wakeupAddress, 0, sizeof(_wakeupAddress));
        _wakeupAddress.sin_family = AF_INET;
        // Bound to loopback with port 0 so that the kernel picks a free port; getsockname reads it
        // back, and stop sends its kill packet to that address.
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

        // Reset so that signals from an earlier run do not let the waits below, in stop or in the
        // reader, return early.
        _pauseWake.reset();
        _readerStarted.reset();
        _readerEnded.reset();
        try {
            _readerThread = std::thread(&UdpSocketConnection::readerThread, this);
        } catch (const std::system_error&) {
            failure = "cannot start reader thread";
            break;
        }
        // start returns only once the reader has signalled that it runs.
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
        // Closing an already closed handle again is harmless here, so repeated stops still return
        // true.
        closeWakeupSocket();
        return true;
    }
    _started.store(false);
    // Clears _started before waking anyone, so a reader cut out of its pause sees that it must
    // end.
    _pauseWake.notify();

    // The kill packet comes from a fresh socket. A failed send is only logged; the wait below
    // still blocks until the reader ends.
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

    // No membership is taken while receive is off, and none can exist without an open receive
    // socket.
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
    // The mirrors go to -1 before the descriptors close, so getRxSocket and getTxSocket stop
    // reporting a descriptor about to be closed.
    _rxFd.store(-1);
    _txFd.store(-1);
    _rxSocket.close();
    _txSocket.close();
}

void UdpSocketConnection::closeWakeupSocket() {
    _wakeupSocket.close();
}

int UdpSocketConnection::getRxSocket() {
    return _rxFd.load();
}

int UdpSocketConnection::getTxSocket() {
    return _txFd.load();
}
