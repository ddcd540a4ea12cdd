// The UDP connection's send queue and its sender thread, "udpSocketSender":
// enqueue pushes into the bounded ring under the queue mutex on the caller's
// thread, or sends an item that comes alone itself; the sender, started and
// stopped by the reader for each receive run with a transmit target, takes
// batches out under one hold of the mutex and sends them outside it with
// sendmmsg.

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/base/UtilsTime.h"
#include "common/packets/IPooledPacket.h"
#include "common/pools/ReferencedBuffer.h"
#include "tessal/transport/udp/UdpSocketConnection.h"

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
    {
        // The transmit socket stays open until stopSender, and the sender
        // alone knows how to send to more than one address.
        std::lock_guard<std::mutex> guard(_queueLock);
        bool additional = false;
        for (const auto& entry : _additionalAddresses) {
            additional = additional || entry.resolvedLength != 0;
        }
        _directSendAllowed = !additional;
    }
    // Packets queued between receive runs go out now.
    _sendEvent.notify();
    return true;
}

void UdpSocketConnection::stopSender() {
    {
        // The transmit socket closes after this: no direct send may still
        // use it.
        std::unique_lock<std::mutex> lock(_queueLock);
        _directSendAllowed = false;
        _directSendEnded.wait(lock, [this] { return !_directSending; });
    }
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

bool UdpSocketConnection::itemBytes(const QueueItem& item, const uint8_t*& data, size_t& length) const {
    if (item.packet != nullptr) {
        data = item.packet->getData();
        length = item.packet->getSize();
        return true;
    }
    const uint64_t total = item.buffer->data().length();
    if (_txBufferOffset > total) {
        return false;
    }
    data = item.buffer->data().data() + _txBufferOffset;
    length = static_cast<size_t>(total - _txBufferOffset);
    return true;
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
        if (!itemBytes(item, data, length)) {
            built = i;
            break;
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

void UdpSocketConnection::pushItems(const QueueItem* items, size_t count, bool lone) {
    QueueItem dropped[kPushChunk];
    size_t droppedCount = 0;
    bool wake = false;
    bool direct = false;
    const int64_t now = Utils::steadyNowNs();
    {
        std::lock_guard<std::mutex> guard(_queueLock);
        // The first push has no burst before it: the count starts at 0
        // whatever the clock says.
        if (now - _lastPushNs >= kDirectSendGapNanos) {
            _burstDirectSends = 0;  // a new burst
        }
        _lastPushNs = now;
        // A lone item may go out from here kDirectSendBurst times a burst, a
        // chunk only as the burst's first, which spends the rest.
        const bool mayGoDirect = lone ? _burstDirectSends < kDirectSendBurst : _burstDirectSends == 0;
        if (mayGoDirect && _directSendAllowed && _senderWaiting && _ringCount == 0 && _inHand == 0 &&
            !_directSending) {
            // The sender stays asleep and counts as busy until endDirectBatch.
            _burstDirectSends = lone ? _burstDirectSends + 1 : kDirectSendBurst;
            _directSending = true;
            direct = true;
        } else {
            wake = _senderWaiting;
            for (size_t i = 0; i < count; ++i) {
                if (_ringCount == kMaxQueuedItems) {
                    // Full: the oldest item makes room.
                    dropped[droppedCount++] = _ring[_ringHead];
                    _ring[_ringHead] = QueueItem{};
                    _ringHead = (_ringHead + 1) % kMaxQueuedItems;
                    _ringCount--;
                }
                _ring[(_ringHead + _ringCount) % kMaxQueuedItems] = items[i];
                _ringCount++;
            }
        }
        _senderWaiting = false;
    }
    if (direct) {
        endDirectBatch(items, count, sendDirectBatch(items, count));
        return;
    }
    for (size_t i = 0; i < droppedCount; ++i) {
        discardOverflow(dropped[i]);
    }
    if (wake) {
        _sendEvent.notify();
    }
}

size_t UdpSocketConnection::sendDirectBatch(const QueueItem* items, size_t count) {
    size_t built = 0;
    for (; built < count; ++built) {
        const uint8_t* data = nullptr;
        size_t length = 0;
        // A buffer too short for the offset is the sender's to discard and
        // count.
        if (!itemBytes(items[built], data, length)) {
            break;
        }
        _directVectors[built] = {const_cast<uint8_t*>(data), length};
        _directMessages[built] = mmsghdr{};
        struct msghdr& header = _directMessages[built].msg_hdr;
        header.msg_iov = &_directVectors[built];
        header.msg_iovlen = 1;
        header.msg_name = &_txSocketAddress;
        header.msg_namelen = _txSocketAddressLength;
    }
    // Without waiting: what a full socket buffer does not take is left to the
    // sender.
    size_t sent = 0;
    while (sent < built) {
        const int n = ::sendmmsg(_txSocket.fd(), &_directMessages[sent], static_cast<unsigned>(built - sent), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        for (size_t m = sent; m < sent + static_cast<size_t>(n); ++m) {
            if (_directMessages[m].msg_len != _directVectors[m].iov_len) {
                return m;
            }
        }
        sent += static_cast<size_t>(n);
    }
    return sent;
}

void UdpSocketConnection::endDirectBatch(const QueueItem* items, size_t count, size_t sent) {
    QueueItem dropped[kPushChunk];
    size_t droppedCount = 0;
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(_queueLock);
        _directSending = false;
        _directSends += sent;
        // What did not go out is first in line again, in its order and ahead
        // of what queued meanwhile; a full queue loses the oldest of them.
        for (size_t i = count; i > sent; --i) {
            if (_ringCount == kMaxQueuedItems) {
                dropped[droppedCount++] = items[i - 1];
                continue;
            }
            _ringHead = (_ringHead + kMaxQueuedItems - 1) % kMaxQueuedItems;
            _ring[_ringHead] = items[i - 1];
            _ringCount++;
        }
        // The sender slept through the direct send (enqueues meanwhile saw it
        // busy and left it alone): wake it for what queued, or let the next
        // enqueue find it waiting.
        if (_ringCount > 0 && _directSendAllowed) {
            wake = true;
        } else {
            _senderWaiting = true;
        }
        _directSendEnded.notify_all();
    }
    for (size_t i = 0; i < droppedCount; ++i) {
        discardOverflow(dropped[i]);
    }
    for (size_t i = 0; i < sent; ++i) {
        releaseItem(items[i]);
    }
    if (wake) {
        _sendEvent.notify();
    }
}

void UdpSocketConnection::discardOverflow(const QueueItem& item) {
    discard(item);
    // A sender that cannot keep up would otherwise log a line per datagram,
    // as fast as they come.
    if (const uint64_t lines = _overflowLines.note()) {
        TESSAL_LOGE(_logTag.c_str(), "{%p} queue overflowing - discarded %lu packets since the last report",
                    static_cast<void*>(this), static_cast<unsigned long>(lines));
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
    pushItems(&item, 1, true);
}

void UdpSocketConnection::enqueueBatch(IPooledPacket* const* packets, size_t count) {
    QueueItem chunk[kPushChunk];
    size_t held = 0;
    for (size_t i = 0; i < count; ++i) {
        IPooledPacket* packet = packets[i];
        if (packet == nullptr) {
            continue;
        }
        if (!_started.load() || !_txEnabled.load() || packet->getSize() == 0) {
            QueueItem item;
            item.packet = packet;
            discard(item);
            continue;
        }
        chunk[held++].packet = packet;
        if (held == kPushChunk) {
            pushItems(chunk, held, false);
            held = 0;
        }
    }
    if (held > 0) {
        pushItems(chunk, held, false);
    }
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
    pushItems(&item, 1, true);
}

bool UdpSocketConnection::isQueueEmpty() {
    if (!_started.load()) {
        return true;
    }
    std::lock_guard<std::mutex> guard(_queueLock);
    return _ringCount == 0 && _inHand == 0 && !_directSending;
}

bool UdpSocketConnection::isSenderWaiting() {
    std::lock_guard<std::mutex> guard(_queueLock);
    return _senderWaiting;
}

uint64_t UdpSocketConnection::getDirectSends() {
    std::lock_guard<std::mutex> guard(_queueLock);
    return _directSends;
}
