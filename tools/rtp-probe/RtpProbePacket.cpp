/*
 * Builds and reads the RTP packets the probe tools use. buildPacket writes a fixed 12-byte version
 * 2 header, big-endian, with no padding, extension or CSRCs, then copies the payload after it.
 * parsePacket checks the version bits and asks RtpPacket::computeHeaderLength where the payload
 * starts past any CSRCs and extension. It then reads the fixed fields back.
 */
#include "tools/rtp-probe/RtpProbePacket.h"

#include "tessal/media/rtp/RtpPacket.h"

namespace RtpProbe {

std::vector<uint8_t> buildPacket(const PacketInfo& info, const uint8_t* payload, size_t length) {
    std::vector<uint8_t> b;
    b.reserve(12 + length);
    // 0x80 sets version 2 in the top two bits and leaves the padding bit, the extension bit and
    // the CSRC count at zero.
    b.push_back(0x80);
    b.push_back(static_cast<uint8_t>((info.marker ? 0x80 : 0) | (info.payloadType & 0x7f)));
    b.push_back(static_cast<uint8_t>(info.sequence >> 8));
    b.push_back(static_cast<uint8_t>(info.sequence));
    for (uint32_t v : {info.timestamp, info.ssrc}) {
        b.push_back(static_cast<uint8_t>(v >> 24));
        b.push_back(static_cast<uint8_t>(v >> 16));
        b.push_back(static_cast<uint8_t>(v >> 8));
        b.push_back(static_cast<uint8_t>(v));
    }
    if (payload != nullptr) {
        // A null payload yields the bare 12-byte header, and length is then ignored.
        b.insert(b.end(), payload, payload + length);
    }
    return b;
}

std::optional<PacketInfo> parsePacket(const uint8_t* data, size_t length) {
    if (data == nullptr || length < 12 || (data[0] >> 6) != 2) {
        return std::nullopt;
    }
    const size_t header = RtpPacket::computeHeaderLength(data, length);
    // A header length of 0, or one longer than the datagram (an extension cut short), is refused
    // rather than read past the end.
    if (header == 0 || header > length) {
        return std::nullopt;
    }
    PacketInfo info;
    info.marker = (data[1] & 0x80) != 0;
    info.payloadType = data[1] & 0x7f;
    info.sequence = static_cast<uint16_t>((data[2] << 8) | data[3]);
    info.timestamp = (static_cast<uint32_t>(data[4]) << 24) | (static_cast<uint32_t>(data[5]) << 16) |
                     (static_cast<uint32_t>(data[6]) << 8) | data[7];
    info.ssrc = (static_cast<uint32_t>(data[8]) << 24) | (static_cast<uint32_t>(data[9]) << 16) |
                (static_cast<uint32_t>(data[10]) << 8) | data[11];
    info.extension = (data[0] & 0x10) != 0;
    info.payloadOffset = header;
    // The payload is everything after the full header: a 15-byte packet with a 12-byte header
    // gives 3.
    info.payloadSize = length - header;
    return info;
}

}  // namespace RtpProbe
