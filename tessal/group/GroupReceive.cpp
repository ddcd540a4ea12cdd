// Group: the receive path, from a transport reader thread's datagram to the
// task on "engineMainQ" that decrypts it and hands it on by group type.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/crypto/Transformer.h"
#include "common/exec/TaskExecutor.h"
#include "common/net/PCapper.h"
#include "common/net/TransportImpairment.h"
#include "common/pools/ReferencedBuffer.h"
#include "tessal/group/Group.h"
#include "tessal/group/IGroupHost.h"
#include "tessal/group/IGroupNotifications.h"

namespace {

constexpr const char* kGroupReceiveTag = "Group";

constexpr uint64_t kErrorReportIntervalMs = 30000;

}  // namespace

// ---------------------------------------------------------------------------
// Receive path
// ---------------------------------------------------------------------------

ReferencedBuffer* Group::onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* bytes, size_t count) {
    // Hands the datagram straight to the engine's inbound pool; the first argument is ignored.
    // What the engine does on a failed allocation is decided there, not here.
    return _engine->allocateInboundPacketBuffer(bytes, count);
}

// Stream data joins the same path as transport datagrams, under connection id 0. If the engine
// cannot give a buffer, the bytes are dropped with no count and no log.
void Group::onStreamPacketReceived(Leaf*, uint16_t, const uint8_t* bytes, size_t size) {
    ReferencedBuffer* buffer = _engine->allocateInboundPacketBuffer(bytes, size);
    if (buffer != nullptr) {
        onPacketReceived(0, buffer);
    }
}

// Returns 1 on every call, whether the packet is later dropped, batched or posted. The caller's
// buffer reference passes to receivePackets, which releases it or keeps it in a batch.
int Group::onPacketReceived(uint64_t connectionId, ReferencedBuffer* buffer) {
    // Streams and application transports: their threads may hold locks of
    // their own, so the task always goes to the queue.
    receivePackets(connectionId, &buffer, 1, false);
    return 1;
}

// Batches from a reader thread are the only calls that pass onReader as true, so these are the
// only ones whose last batch may run on the calling thread.
void Group::onPacketsReceived(uint64_t connectionId, ReferencedBuffer* const* buffers, size_t count) {
    receivePackets(connectionId, buffers, count, true);
}

// Every buffer given here is released here or handed on inside a batch; the caller keeps none of
// them. Datagrams are grouped up to ReceiveBatch::kCapacity per task. Each full batch is always
// posted to the queue. Only the last partial batch may run on the reader, and only when runHere
// allows it.
void Group::receivePackets(uint64_t connectionId, ReferencedBuffer* const* buffers, size_t count, bool onReader) {
    // A raw group's receive task is a forward and an event: short enough for
    // the reader to run, and nothing in it waits for the reader.
    const bool runHere = onReader && count <= kRunOnReaderBatch && _config.type == ConfigurationObjects::Group::gtRaw;
    // The live impairments are looked up once for the datagrams read
    // together: a lookup scans the whole shared table, twice.
    const int32_t loss =
        Utils::getImpairmentLossPercentage(_config.rxImpairment.lossPercentage, 0, _impairmentKey.c_str());
    const int32_t jitter = Utils::getImpairmentJitterMs(_config.rxImpairment.jitterMs, 0, _impairmentKey.c_str());
    // A batch is taken from the pool only when the first admitted datagram appears, so a call
    // whose datagrams are all dropped posts nothing.
    ReceiveBatch* batch = nullptr;
    for (size_t i = 0; i < count; ++i) {
        ReferencedBuffer* buffer = buffers[i];
        if (!admitReceivedPacket(buffer, loss, jitter)) {
            continue;
        }
        if (batch == nullptr) {
            batch = static_cast<ReceiveBatch*>(_receiveBatches.allocate());
            // With the pool empty, this datagram is released and the loop goes on. The next
            // admitted datagram tries the pool again, so one failure drops one datagram, not the
            // rest of the call.
            if (batch == nullptr) {
                buffer->release();
                continue;
            }
            batch->connectionId = connectionId;
            // How late bridged audio may leave is measured from here: a
            // receive task that waits behind others does not make its
            // datagrams younger.
            batch->arrivedAtMs = static_cast<uint64_t>(_engine->steadyNowMs());
        }
        // The batch count is checked against kCapacity right after each add, so it never runs past
        // the array.
        batch->buffers[batch->count++] = buffer;
        if (batch->count == ReceiveBatch::kCapacity) {
            postReceiveBatch(batch, false);
            batch = nullptr;
        }
    }
    // The remainder is at most kCapacity minus 1 datagrams, and it is the only batch that can run
    // on the reader.
    if (batch != nullptr) {
        postReceiveBatch(batch, runHere);
    }
}

// Returns true only when the caller now owns a live buffer to batch. Each false return after the
// null check has already released the buffer, so the caller must not touch it again.
bool Group::admitReceivedPacket(ReferencedBuffer* buffer, int32_t loss, int32_t jitter) {
    if (buffer == nullptr) {
        return false;
    }
    if (_dropAllIncomingPackets) {
        buffer->release();
        return false;
    }

    // randomUint32() % 100 gives 0 to 99. With loss at 25, the 25 values 0 to 24 drop the
    // datagram, so about one in four is lost.
    if (loss > 0 && static_cast<int32_t>(Crypto::randomUint32() % 100) < loss) {
        TESSAL_LOGW(kGroupReceiveTag, "enforced rx loss impairment - dropping packet");
        buffer->release();
        return false;
    }
    // With jitter at 20 the delay is 0 to 19 ms, and 0 skips the sleep. The sleep blocks the
    // calling thread, often the transport reader, once for each datagram that draws a nonzero
    // delay.
    if (jitter > 0) {
        const uint32_t delay = Crypto::randomUint32() % static_cast<uint32_t>(jitter);
        if (delay != 0) {
            TESSAL_LOGW(kGroupReceiveTag, "enforced rx jitter impairment - delay for %ums", delay);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
    }

    const uint8_t* bytes = buffer->data().data();
    const size_t size = static_cast<size_t>(buffer->data().length());
    // The capture is written before the empty and marker checks, so empty packets and marker
    // packets still show up in it.
    if (_rxCapture) {
        _rxCapture->writePacket(bytes, size);
    }
    if (bytes == nullptr || size == 0) {
        buffer->release();
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kGroupReceiveTag, this, "{%p} no data in inbound packet",
                           static_cast<void*>(this));
        return false;
    }
    // A datagram is dropped here only when its length is exactly kRangerMarkerBytes and every byte
    // matches kRangerMarker.
    if (size == kRangerMarkerBytes && std::memcmp(bytes, kRangerMarker, kRangerMarkerBytes) == 0) {
        buffer->release();
        TESSAL_LOGD(kGroupReceiveTag, "{%p} not processing inbound ranger packet", static_cast<void*>(this));
        return false;
    }
    return true;
}

// The group reference taken here keeps the group alive until runReceiveBatch releases it. If there
// is no executor, or it refuses the task, everything is undone in reverse order: the buffers, the
// batch and then that reference.
void Group::postReceiveBatch(ReceiveBatch* batch, bool runHere) {
    addRef();
    // Two pointers: the executor keeps the callable without allocating.
    auto task = [this, batch]() { runReceiveBatch(batch); };
    // submitOrRunHere may run the task before it returns, so every field of the batch must already
    // be filled in.
    if (_executor == nullptr || !(runHere ? _executor->submitOrRunHere("onPacketReceived", task)
                                          : _executor->submit("onPacketReceived", task))) {
        for (size_t i = 0; i < batch->count; ++i) {
            batch->buffers[i]->release();
        }
        batch->release();
        release();
    }
}

// The arrival time of the first datagram is kept in _batchArrivedAtMs only while this batch's
// packets are processed, and is zeroed afterwards. Each buffer is released right after its packet
// is processed, because processReceivedPacket does not release it.
void Group::runReceiveBatch(ReceiveBatch* batch) {
    _batchArrivedAtMs = batch->arrivedAtMs;
    for (size_t i = 0; i < batch->count; ++i) {
        processReceivedPacket(batch->connectionId, batch->buffers[i]);
        batch->buffers[i]->release();
    }
    _batchArrivedAtMs = 0;
    // What the datagrams changed about the talkers, once for all of them.
    applyNotedTalkerChanges();
    // Back to the group's pool before the group reference goes: it may be
    // the last.
    batch->release();
    release();
}

// Works on the bytes in place, or on the group's decrypt buffer after decryption, and never
// releases the buffer. It ends in one of four ways: a quiet return, a counted error through
// applyReceiveResult, an event or handler for the group type, or a forward to the bridge targets.
void Group::processReceivedPacket(uint64_t connectionId, ReferencedBuffer* buffer) {
    const uint64_t now = nowMs();
    const uint8_t* bytes = buffer->data().data();
    size_t size = static_cast<size_t>(buffer->data().length());
    const size_t receivedSize = size;

    // The count comes before the join and path check, so it includes packets that check drops and
    // packets that fail to decrypt.
    _rxTraffic.packets++;
    _rxTraffic.bytes += size;
    const bool forwarding = !_bridgeTargets.empty();

    // Processing goes on only when _currentPath is 1 and _directState is 2, or when _currentPath
    // is 2 and _streamState is 2. Any other pair drops the packet with only a debug line.
    const bool pathConnected = (_currentPath == 1 && _directState == 2) || (_currentPath == 2 && _streamState == 2);
    if (_leaving || !_joined || !pathConnected) {
        TESSAL_LOGD(kGroupReceiveTag, "{%p} packet received but we're not processing it", static_cast<void*>(this));
        return;
    }

    if (_decryptor) {
        // The buffer grows and never shrinks. A 200-byte packet needs 232 bytes, so a capacity of
        // 200 is reallocated to 232, and later packets of 232 bytes or less reuse it.
        const size_t needed = size + 32;
        if (_decryptBuffer.capacity() < needed) {
            _decryptBuffer.assign(nullptr, needed);
        }
        const size_t clear = _decryptor->transform(bytes, size, 0, _decryptBuffer.data());
        // A zero length from the transformer counts as a decryption failure. The detail passed on
        // is the received size, which the error line prints.
        if (clear == 0) {
            applyReceiveResult(rrDecryptionFailed, receivedSize, now);
            return;
        }
        // From here on, bytes points into _decryptBuffer. Any forward below sends the cleartext,
        // not the received bytes.
        bytes = _decryptBuffer.data();
        size = clear;
    }

    if (_logAllTraffic) {
        logPacket("RX", bytes, size);
    }

    int result = rrHandled;
    bool forward = false;
    // Starts as the received size. For audio, processAudioPacket may overwrite it, and
    // applyReceiveResult reads it only for results 3 and 6.
    size_t resultDetail = receivedSize;
    switch (_config.type) {
        case ConfigurationObjects::Group::gtRaw:
            if (!_config.disablePacketEvents) {
                eventSink()->onGroupRawReceived(_id.c_str(), bytes, size, "");
            }
            forward = forwarding;
            break;
        case ConfigurationObjects::Group::gtPresence:
            // With bridge targets, a presence packet is forwarded without being parsed. Without
            // them, processAsBlob gets the first try, and only a packet it refuses is read as a
            // presence descriptor.
            if (forwarding) {
                forward = true;
            } else if (!processAsBlob(bytes, size)) {
                result = processPresencePacket(bytes, size, now);
            }
            break;
        case ConfigurationObjects::Group::gtAudio:
            // processAudioPacket sets forward and resultDetail through its reference arguments.
            result = processAudioPacket(connectionId, buffer, bytes, size, now, forwarding, forward, resultDetail);
            break;
        default:
            // An unknown group type returns without a result or a forward, so nothing is counted
            // for it.
            TESSAL_LOGF(kGroupReceiveTag, "received a packet but don't know what type of group this is");
            return;
    }

    // A failed packet is counted and never forwarded, even when forward was set.
    if (result != rrHandled) {
        applyReceiveResult(result, resultDetail, now);
        return;
    }
    if (forward) {
        forwardToBridgeTargets(bytes, size);
    }
}

// Reads the bytes as text up to the first zero byte or size, whichever comes first. A descriptor
// whose nextUpdate is later than ts adds or refreshes the node. Any other descriptor removes a
// known node, and does nothing for an unknown one.
int Group::processPresencePacket(const uint8_t* bytes, size_t size, uint64_t now) {
    const std::string text(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), size));
    ConfigurationObjects::PresenceDescriptor descriptor;
    if (!descriptor.deserialize(text.c_str())) {
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kGroupReceiveTag, this, "not a valid presence descriptor - %zu bytes", size);
        return rrPresenceUnreadable;
    }
    IGroupNotifications* sink = eventSink();
    const std::string& nodeId = descriptor.identity.nodeId;
    if (descriptor.nextUpdate > descriptor.ts) {
        // With nextUpdate minus ts equal to 10, staleAt is now plus 15000, that is 1.5 times 10
        // times 1000.
        const uint64_t staleAt =
            now + static_cast<uint64_t>(1.5 * static_cast<double>(descriptor.nextUpdate - descriptor.ts) * 1000.0);
        auto it = _discoveredNodes.find(nodeId);
        if (it == _discoveredNodes.end()) {
            TESSAL_LOGD(kGroupReceiveTag, "new node: staleVal=%lu", static_cast<unsigned long>(staleAt));
            _discoveredNodes[nodeId] = DiscoveredNode{staleAt, text};
            sink->onGroupNodeDiscovered(_id.c_str(), text.c_str(), "");
        } else {
            TESSAL_LOGD(kGroupReceiveTag, "rediscovered node: staleVal=%lu", static_cast<unsigned long>(staleAt));
            it->second = DiscoveredNode{staleAt, text};
            sink->onGroupNodeRediscovered(_id.c_str(), text.c_str(), "");
        }
    } else {
        auto it = _discoveredNodes.find(nodeId);
        if (it != _discoveredNodes.end()) {
            TESSAL_LOGD(kGroupReceiveTag, "node indicated departure");
            // The descriptor text is copied before erase destroys the map entry. The departure
            // event carries the text stored earlier, not the text just received.
            const std::string stored = it->second.descriptor;
            _discoveredNodes.erase(it);
            sink->onGroupNodeUndiscovered(_id.c_str(), stored.c_str(), "");
        }
    }
    if (descriptor.announceOnReceive) {
        // bringPresenceForward is called only while now is earlier than _nextPresenceDueAt.
        if (now < _nextPresenceDueAt) {
            bringPresenceForward();
        } else {
            TESSAL_LOGD(kGroupReceiveTag, "node asked for us to announce ourselves, but we just sent one - ignoring");
        }
    }
    return rrHandled;
}

// Maps each counted result code to a health counter and a format text through a pointer to member.
// Counting is done for every mapped code. The log line and the health report are throttled to one
// per kErrorReportIntervalMs, and the first error of a group is always reported because
// _lastHealthReportAt starts at 0.
void Group::applyReceiveResult(int result, size_t detail, uint64_t now) {
    struct Entry {
        uint64_t ConfigurationObjects::GroupHealthReport::*counter;
        const char* text;
    };
    using H = ConfigurationObjects::GroupHealthReport;
    Entry entry{nullptr, nullptr};
    switch (result) {
        case 1:
            entry = {&H::notRtpErrors, "{%p} not RTP"};
            break;
        case 3:
            entry = {&H::decryptionErrors, "{%p} failed to decrypt inbound packet of %zu bytes"};
            break;
        case 6:
            entry = {&H::unsupportDecoderErrors, "{%p} cannot locate decoder for payload type %u"};
            break;
        case 7:
            entry = {&H::decoderFailures, "{%p} cannot decode payload"};
            break;
        case 8:
            entry = {&H::inboundRtpPacketAllocationFailures, "{%p} cannot allocate RTP packet"};
            break;
        case 9:
            entry = {&H::inboundRtpPacketLoadFailures, "{%p} cannot load RTP packet"};
            break;
        case 10:
            entry = {&H::decoderStartFailures, "{%p} cannot start decoder"};
            break;
        case 11:
            entry = {&H::latePacketsDiscarded, "{%p} late packet discarded"};
            break;
        case 12:
            entry = {&H::jitterBufferInsertionFailures, "{%p} jitter buffer insertion failure"};
            break;
        case 13:
            entry = {&H::presenceDeserializationFailures, "{%p} failed to deserialize presence data"};
            break;
        case 14:
        case 15:
            entry = {&H::generalErrors, "{%p} general error"};
            break;
        case 17:
            entry = {&H::inboundRtpProcessorAllocationFailures, "{%p} cannot allocate RTP processor"};
            break;
        default:
            return;  // 0, 2, 4, 5, 16 and anything unknown count nothing
    }
    // Counted before the throttle check, so the health counters are exact even when no line is
    // written.
    _health.*entry.counter += 1;
    // The time first, so that the report below carries it.
    _health.lastErrorTs = now;
    // Every error is counted for the line of the next report.
    static LimitedLog& heldBack = *new LimitedLog(kErrorReportIntervalMs);
    // The static LimitedLog is made once on first use, never deleted and shared by every group,
    // with this group as the key. Errors at 0, 10000 and 35000 ms: the first is reported, the
    // second is only held, and the third is reported, since 35000 − 0 ≥ 30000.
    heldBack.hold(this);
    if (_lastHealthReportAt != 0 && now - _lastHealthReportAt < kErrorReportIntervalMs) {
        return;
    }
    char text[128];
    // Only result 3 formats the detail as a size and only result 6 formats it as an unsigned
    // number, matching the extra specifier in those two texts. Any longer text is cut to fit the
    // 128 bytes.
    if (result == 3) {
        std::snprintf(text, sizeof(text), entry.text, static_cast<void*>(this), detail);
    } else if (result == 6) {
        std::snprintf(text, sizeof(text), entry.text, static_cast<void*>(this), static_cast<unsigned>(detail));
    } else {
        std::snprintf(text, sizeof(text), entry.text, static_cast<void*>(this));
    }
    const uint64_t since = heldBack.take(this);  // taken whether or not the line is written
    TESSAL_LOGE(kGroupReceiveTag, "%s (%lu since the last report)", text, static_cast<unsigned long>(since));
    // The time is stored before reportHealth so that the next throttle window starts at this
    // report.
    _lastHealthReportAt = now;
    reportHealth();
}
