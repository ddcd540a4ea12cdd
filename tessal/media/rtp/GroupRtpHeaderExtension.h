#pragma once

#include <cstddef>
#include <cstdint>

// The group header extension that identifies a talker's transmission in
// every RTP packet of a group (RFC 3550 section 5.3.1, profile value 0x0778),
// written by groups and read by the inbound processors and the packet trace.
// One writer and one reader for the whole system.
//
// Extension (big-endian): profile 0x0778 (2), length in 32-bit words (2),
// then the data padded with zeros to a multiple of 4:
//   flags (2), priority (1), extension flags (1), and, in this order and
//   without gaps, the fields the extension flags name:
//   0x01 alias (16), 0x02 node id (16, network order), 0x04 subchannel tag
//   (2), 0x08 transmission id (4). At most 42 data bytes, 1 to 11 words.
//
// Alias field: the alias text (at most 16 bytes, UTF-8) then zero bytes. With
// the rxMuteSpc flag the two bytes after the text's terminating zero carry the
// alias specializer, so such an alias has at most 13 bytes.
namespace GroupRtpHeaderExtension {

inline constexpr uint16_t kProfile = 0x0778;

// Flags.
inline constexpr uint16_t kFlagEmergency = 0x0001;
inline constexpr uint16_t kFlagEnd = 0x0002;
inline constexpr uint16_t kFlagAuto = 0x0004;
inline constexpr uint16_t kFlagStickyTid = 0x0008;
inline constexpr uint16_t kFlagTidInvalidated = 0x0010;
inline constexpr uint16_t kFlagRxMuteSpc = 0x0020;
inline constexpr uint16_t kFlagStart = 0x0040;

// Extension flags.
inline constexpr uint8_t kExtAlias = 0x01;
inline constexpr uint8_t kExtNodeId = 0x02;
inline constexpr uint8_t kExtSubTag = 0x04;
inline constexpr uint8_t kExtTxId = 0x08;

inline constexpr size_t kFieldBytes = 16;
inline constexpr size_t kMaxDataBytes = 42;
inline constexpr size_t kMaxWords = 11;
// The output area every writer hands to build().
inline constexpr size_t kBufferBytes = 84;

// Writes the data part into output (the caller's, zeroed, kBufferBytes) and
// returns its length in bytes (4 to 42). alias is a 16-byte field, spaces
// padding the text (trailing spaces are not sent; with rxMuteSpc a zero byte
// and the 2-byte specializer follow the text); nodeId 16 bytes in memory
// order. Fields whose extension flag is clear are not read.
size_t build(uint16_t flags, uint8_t priority, uint8_t extensionFlags, uint8_t* output, const uint8_t* alias,
             const uint8_t* nodeId, uint16_t subchannelTag, uint32_t txId);

// What a reader found in an extension.
struct Info {
    uint16_t flags = 0;
    uint8_t priority = 0;
    uint8_t extensionFlags = 0;  // as sent (0 stays 0 when an alias is read by length)
    bool hasAlias = false;
    uint8_t alias[16] = {};  // space-padded, no terminator
    // Set whenever the field holds a zero byte (every alias shorter than 16
    // bytes): the two bytes after the first zero, 0 when the sender put none.
    bool hasSpecializer = false;
    uint16_t specializer = 0;
    bool hasNodeId = false;
    uint8_t nodeId[16] = {};  // memory order
    bool hasSubchannelTag = false;
    uint16_t subchannelTag = 0;
    bool hasTxId = false;
    uint32_t txId = 0;
};

// Reads the data part of an extension (after its 4-byte profile and length
// word), dataLength bytes as the length word gives them (4 to 44). False for
// a length outside that range; a field that runs past the data is not read.
bool readData(const uint8_t* data, size_t dataLength, Info& info);

// Reads the group extension of a whole RTP packet: false when the X bit is
// clear, the header or the extension does not lie wholly inside the packet,
// the profile is not 0x0778 or the length word is not 1 to 11.
bool readFromPacket(const uint8_t* packet, size_t size, Info& info);

}  // namespace GroupRtpHeaderExtension
