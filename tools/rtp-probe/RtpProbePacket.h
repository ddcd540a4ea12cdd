#pragma once

// The RTP the probe tools send and read: a version 2 header without CSRCs or
// extension on the way out; on the way in any header (CSRCs, an extension)
// in front of the payload. Multi-byte fields are big-endian.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace RtpProbe {

struct PacketInfo {
    bool marker = false;
    uint8_t payloadType = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    bool extension = false;
    size_t payloadOffset = 0;
    size_t payloadSize = 0;
};

// A 12-byte header followed by the payload.
std::vector<uint8_t> buildPacket(const PacketInfo& info, const uint8_t* payload, size_t length);

// None for a datagram that is not version 2 RTP or is shorter than its
// header (CSRCs and extension included).
std::optional<PacketInfo> parsePacket(const uint8_t* data, size_t length);

}  // namespace RtpProbe
