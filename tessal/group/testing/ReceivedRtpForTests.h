#pragma once

// Test helper: what a receiver reads of one RTP datagram a group sent (its
// fixed header, the group header extension if it carries one, the payload).

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessal/media/rtp/GroupRtpHeaderExtension.h"

namespace TestSupport {

struct ReceivedRtp {
    uint8_t payloadType = 0;
    bool marker = false;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    bool hasExtension = false;
    GroupRtpHeaderExtension::Info extension;
    std::vector<uint8_t> payload;
};

// A datagram under 12 bytes fails the calling test and reads as empty.
inline ReceivedRtp readReceivedRtp(const std::vector<uint8_t>& b) {
    ReceivedRtp r;
    if (b.size() < 12) {
        ADD_FAILURE() << "short packet";
        return r;
    }
    r.marker = (b[1] & 0x80) != 0;
    r.payloadType = b[1] & 0x7F;
    r.sequence = static_cast<uint16_t>(b[2] << 8 | b[3]);
    r.timestamp = static_cast<uint32_t>(b[4]) << 24 | static_cast<uint32_t>(b[5]) << 16 |
                  static_cast<uint32_t>(b[6]) << 8 | b[7];
    r.ssrc = static_cast<uint32_t>(b[8]) << 24 | static_cast<uint32_t>(b[9]) << 16 |
             static_cast<uint32_t>(b[10]) << 8 | b[11];
    r.hasExtension = GroupRtpHeaderExtension::readFromPacket(b.data(), b.size(), r.extension);
    size_t header = 12;
    if ((b[0] & 0x10) != 0 && b.size() >= 16) {
        header += 4 + 4 * static_cast<size_t>(b[14] << 8 | b[15]);
    }
    if (b.size() > header) {
        r.payload.assign(b.begin() + static_cast<long>(header), b.end());
    }
    return r;
}

}  // namespace TestSupport
