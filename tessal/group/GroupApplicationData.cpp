// Group: the application's own data: raw datagrams, blobs and RTP payloads it
// sends, and the blobs and registered RTP payload types the receive path
// hands back to it.
#include <cstring>

#include <nlohmann/json.hpp>

#include "config/ConfigurationObjectBase.h"
#include "config/RtpEventDescriptors.h"

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/Transformer.h"
#include "common/packets/IPooledPacket.h"
#include "tessal/group/Group.h"
#include "tessal/group/GroupHostSettings.h"
#include "tessal/group/IGroupHost.h"
#include "tessal/group/IGroupNotifications.h"
#include "tessal/media/rtp/RtpPacket.h"

namespace {

constexpr const char* kGroupApplicationDataTag = "Group";

// Size of the blob header built in sendBlob and parsed in processAsBlob. Byte 0 is the version
// (always 1), byte 1 is zero, and byte 2 is the payload type. Bytes 3 to 18 hold the sender node
// UUID and bytes 19 to 34 the target UUID, both in network order.
constexpr size_t kBlobHeaderBytes = 35;
// Extension profile written on outgoing blob RTP packets; processAsBlob requires it on incoming
// ones before treating them as blobs.
constexpr uint16_t kBlobExtensionProfile = 0x0779;
// Extension length in 32-bit words. Nine words give 36 bytes, the smallest multiple of four that
// holds the 35-byte header; processAsBlob rejects any other length.
constexpr size_t kBlobExtensionWords = 9;

// Frees caller bytes handed over with freeAfter on every path.
struct FreeAfterReturn {
    const uint8_t* bytes;
    bool free;
    // Releases with delete[], so bytes handed over with free set must come from new[]. The release
    // happens when the enclosing send method returns, after any sendOrQueue call.
    ~FreeAfterReturn() {
        if (free) {
            delete[] bytes;
        }
    }
};

// Big-endian reads: bytes 12 34 give 0x1234, and read32 turns 12 34 56 78 into 0x12345678.
uint16_t read16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t read32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Copies the fixed RTP fields: the payload type is the low 7 bits of byte 1 and the marker is its
// top bit. The sequence number is read at offset 2, the timestamp at 4 and the SSRC at 8. The
// caller must guarantee at least 12 bytes.
void rtpHeaderFromPacket(const uint8_t* bytes, ConfigurationObjects::RtpHeader& header) {
    header.pt = bytes[1] & 0x7F;
    header.marker = (bytes[1] & 0x80) != 0;
    header.seq = read16(bytes + 2);
    header.ts = read32(bytes + 4);
    header.ssrc = read32(bytes + 8);
}

}  // namespace

// ---------------------------------------------------------------------------
// Raw datagrams
// ---------------------------------------------------------------------------

std::string Group::sendEventDetail(const char* jsonParams) {
    // Wraps the caller's JSON as {"params": ...}. Null or empty input gives null, and valid JSON
    // is embedded as parsed. Text that is too deeply nested or fails to parse gives an empty
    // object. For example, {"a":1} becomes {"params":{"a":1}}, while the text not json becomes
    // {"params":{}}.
    nlohmann::json detail;
    if (jsonParams == nullptr || *jsonParams == '\0') {
        detail["params"] = nullptr;
    } else if (!ConfigurationObjects::jsonNestingWithinLimit(jsonParams, std::strlen(jsonParams))) {
        // Writing such a value would recurse once per level: refused whole.
        TESSAL_LOGW(kGroupApplicationDataTag, "Failed to parse pszJsonParams as JSON: %s", "nested too deeply");
        detail["params"] = nlohmann::json::object();
    } else {
        try {
            // parse throws on malformed text; catching it means a bad params string only changes
            // the event detail and never stops the send.
            detail["params"] = nlohmann::json::parse(jsonParams);
        } catch (const std::exception& e) {
            TESSAL_LOGW(kGroupApplicationDataTag, "Failed to parse pszJsonParams as JSON: %s", e.what());
            detail["params"] = nlohmann::json::object();
        }
    }
    return detail.dump();
}

// With no encryptor the packet passes through untouched. On failure the error is counted in both
// health and transmit statistics, and the packet is released, so callers must not touch it after a
// false return.
bool Group::encryptForSend(IPooledPacket* packet) {
    if (!_encryptor || packet->encryptInto(_encryptor.get(), _encryptScratch)) {
        return true;
    }
    TESSAL_LOG_LIMITED(TESSAL_LOGE, kGroupApplicationDataTag, this, "encryption failure");
    _health.encryptionErrors++;
    _txTraffic.errors++;
    packet->release();
    return false;
}

bool Group::sendRaw(const uint8_t* bytes, size_t size) {
    // Convenience form: no params, the caller keeps ownership, and force skips the raw-group type
    // check.
    return sendRaw(bytes, size, nullptr, false, true);
}

bool Group::sendRaw(const uint8_t* bytes, size_t size, const char* jsonParams, bool freeAfter, bool force) {
    // Declared first so that every return below, including early failures, frees the caller's
    // bytes when freeAfter is set.
    FreeAfterReturn freeing{bytes, freeAfter};

    IGroupNotifications* sink = eventSink();
    const bool events = !_config.disablePacketEvents;
    // The forced form without parameters runs for every forwarded packet:
    // its detail is a constant.
    static const std::string kNoParams = "{\"params\":null}";
    // The detail is built before any check because every failure path and the success event report
    // it.
    const std::string detail = (jsonParams == nullptr || *jsonParams == '\0') ? kNoParams : sendEventDetail(jsonParams);

    // Only this wrong-type refusal returns false. Allocation and encryption failures are reported
    // through the event sink but still return true.
    if (!force && _config.type != ConfigurationObjects::Group::gtRaw) {
        TESSAL_LOGE(kGroupApplicationDataTag, "failed to send raw  - not a raw group");
        if (events) {
            sink->onGroupRawSendFailed(_id.c_str(), detail.c_str());
        }
        return false;
    }
    // A null allocator is handled the same way as a failed allocation.
    IPooledPacket::IAllocator* allocator = _engine->getPacketAllocator();
    IPooledPacket* packet =
        allocator != nullptr ? allocator->allocatePacket(IPooledPacket::IAllocator::pkBlob) : nullptr;
    if (packet == nullptr) {
        TESSAL_LOG_LIMITED(TESSAL_LOGF, kGroupApplicationDataTag, this, "cannot allocate outbound packet");
        if (events) {
            sink->onGroupRawSendFailed(_id.c_str(), detail.c_str());
        }
        return true;
    }
    packet->setData(bytes, size);
    if (!encryptForSend(packet)) {
        if (events) {
            sink->onGroupRawSendFailed(_id.c_str(), detail.c_str());
        }
        return true;
    }
    if (events) {
        sink->onGroupRawSent(_id.c_str(), detail.c_str());
    }
    sendOrQueue(packet, false, false, false);
    return true;
}

// ---------------------------------------------------------------------------
// Blob and RTP application data
// ---------------------------------------------------------------------------

bool Group::sendBlob(const uint8_t* bytes, size_t size, const char* blobInfoJson, bool freeAfter, bool quiet) {
    FreeAfterReturn freeing{bytes, freeAfter};
    IGroupNotifications* sink = eventSink();
    // quiet suppresses both the sent and failed events, on top of the group's disablePacketEvents
    // setting.
    const bool events = !quiet && !_config.disablePacketEvents;
    const std::string detail = sendEventDetail(blobInfoJson);
    // Reports failure only. Each caller still chooses the return value, which is false only for
    // the group-type refusal.
    auto failed = [&]() {
        if (events) {
            sink->onGroupBlobSendFailed(_id.c_str(), detail.c_str());
        }
    };

    // On audio groups a blob travels as RTP carrying the blob header as a header extension. On
    // presence groups it is a plain datagram, with the header followed by the payload. Every other
    // group type is refused.
    const bool audio = isAudioGroup();
    if (!audio && _config.type != ConfigurationObjects::Group::gtPresence) {
        TESSAL_LOGE(kGroupApplicationDataTag, "failed to send blob  - not an audio or presence group");
        failed();
        return false;
    }

    ConfigurationObjects::BlobInfo info;
    // Without blobInfoJson the default values of BlobInfo are used for the payload type, target,
    // transaction and RTP fields.
    if (blobInfoJson != nullptr && *blobInfoJson != '\0') {
        info.deserialize(blobInfoJson);
    }

    uint8_t header[kBlobHeaderBytes] = {};
    // Version byte; processAsBlob drops blobs with any other value.
    header[0] = 1;
    header[1] = 0;
    // Only the low byte fits in the header, so a payload type of 0x1234 goes out as 0x34.
    header[2] = static_cast<uint8_t>(info.payloadType & 0xFF);
    // This node's own id becomes the source. Receivers convert it back with uuidFromNetworkOrder.
    Utils::stringToUuid(_engine->getGroupHostSettings().nodeId.c_str(), header + 3);
    Utils::uuidToNetworkOrder(header + 3);
    // An empty or unparsable target leaves bytes 19 to 34 zero, which processAsBlob treats as
    // addressed to every node. A parsed target limits delivery to that node.
    if (!info.target.empty()) {
        if (Utils::stringToUuid(info.target.c_str(), header + 19)) {
            Utils::uuidToNetworkOrder(header + 19);
        } else {
            std::memset(header + 19, 0, 16);
        }
    }

    // A positive transaction timeout requires both a target and a transaction ID. Either one
    // missing fails the send before any packet is allocated.
    if (info.txnTimeoutSecs > 0) {
        if (info.target.empty()) {
            TESSAL_LOGE(kGroupApplicationDataTag, "failed to send blob - transaction in effect but no target");
            failed();
            return true;
        }
        if (info.txnId.empty()) {
            TESSAL_LOGE(kGroupApplicationDataTag, "failed to send blob - transaction in effect but no transaction ID");
            failed();
            return true;
        }
    }

    IPooledPacket::IAllocator* allocator = _engine->getPacketAllocator();
    IPooledPacket* packet = nullptr;
    if (audio) {
        // A negative payload type is refused before allocation, so there is no packet to release
        // yet.
        if (info.rtpHeader.pt < 0) {
            TESSAL_LOGE(kGroupApplicationDataTag, "invalid payload type");
            failed();
            return true;
        }
        packet = allocator != nullptr ? allocator->allocatePacket(IPooledPacket::IAllocator::pkRtp) : nullptr;
        if (packet == nullptr) {
            TESSAL_LOGF(kGroupApplicationDataTag, "cannot allocate outbound rtp packet");
            failed();
            return true;
        }
        // The pkRtp allocation is used as an RtpPacket here, so this cast depends on the allocator
        // returning that kind.
        auto* rtp = static_cast<RtpPacket*>(packet);
        // Reserves kBlobHeaderBytes ahead of the payload for the extension; writeHeader then fills
        // the RTP fields and the blob header under kBlobExtensionProfile. Either failure releases
        // the packet, because it never reaches sendOrQueue.
        if (!rtp->setPayload(kBlobHeaderBytes, bytes, size)) {
            TESSAL_LOGE(kGroupApplicationDataTag, "blob buildSkeleton failure");
            packet->release();
            failed();
            return true;
        }
        if (!rtp->writeHeader(static_cast<uint32_t>(info.rtpHeader.pt), info.rtpHeader.marker ? 1 : 0,
                              info.rtpHeader.ssrc, info.rtpHeader.seq, info.rtpHeader.ts, header, kBlobHeaderBytes,
                              kBlobExtensionProfile)) {
            TESSAL_LOGE(kGroupApplicationDataTag, "blob buildHeader failure");
            packet->release();
            failed();
            return true;
        }
    } else {
        packet = allocator != nullptr ? allocator->allocatePacket(IPooledPacket::IAllocator::pkBlob) : nullptr;
        if (packet == nullptr) {
            TESSAL_LOGF(kGroupApplicationDataTag, "cannot allocate outbound blob packet");
            failed();
            return true;
        }
        // _blobScratch is a member buffer reused on each call; it holds the header and then the
        // payload. A 10-byte blob gives a 45-byte datagram, and null or empty bytes send the
        // header alone.
        _blobScratch.assign(header, kBlobHeaderBytes);
        if (size > 0 && bytes != nullptr) {
            _blobScratch.append(bytes, size);
        }
        packet->setData(_blobScratch.data(), static_cast<size_t>(_blobScratch.length()));
    }

    if (!encryptForSend(packet)) {
        failed();
        return true;
    }
    if (events) {
        sink->onGroupBlobSent(_id.c_str(), detail.c_str());
    }
    sendOrQueue(packet, audio, false, true);
    return true;
}

// Sends an application RTP payload with header fields taken from JSON. It returns false for a
// non-audio group or missing or unparsable header JSON. Later failures return true and are
// reported only through onGroupRtpSendFailed.
bool Group::sendRtp(const uint8_t* payload, size_t size, const char* rtpHeaderJson, bool freeAfter) {
    FreeAfterReturn freeing{payload, freeAfter};
    IGroupNotifications* sink = eventSink();
    const bool events = !_config.disablePacketEvents;
    const std::string detail = sendEventDetail(rtpHeaderJson);
    auto failed = [&]() {
        if (events) {
            sink->onGroupRtpSendFailed(_id.c_str(), detail.c_str());
        }
    };

    if (!isAudioGroup()) {
        TESSAL_LOGE(kGroupApplicationDataTag, "failed to send rtp - not an audio group");
        failed();
        return false;
    }
    ConfigurationObjects::RtpHeader header;
    // Unlike sendBlob, the header JSON is mandatory here and a failed deserialize refuses the
    // send.
    if (rtpHeaderJson == nullptr || *rtpHeaderJson == '\0' || !header.deserialize(rtpHeaderJson)) {
        TESSAL_LOGE(kGroupApplicationDataTag, "failed to send rtp - cannot deserialize json");
        failed();
        return false;
    }
    if (header.pt < 0) {
        TESSAL_LOGE(kGroupApplicationDataTag, "invalid payload type");
        failed();
        return true;
    }
    IPooledPacket::IAllocator* allocator = _engine->getPacketAllocator();
    IPooledPacket* packet =
        allocator != nullptr ? allocator->allocatePacket(IPooledPacket::IAllocator::pkRtp) : nullptr;
    if (packet == nullptr) {
        TESSAL_LOGF(kGroupApplicationDataTag, "cannot allocate outbound rtp packet");
        failed();
        return true;
    }
    auto* rtp = static_cast<RtpPacket*>(packet);
    // No extension space is reserved: offset 0 here and a null header with zero length and profile
    // in writeHeader.
    if (!rtp->setPayload(0, payload, size)) {
        TESSAL_LOGE(kGroupApplicationDataTag, "send rtp buildSkeleton failure");
        packet->release();
        failed();
        return true;
    }
    if (!rtp->writeHeader(static_cast<uint32_t>(header.pt), header.marker ? 1 : 0, header.ssrc, header.seq, header.ts,
                          nullptr, 0, 0)) {
        TESSAL_LOGE(kGroupApplicationDataTag, "send rtp buildHeader failure");
        packet->release();
        failed();
        return true;
    }
    if (!encryptForSend(packet)) {
        failed();
        return true;
    }
    if (events) {
        sink->onGroupRtpSent(_id.c_str(), detail.c_str());
    }
    sendOrQueue(packet, true, false, true);
    return true;
}

// The registered payload types decide which incoming RTP packets processAsRegisteredRtp hands to
// the application. Registration needs an audio group.
bool Group::registerRtpHandler(uint16_t payloadType) {
    if (!isAudioGroup()) {
        TESSAL_LOGW(kGroupApplicationDataTag, "failed to register payload id - not an audio group");
        return false;
    }
    _rtpHandlers.insert(payloadType);
    return true;
}

// Unregistering also needs an audio group; otherwise false is returned and the registrations stay
// as they are.
bool Group::unregisterRtpHandler(uint16_t payloadType) {
    if (!isAudioGroup()) {
        TESSAL_LOGW(kGroupApplicationDataTag, "failed to unregister payload id - not an audio group");
        return false;
    }
    _rtpHandlers.erase(payloadType);
    return true;
}

bool Group::processAsRegisteredRtp(const uint8_t* bytes, size_t size) {
    // Returns false, leaving the packet to other handling, unless handlers exist, the packet has
    // at least the 12-byte fixed RTP header and its payload type (low 7 bits of byte 1) is
    // registered.
    if (_rtpHandlers.empty() || size < 12 || _rtpHandlers.count(bytes[1] & 0x7F) == 0) {
        return false;
    }
    // A length of 0 marks a malformed header. The application payload is everything after the
    // header, which is passed by pointer into bytes.
    const size_t headerLength = RtpPacket::computeHeaderLength(bytes, size);
    if (headerLength == 0 || headerLength > size) {
        return false;
    }
    ConfigurationObjects::RtpHeader header;
    rtpHeaderFromPacket(bytes, header);
    std::string text = header.serialize();
    // An empty serialization is replaced by {} so the sink always receives a JSON object.
    if (text.empty()) {
        text = "{}";
    }
    eventSink()->onGroupRtpReceived(_id.c_str(), text.c_str(), bytes + headerLength,
                                                         size - headerLength, "");
    return true;
}

// Returns false when the bytes are not a blob for this group type, so the caller can handle them
// otherwise. Returns true when consumed, including empty blobs and blobs addressed to another
// node, which are dropped without an event.
bool Group::processAsBlob(const uint8_t* bytes, size_t size) {
    const uint8_t* header = nullptr;
    const uint8_t* payload = nullptr;
    size_t payloadLength = 0;
    if (isAudioGroup()) {
        // Byte 0 of an RTP header carries the extension flag 0x10 and the CSRC count in its low
        // four bits. A packet without an extension cannot carry a blob.
        if (size < 12 || (bytes[0] & 0x10) == 0) {
            return false;
        }
        // The extension starts after the fixed 12 bytes plus 4 per CSRC. With a CSRC count of 2 it
        // starts at 20; its profile and word count fill bytes 20 to 23, and the blob header begins
        // at 24.
        const size_t extensionAt = 12 + 4 * static_cast<size_t>(bytes[0] & 0x0F);
        if (size < extensionAt + 4) {
            return false;
        }
        if (read16(bytes + extensionAt) != kBlobExtensionProfile || read16(bytes + extensionAt + 2) != kBlobExtensionWords) {
            return false;
        }
        // The payload follows the 36 extension bytes, so with no CSRCs it starts at 12 + 4 + 36 =
        // 52. The first extension data byte must be version 1.
        const size_t payloadAt = extensionAt + 4 + 4 * kBlobExtensionWords;
        if (size < payloadAt || bytes[extensionAt + 4] != 1) {
            return false;
        }
        header = bytes + extensionAt + 4;
        payload = bytes + payloadAt;
        payloadLength = size - payloadAt;
    } else if (_config.type == ConfigurationObjects::Group::gtPresence) {
        // A presence datagram is the header followed by the payload; a 45-byte datagram yields 10
        // payload bytes.
        if (size < kBlobHeaderBytes) {
            return false;
        }
        header = bytes;
        payload = bytes + kBlobHeaderBytes;
        payloadLength = size - kBlobHeaderBytes;
    } else {
        return false;
    }

    // An empty blob is still treated as consumed, so nothing else processes it; the log is rate
    // limited.
    if (payloadLength == 0) {
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kGroupApplicationDataTag, this, "{%p} no blob bytes in processAsBlob",
                           static_cast<void*>(this));
        return true;
    }
    if (header[0] != 1) {
        return false;
    }

    uint8_t source[16];
    uint8_t target[16];
    std::memcpy(source, header + 3, 16);
    std::memcpy(target, header + 19, 16);
    Utils::uuidFromNetworkOrder(source);
    Utils::uuidFromNetworkOrder(target);
    static const uint8_t kZero[16] = {};
    // An all-zero target means every node. Any other target must equal this node's id bytes,
    // compared after conversion from network order.
    if (std::memcmp(target, kZero, 16) != 0 &&
        std::memcmp(target, _engine->getGroupHostSettings().nodeIdBytes, 16) != 0) {
        return true;  // addressed to another node
    }

    ConfigurationObjects::BlobInfo info;
    // Size and payload type come from the wire. If either UUID cannot be turned into text, false
    // is returned and the packet falls through to other handling.
    info.size = payloadLength;
    info.payloadType = header[2];
    if (!Utils::uuidToString(source, info.source)) {
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kGroupApplicationDataTag, this, "{%p} invalid source node in processAsBlob",
                           static_cast<void*>(this));
        return false;
    }
    if (!Utils::uuidToString(target, info.target)) {
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kGroupApplicationDataTag, this, "{%p} invalid target node in processAsBlob",
                           static_cast<void*>(this));
        return false;
    }
    // On audio groups the event also carries the packet's own RTP header fields.
    if (isAudioGroup()) {
        rtpHeaderFromPacket(bytes, info.rtpHeader);
    }
    std::string text = info.serialize();
    if (text.empty()) {
        text = "{}";
    }
    // The payload pointer points into bytes; no copy is made here.
    eventSink()->onGroupBlobReceived(_id.c_str(), text.c_str(), payload, payloadLength, "");
    return true;
}
