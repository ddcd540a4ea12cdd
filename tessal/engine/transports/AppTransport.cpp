/*
 * Carries a group's datagrams through an application callback instead of sockets. start asks the
 * application to start the device, then launches one reader thread and blocks until it signals.
 * stop clears the running flag, tells the application, waits for the reader's final signal and
 * joins it. The reader loops reading through the callback into the receive buffer and offers each
 * usable datagram to the receiver. Sends write straight through the callback. usableReadCount is
 * shared by the reader and receiveOnce; it drops reads that claim more bytes than the buffer
 * holds, with a rate-limited warning.
 */
#include "tessal/engine/transports/AppTransport.h"

#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/base/UtilsTime.h"
#include "common/packets/IPooledPacket.h"
#include "tessal/transport/core/IDatagramSink.h"
#include "tessal/transport/core/IPacketReceiver.h"

namespace {

const char* const kAppTransportTag = "AppTrans";
// The reader's own two lines are the engine's.
const char* const kAppTransportReaderTag = "Engine";
// The parameter text passed on every callback call.
const char* const kNoParameters = "{}";

}  // namespace

AppTransport::AppTransport(const char* constructionName, int queueKind, IPacketReceiver* receiver,
                           uint64_t connectionId, int16_t deviceId, TessalNetworkDeviceCallback callback)
    : IDatagramSocketConnection(constructionName, queueKind, receiver, connectionId),
      _deviceId(deviceId),
      _callback(callback) {
    TESSAL_LOGI(kAppTransportTag, "ctor() %p", static_cast<void*>(this));
}

AppTransport::~AppTransport() {
    TESSAL_LOGI(kAppTransportTag, "~dtor() %p", static_cast<void*>(this));
    // A transport deleted while running would leave its reader on freed
    // memory: stop it here as the last resort.
    if (_running.load(std::memory_order_acquire)) {
        stop();
    }
}

bool AppTransport::start() {
    // A repeated start returns at once without calling the application again.
    if (_running.load(std::memory_order_acquire)) {
        return true;
    }
    TESSAL_LOGI(kAppTransportTag, "start() %p", static_cast<void*>(this));
    // A refusal (any nonzero result) returns false with no thread and _running still false. A
    // later stop therefore calls nothing.
    if (internal_startNetworkDevice(_deviceId, kNoParameters, _callback) != 0) {
        return false;
    }
    // The flag is set before the thread exists, so the reader's loop sees it as true. Both signals
    // are reset so that a restart after a stop waits for fresh notifications.
    _running.store(true, std::memory_order_release);
    _started.reset();
    _stopped.reset();
    _reader = std::thread([this] { readerThread(); });
    // The reader signals before it calls onPacketReceiverConnected, so the receiver may hear of
    // the connection just after start returns.
    _started.wait();
    return true;
}

bool AppTransport::stop() {
    TESSAL_LOGI(kAppTransportTag, "stop() %p", static_cast<void*>(this));
    if (!_running.load(std::memory_order_acquire)) {
        return true;
    }
    // The flag is cleared before the application hears of the stop, so the reader starts no new
    // read once the current one returns. The read already in progress runs to its time-out.
    _running.store(false, std::memory_order_release);
    internal_stopNetworkDevice(_deviceId, kNoParameters, _callback);
    if (_reader.joinable()) {
        // _stopped is notified only after onPacketReceiverDisconnected, so the receiver has seen
        // the disconnect by the time stop returns.
        _stopped.wait();
        _reader.join();
    }
    return true;
}

void AppTransport::enqueue(IPooledPacket* packet) {
    if (packet == nullptr) {
        return;
    }
    // No copy: the application reads the packet's own bytes during the call.
    (void)internal_writeNetworkDevice(_deviceId, packet->getData(), packet->getSize(), 0, kNoParameters, _callback);
    // The packet is released whatever the write returned.
    packet->release();
}

void AppTransport::enqueue(ReferencedBuffer* buffer) {
    // Queued buffers stay the caller's (a transport takes a reference of its
    // own when it keeps one); this one keeps none.
    (void)buffer;
    TESSAL_LOGI(kAppTransportTag, "enqueue(referenced buffer) %p", static_cast<void*>(this));
}

bool AppTransport::isQueueEmpty() {
    TESSAL_LOGI(kAppTransportTag, "isQueueEmpty %p", static_cast<void*>(this));
    return true;
}

int AppTransport::receiveOnce(IDatagramSink* sink, int32_t timeoutMs) {
    const int32_t result =
        internal_readNetworkDevice(_deviceId, _receiveBuffer, kReceiveCapacity, timeoutMs, kNoParameters, _callback);
    const size_t count = usableReadCount(result);
    if (count > 0 && sink != nullptr) {
        sink->onDatagram(_receiveBuffer, count);
    }
    return result;
}

size_t AppTransport::usableReadCount(int32_t result) {
    // Zero (time-out) and negative results (errors) yield nothing to deliver.
    if (result <= 0) {
        return 0;
    }
    if (static_cast<size_t>(result) > kReceiveCapacity) {
        // The buffer holds no more than its capacity: a larger claim cannot
        // be a datagram it read.
        const int64_t now = Utils::steadyNowMs();
        // The first oversized read is always warned about. Later ones are warned about only once
        // 30000 ms have passed since the last warning, so fifty quick oversized reads produce one
        // warning.
        if (!_oversizeWarned || now - _lastOversizeWarningMs >= kOversizeWarningIntervalMs) {
            _oversizeWarned = true;
            _lastOversizeWarningMs = now;
            TESSAL_LOGW(kAppTransportTag, "%p read of %d bytes exceeds the %zu-byte buffer; dropped",
                        static_cast<void*>(this), static_cast<int>(result), kReceiveCapacity);
        }
        return 0;
    }
    return static_cast<size_t>(result);
}

void AppTransport::readerThread() {
    // This name is what the tests count to find live readers.
    PlatformSetThreadName("appTransRdr");
    TESSAL_LOGD(kAppTransportReaderTag, "{%p} starting reader", static_cast<void*>(this));
    // Signalled first, so start's wait ends before any receiver callback runs.
    _started.notify();
    if (_receiver != nullptr) {
        _receiver->onPacketReceiverConnected(_connectionId);
    }
    while (_running.load(std::memory_order_acquire)) {
        const int32_t result = internal_readNetworkDevice(_deviceId, _receiveBuffer, kReceiveCapacity, kReadTimeoutMs,
                                                          kNoParameters, _callback);
        const size_t count = usableReadCount(result);
        // Nothing usable, or no receiver: the loop goes straight back to the running check and the
        // next read.
        if (count == 0 || _receiver == nullptr) {
            continue;
        }
        // The receiver is given the shared buffer and must take its bytes during this call,
        // because the next read overwrites them. A null result drops the datagram.
        if (ReferencedBuffer* buffer =
                _receiver->onPacketReceiverAllocateReferencedBuffer(_connectionId, _receiveBuffer, count)) {
            _receiver->onPacketReceived(_connectionId, buffer);
        }
    }
    if (_receiver != nullptr) {
        _receiver->onPacketReceiverDisconnected(_connectionId);
    }
    // Sent last, after the disconnect, so stop's wait also covers the receiver's disconnect
    // callback.
    _stopped.notify();
    TESSAL_LOGD(kAppTransportReaderTag, "{%p} done", static_cast<void*>(this));
}
