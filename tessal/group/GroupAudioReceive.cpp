// Audio groups' share of the receive task: the RTP check, signalling and
// looped-back packets, talker details carried in a blob, RTCP names, the
// application's RTP and blob handlers, RFC 4733 events and the hand-over to
// the talker's inbound processor.

#include "tessal/group/Group.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsText.h"
#include "common/packets/IPooledPacket.h"
#include "common/pools/ReferencedBuffer.h"
#include "config/RtpEventDescriptors.h"
#include "tessal/group/IGroupHost.h"
#include "tessal/group/IGroupNotifications.h"
#include "tessal/media/codecs/RtpPayloadManager.h"
#include "tessal/media/rtp/GroupRtpHeaderExtension.h"
#include "tessal/media/rtp/InboundRtpProcessor.h"
#include "tessal/media/rtp/RtpPacket.h"

namespace {

constexpr const char* kGroupAudioReceiveTag = "Group";

// Channel-associated signalling some gateways put on the voice port.
constexpr uint8_t kCasPayloadType = 123;
// A blob's header riding as an extension: profile, words, version.
constexpr uint16_t kRxBlobExtensionProfile = 0x0779;
constexpr uint16_t kRxBlobExtensionWords = 9;
// A blob of this kind carries a talker's group header extension.
constexpr uint8_t kRxTalkerDetailBlobKind = 42;
constexpr size_t kRxTalkerDetailPrefixBytes = 10;
constexpr size_t kRxTalkerDetailMaxExtensionBytes = 46;
// RTCP packet types.
constexpr uint8_t kRtcpSdes = 202;
constexpr uint8_t kRtcpItemCname = 1;
constexpr size_t kRtcpCnameMaxBytes = 16;
// RFC 4733: one event is 4 bytes.
constexpr size_t kRfc4733EventBytes = 4;
constexpr const char* kRfc4733EventNames = "0123456789*#ABCD";
// The payload type a received RFC 4733 list is reported with.
constexpr uint32_t kRfc4733BlobPayloadType = 6;

uint16_t rxRead16(const uint8_t* p) {
    // Big-endian, as RTP and RTCP carry their fields; rxRead32 does the same over four bytes.
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t rxRead32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The fields of an accepted RTP packet the steps below use.
struct RxRtpHeader {
    size_t headerLength = 0;  // fixed header, CSRCs and extension
    uint8_t payloadType = 0;
    bool marker = false;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
};

// RFC 3550: version 2, the CSRC list and, with X, the whole extension inside
// the packet.
bool readRxRtpHeader(const uint8_t* bytes, size_t size, RxRtpHeader& header) {
    // The first bytes 0x80 to 0xBF are exactly those whose top two bits are 10 (version 2),
    // whatever the padding, extension and CSRC-count bits; anything shorter than the 12-byte fixed
    // header is refused.
    if (size < 12 || bytes[0] < 0x80 || bytes[0] > 0xBF) {
        return false;
    }
    // The low four bits count CSRCs: a first byte of 0x92 gives 12 + 4 * 2 = 20 bytes before any
    // extension.
    size_t length = 12 + 4 * static_cast<size_t>(bytes[0] & 0x0F);
    if (size < length) {
        return false;
    }
    if ((bytes[0] & 0x10) != 0) {
        if (size < length + 4) {
            return false;
        }
        // The extension's own length word counts 32-bit words after its 4-byte header: 20 bytes,
        // then 4 words, gives 20 + 4 + 16 = 40, and a 39-byte datagram is refused.
        length += 4 + 4 * static_cast<size_t>(rxRead16(bytes + length + 2));
        if (size < length) {
            return false;
        }
    }
    // The header is written only once every length check has passed, so a refused packet leaves it
    // as it was.
    header.headerLength = length;
    header.payloadType = bytes[1] & 0x7F;
    header.marker = (bytes[1] & 0x80) != 0;
    header.sequence = rxRead16(bytes + 2);
    header.timestamp = rxRead32(bytes + 4);
    header.ssrc = rxRead32(bytes + 8);
    return true;
}

}  // namespace

// Returns false only for a malformed compound packet, and ssrc may already be set by then. A later
// description packet overwrites the ssrc and cname of an earlier one.
bool Group::parseRtcp(const uint8_t* bytes, size_t length, std::optional<uint32_t>& ssrc, std::string& cname) {
    if (length < 4) {
        return true;
    }
    // Read-only: the packet may still be forwarded as it arrived. Every read
    // stays inside the packet's own length word and inside the datagram.
    size_t offset = 0;
    // Fewer than 4 bytes left after the last whole packet ends the loop as a success.
    while (length - offset >= 4) {
        const uint8_t* packet = bytes + offset;
        if ((packet[0] & 0xC0) != 0x80) {
            return false;
        }
        // The length word counts 32-bit words minus one: a word of 6 gives a 28-byte packet.
        const size_t packetBytes = (static_cast<size_t>(rxRead16(packet + 2)) + 1) * 4;
        if (packetBytes > length - offset) {
            return false;
        }
        // A description needs 8 bytes to hold its first chunk's SSRC; only that chunk's first item
        // is looked at, and only when it is a CNAME.
        if (packet[1] == kRtcpSdes && packetBytes >= 8) {
            ssrc = rxRead32(packet + 4);
            if (packetBytes >= 10 && packet[8] == kRtcpItemCname) {
                const size_t itemLength = packet[9];
                // The name must fit after the 10 bytes before it: a 16-byte description holding
                // "alice" has room for 6, so a length of 5 passes and 7 fails.
                if (itemLength > packetBytes - 10) {
                    return false;
                }
                cname.assign(reinterpret_cast<const char*>(packet + 10), itemLength);
            }
        }
        offset += packetBytes;
    }
    return true;
}

int Group::processAudioPacket(uint64_t connectionId, ReferencedBuffer* buffer, const uint8_t*& bytes, size_t& size,
                              uint64_t now, bool hasTargets, bool& forward, size_t& resultDetail) {
    // Every path that returns without setting it leaves the packet unforwarded.
    forward = false;
    RxRtpHeader header;
    if (!readRxRtpHeader(bytes, size, header)) {
        return rrNotRtp;
    }

    // All three must match, so a talker using payload type 123 with a real timestamp or SSRC still
    // passes.
    if (header.payloadType == kCasPayloadType && header.timestamp == 0 && header.ssrc == 0) {
        TESSAL_LOGD(kGroupAudioReceiveTag, "{%p} discarding what seems to be Cisco CAS", static_cast<void*>(this));
        return rrHandled;
    }

    // Our own transmission, looped back by the network.
    if (!_config.allowLoopback && header.ssrc == _txRtp.ssrc) {
        return rrHandled;
    }

    // Runs before every later step, so the RTCP branch, the handlers and the inbound processor all
    // see the rebuilt packet. A refused blob is dropped here as handled.
    if (header.payloadType == _config.blobRtpPayloadType && (bytes[0] & 0x10) != 0) {
        const int rebuilt = rebuildTalkerDetailBlob(buffer, bytes, size, header.headerLength);
        if (rebuilt < 0) {
            return rrHandled;
        }
        // The rebuilt packet has a new header, so the fields are read again from it.
        if (rebuilt > 0 && !readRxRtpHeader(bytes, size, header)) {
            return rrNotRtp;
        }
    }

    // The RTCP datagram has passed the RTP header check and the filters above too. It goes to the
    // targets whether or not it parsed.
    if (connectionId == kRtcpPresenceConnectionId) {
        std::optional<uint32_t> ssrc;
        std::string cname;
        if (!parseRtcp(bytes, size, ssrc, cname)) {
            TESSAL_LOGD(kGroupAudioReceiveTag, "{%p} failed to process rtcp packet", static_cast<void*>(this));
        } else if (ssrc.has_value()) {
            noteRtcpCname(*ssrc, cname, now);
        }
        forward = hasTargets;
        return rrHandled;
    }

    // An application handler that takes the packet ends it here, before the ignore setting and the
    // RFC 4733 and decoder steps.
    if (processAsRegisteredRtp(bytes, size) || processAsBlob(bytes, size)) {
        forward = hasTargets;
        return rrHandled;
    }

    if (_config.ignoreAudioTraffic) {
        return rrHandled;
    }

    // A configured id of 0 turns the RFC 4733 path off.
    if (_config.rfc4733RtpPayloadId != 0 && _config.rfc4733RtpPayloadId == header.payloadType) {
        const int result = processRfc4733(bytes + header.headerLength, size - header.headerLength, header.payloadType,
                                          header.marker, header.sequence, header.timestamp, header.ssrc);
        forward = result == rrHandled && hasTargets;
        return result;
    }

    // The lookup uses the translated type, and that is what resultDetail reports when no decoder
    // knows it.
    const uint16_t translated =
        ConfigurationObjects::translateRtpPayloadType(_config.inboundRtpPayloadTypeTranslations, header.payloadType);
    RtpPayloadManager* payloads = _engine->getRtpPayloadManager();
    if (payloads == nullptr || !payloads->isKnownPayloadType(translated)) {
        resultDetail = translated;
        return rrNoDecoder;
    }

    return processInboundRtp(bytes, size, header.ssrc, header.sequence, connectionId, hasTargets, now);
}

// Returns 0 to leave the packet as it is, -1 to drop it, or 1 once bytes and size point at the
// rebuilt packet in buffer.
int Group::rebuildTalkerDetailBlob(ReferencedBuffer* buffer, const uint8_t*& bytes, size_t& size,
                                   size_t headerLength) {
    const size_t extensionAt = 12 + 4 * static_cast<size_t>(bytes[0] & 0x0F);
    // The word-count test comes first, so the version and kind bytes are read only when the
    // extension is known to hold them.
    if (rxRead16(bytes + extensionAt) != kRxBlobExtensionProfile ||
        rxRead16(bytes + extensionAt + 2) != kRxBlobExtensionWords || bytes[extensionAt + 4] != 1) {
        return 0;
    }
    // The blob header: version, flags, kind, source and target node ids.
    const uint8_t kind = bytes[extensionAt + 4 + 2];
    const uint8_t* payload = bytes + headerLength;
    const size_t payloadLength = size - headerLength;
    // The payload's first two bytes must be 1. The SSRC sits at offset 4 and the payload type at
    // offset 8; bytes 2 and 3 are not read.
    if (kind != kRxTalkerDetailBlobKind || payloadLength <= 3 || rxRead16(payload) != 1) {
        return 0;
    }
    // Something must follow the 10-byte prefix and it may not exceed 46 bytes: a payload of 56
    // bytes is taken, while one of 10 or 57 bytes is dropped.
    if (payloadLength <= kRxTalkerDetailPrefixBytes ||
        payloadLength - kRxTalkerDetailPrefixBytes > kRxTalkerDetailMaxExtensionBytes) {
        return -1;
    }
    const uint32_t ssrc = rxRead32(payload + 4);
    const uint16_t payloadType = rxRead16(payload + 8);
    const uint8_t* extension = payload + kRxTalkerDetailPrefixBytes;
    const size_t extensionLength = payloadLength - kRxTalkerDetailPrefixBytes;

    IPooledPacket::IAllocator* allocator = _engine->getPacketAllocator();
    IPooledPacket* pooled = allocator != nullptr ? allocator->allocatePacket(IPooledPacket::IAllocator::pkRtp) : nullptr;
    if (pooled == nullptr) {
        return -1;
    }
    auto* packet = static_cast<RtpPacket*>(pooled);
    // The talker's details as the header extension of an empty packet of its
    // own stream: its processor takes them like any other packet's.
    const bool built = packet->setPayload(extensionLength, nullptr, 0) &&
                       packet->writeHeader(payloadType, 1, ssrc, 0, 0, extension, extensionLength,
                                           GroupRtpHeaderExtension::kProfile);
    if (built) {
        // The bytes are copied into the received datagram's buffer before the pooled packet goes
        // back, so nothing refers to the pooled packet afterwards.
        buffer->assign(packet->getData(), packet->getSize());
    }
    packet->release();
    if (!built) {
        return -1;
    }
    // Only on success are bytes and size moved to the buffer's new contents; on failure they still
    // describe the original datagram.
    bytes = buffer->data().data();
    size = static_cast<size_t>(buffer->data().length());
    return 1;
}

void Group::noteRtcpCname(uint32_t ssrc, const std::string& received, uint64_t now) {
    // The name is cut to 16 bytes without splitting a UTF-8 sequence, and a stored name is never
    // longer than that.
    char text[kRtcpCnameMaxBytes + 1] = {};
    Utils::copyUtf8Truncated(text, received.c_str(), sizeof(text), true);
    // The report time is refreshed on every report, even one that repeats the name, so that
    // housekeeping forgets only names that have stopped coming.
    auto [it, inserted] = _rtcpCnames.try_emplace(ssrc);
    RtcpCname& entry = it->second;
    entry.lastReportAt = now;
    if (!inserted && entry.cname == text) {
        return;
    }
    entry.cname = text;
    TESSAL_LOGD(kGroupAudioReceiveTag, "{%p} rtcp caused cname to change to [%s] for ssrc %u", static_cast<void*>(this),
                LimitedLog::Quoted(entry.cname).c_str(), ssrc);
    // Only an existing processor is told here; nothing is made for an SSRC that has not yet sent
    // RTP.
    if (InboundRtpProcessor* processor = findInboundRtpProcessor(ssrc, false)) {
        processor->setCname(entry.cname.c_str());
    }
}

int Group::processRfc4733(const uint8_t* payload, size_t payloadLength, uint8_t payloadType, bool marker,
                          uint16_t sequence, uint32_t timestamp, uint32_t ssrc) {
    // An RFC 4733 event needs 4 bytes, so 3 or fewer bytes carry none.
    if (payloadLength <= 3) {
        TESSAL_LOG_LIMITED(TESSAL_LOGI, kGroupAudioReceiveTag, this,
                           "received what looks like RFC4733, but no useable payload data");
        return rrNoPayload;
    }
    // Trailing bytes short of a whole event are ignored: 9 bytes give 2 events.
    _rfc4733EventCount = payloadLength / kRfc4733EventBytes;
    std::vector<ConfigurationObjects::Rfc4733Event> events;
    events.reserve(static_cast<size_t>(_rfc4733EventCount));
    for (size_t i = 0; i < _rfc4733EventCount; ++i) {
        const uint8_t* p = payload + i * kRfc4733EventBytes;
        ConfigurationObjects::Rfc4733Event event;
        event.id = p[0];
        event.end = (p[1] & 0x80) != 0;
        event.reserved = (p[1] >> 6) & 1;
        event.volume = p[1] & 0x3F;
        event.duration = rxRead16(p + 2);
        // The event id indexes the 16-character name table only when it is 15 or less; any other
        // id logs as '?'.
        TESSAL_LOGD(kGroupAudioReceiveTag,
                    "RFC4733: ssrc=%u, ts=%u, eventId:%u ('%c'), endOfEventFlag:%u, reserved:%u, volume:%u, "
                    "duration=%u\n",
                    ssrc, timestamp, static_cast<unsigned>(p[0]), p[0] <= 15 ? kRfc4733EventNames[p[0]] : '?',
                    event.end ? 1u : 0u, static_cast<unsigned>(event.reserved), static_cast<unsigned>(event.volume),
                    static_cast<unsigned>(event.duration));
        events.push_back(event);
    }
    // Only numbers: the writer cannot fail on them.
    const std::string text = ConfigurationObjects::json(events).dump();
    // The log, not standard output: a peer decides how much it sends.
    TESSAL_LOGD(kGroupAudioReceiveTag, "rfc4733EventsJson: %s", text.c_str());

    // The event list goes out as a blob whose info records the list's byte size and the original
    // RTP header fields, so the application can match it to the packet.
    ConfigurationObjects::BlobInfo info;
    info.size = text.size();
    info.payloadType = kRfc4733BlobPayloadType;
    info.rtpHeader.pt = payloadType;
    info.rtpHeader.marker = marker;
    info.rtpHeader.seq = sequence;
    info.rtpHeader.ssrc = ssrc;
    info.rtpHeader.ts = timestamp;
    const std::string detail = info.serialize();
    // The packet ends here as handled and never reaches an inbound processor.
    eventSink()->onGroupBlobReceived(_id.c_str(), detail.c_str(),
                                                          reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                                          "");
    return rrHandled;
}
