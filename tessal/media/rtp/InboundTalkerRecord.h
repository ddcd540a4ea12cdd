#pragma once

#include <cstdint>
#include <cstring>

// What an inbound RTP processor knows about the talker behind its SSRC,
// mostly from the group header extension (profile 0x0778) the sender puts in
// its packets. The owning group reads it to decide whether the talker is
// ignored and to report the talker.
struct InboundTalkerRecord {
    enum Kind_t : uint32_t { tkNone = 0, tkHeaderExtension = 1 };
    enum AliasSource_t : uint32_t { asPackets = 0, asDefaultAlias = 1, asSsrc = 2 };

    static constexpr size_t kAliasBytes = 16;
    static constexpr size_t kNodeIdBytes = 16;

    uint32_t kind = tkNone;
    uint16_t txFlags = 0;
    uint8_t priority = 0;
    char alias[kAliasBytes];            // space padded, not terminated
    uint8_t nodeId[kNodeIdBytes] = {};  // memory order; all zero when unknown
    uint16_t subTag = 0;
    uint32_t txId = 0;
    uint8_t specializerPresent = 0;
    uint16_t specializer = 0;
    uint32_t aliasSource = asPackets;

    InboundTalkerRecord() { clear(); }

    // Kind 0, alias all spaces, everything else zero.
    void clear() {
        kind = tkNone;
        txFlags = 0;
        priority = 0;
        std::memset(alias, ' ', sizeof(alias));
        std::memset(nodeId, 0, sizeof(nodeId));
        subTag = 0;
        txId = 0;
        specializerPresent = 0;
        specializer = 0;
        aliasSource = asPackets;
    }

    // Empty (first byte 0) or all spaces.
    bool isAliasBlank() const {
        if (alias[0] == '\0') {
            return true;
        }
        for (char c : alias) {
            if (c != ' ') {
                return false;
            }
        }
        return true;
    }

    bool hasNodeId() const {
        for (uint8_t b : nodeId) {
            if (b != 0) {
                return true;
            }
        }
        return false;
    }
};
