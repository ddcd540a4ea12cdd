#pragma once

// The binary election packet nodes exchange over multicast, and its decoded
// form. A state packet lists the resources a node competes for or holds,
// with state and token; a departure packet lists resources it gives up.
//
//   header   "ZVNS", version 1, type (1 state, 2 departure), 2 reserved
//            bytes, node id length L, L bytes of node id, resource count N
//   state    N x (id length K, K bytes of id, state byte, 4-byte token)
//   departure N x (id length K, K bytes of id)
//
// Numbers are big-endian; lengths are single bytes, so ids are at most 255
// bytes and a packet lists at most 255 resources. Ids are UTF-8 without a
// terminator. Bytes after the last entry are ignored.
//
// The decoded form is a JSON object: "i" the sender's node id, "m": 1 only
// for a departure, "r" one object per entry in packet order ({"r", "s", "t"}
// for a state packet, the token signed; {"r"} for a departure).
//
// Free functions without state; any thread may call them. The builders log
// what they leave out at warning level (tag "nsm").

#include "config/ConfigurationObjectBase.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nsm {

inline constexpr char kPacketMagic[4] = {'Z', 'V', 'N', 'S'};
inline constexpr uint8_t kPacketVersion = 1;
inline constexpr uint8_t kStatePacketType = 1;
inline constexpr uint8_t kDeparturePacketType = 2;
inline constexpr size_t kMaxIdBytes = 255;
inline constexpr size_t kMaxPacketEntries = 255;

// One resource of a state packet.
struct StatePacketEntry {
    std::string_view id;
    uint8_t state;
    int32_t token;
};

// A state packet of the given entries (already selected, in id order). An
// entry whose id is too long is left out, more than 255 are cut to the first
// 255, each with its warning; no entry left, or a node id too long, gives the
// empty result.
std::string buildStatePacket(const std::string& nodeId, const std::vector<StatePacketEntry>& entries);

// A departure packet of the ids in order, with the same rules and warnings.
std::string buildDeparturePacket(const std::string& nodeId, const std::vector<std::string_view>& ids);

// The largest state packet the ids can give: the first 255 of them, each
// with state GOING_ACTIVE and token 0xFFFFFFFF. Empty, without a log line,
// when the node id or a listed id is longer than 255 bytes.
std::string buildProbeStatePacket(const std::string& nodeId, const std::vector<std::string>& ids);

// Fills `out` with the decoded form; false for anything that is not a whole
// valid packet (`out` may then hold part of it).
bool decodePacket(const uint8_t* bytes, size_t length, ConfigurationObjects::json& out);

// Whether decodePacket would take the bytes, without decoding them: the
// sender's node id (a view into the bytes) and whether it is a departure.
bool scanPacket(const uint8_t* bytes, size_t length, std::string_view& nodeId, bool& departure);

// Whether the bytes are a whole valid packet with an entry whose resource id
// `wanted` takes (it is asked until one is).
bool packetNamesAny(const uint8_t* bytes, size_t length, const std::function<bool(std::string_view)>& wanted);

// Calls `entry` with the resource id, state and token of each entry in order
// (state and token 0 for a departure's) until it returns false. False when
// the bytes are not a whole valid packet; `entry` may have been called for
// some of its entries by then.
bool forEachPacketEntry(const uint8_t* bytes, size_t length,
                        const std::function<bool(std::string_view, uint8_t, int32_t)>& entry);

// The decoded form as compact JSON text; empty when the bytes do not decode.
std::string packetToJsonText(const uint8_t* bytes, size_t length);

// Well-formed UTF-8 (RFC 3629: no overlong forms, surrogates or values above
// U+10FFFF). The empty text is valid.
bool isValidUtf8(std::string_view text);

// Whether ZVK_NSM_SHOW_PACKETS asks for packet dumps (read once per process).
bool packetDumpsEnabled();

// Logs one packet at debug level when dumps are enabled: the wire bytes in
// readable form and, when given and not empty, the payload's description
// (its decoded form, or its text).
void dumpPacket(const char* direction, const char* channel, const std::string& wire,
                const std::string* payload = nullptr);

// The bytes as text when all of them are printable, else as spaced hex, at
// most the first 4096; "(empty)" for none.
std::string readablePacketText(const uint8_t* bytes, size_t length);

}  // namespace nsm
