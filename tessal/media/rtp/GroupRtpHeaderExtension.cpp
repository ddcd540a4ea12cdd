/*
 * Writes and reads the data part of the group RTP header extension, using local big-endian
 * helpers. build() writes a 4-byte head of flags, priority and extension flags, then each field
 * its flag names, in the fixed order alias, node id, subchannel tag, transmission id. readData()
 * walks the same order and sets a has-flag for each field it can read whole. readFromPacket()
 * finds the extension behind the RTP header and its CSRCs, checks profile and length, then hands
 * the data to readData().
 */
#include "tessal/media/rtp/GroupRtpHeaderExtension.h"

#include <cstring>

#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"

namespace GroupRtpHeaderExtension {

namespace {

// Most significant byte first, e.g. 0xBEEF gives 0xBE then 0xEF.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t get32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

size_t build(uint16_t flags, uint8_t priority, uint8_t extensionFlags, uint8_t* output, const uint8_t* alias,
             const uint8_t* nodeId, uint16_t subchannelTag, uint32_t txId) {
    put16(output, flags);
    output[2] = priority;
    output[3] = extensionFlags;
    size_t length = 4;
    // With no extension flags only the 4-byte head goes out.
    if (extensionFlags == 0) {
        return length;
    }

    if ((extensionFlags & kExtAlias) != 0) {
        // The field as text: trailing spaces are padding (the first byte is
        // kept even when it is a space, so an alias is never empty on the wire).
        char text[kFieldBytes + 1];
        std::memcpy(text, alias, kFieldBytes);
        text[kFieldBytes] = '\0';
        // Index 0 is never cleared, so "abc" plus 13 spaces ends with zeros from index 3, and an
        // all-space field keeps one space.
        for (size_t i = kFieldBytes - 1; i >= 1 && text[i] == ' '; --i) {
            text[i] = '\0';
        }
        uint8_t* field = output + length;
        // The output is zeroed by the caller, so the bytes behind the copied text stay zero, as
        // the tests show for "abc" followed by 13 zeros.
        Utils::copyUtf8Truncated(reinterpret_cast<char*>(field), text, kFieldBytes + 1, false);
        if ((flags & kFlagRxMuteSpc) != 0) {
            // The specializer rides behind the text's terminating zero.
            const void* zero = std::memchr(alias, 0, kFieldBytes);
            if (zero != nullptr) {
                const size_t textLength = static_cast<const uint8_t*>(zero) - alias;
                // At most two bytes after the first zero are copied, stopping at the field end;
                // for text "AB" the zero is at 2, so alias[3] and alias[4] follow it.
                for (size_t k = 1; k <= 2 && textLength + k < kFieldBytes; ++k) {
                    field[textLength + k] = alias[textLength + k];
                }
            }
        }
        length += kFieldBytes;
    }
    if ((extensionFlags & kExtNodeId) != 0) {
        std::memcpy(output + length, nodeId, kFieldBytes);
        // Converted in place inside the output, so the caller's nodeId is left as it was.
        Utils::uuidToNetworkOrder(output + length);
        length += kFieldBytes;
    }
    if ((extensionFlags & kExtSubTag) != 0) {
        put16(output + length, subchannelTag);
        length += 2;
    }
    if ((extensionFlags & kExtTxId) != 0) {
        // Big-endian, e.g. 0xA0B0C0D0 is written as A0 B0 C0 D0.
        output[length] = static_cast<uint8_t>(txId >> 24);
        output[length + 1] = static_cast<uint8_t>(txId >> 16);
        output[length + 2] = static_cast<uint8_t>(txId >> 8);
        output[length + 3] = static_cast<uint8_t>(txId);
        length += 4;
    }
    return length;
}

bool readData(const uint8_t* data, size_t dataLength, Info& info) {
    info = Info();
    // Accepts 4 to 44 bytes, the length word's 1 to 11 words times 4.
    if (data == nullptr || dataLength < 4 || dataLength > kMaxWords * 4) {
        return false;
    }
    info.flags = get16(data);
    info.priority = data[2];
    info.extensionFlags = data[3];

    uint8_t fields = info.extensionFlags;
    // 20 or more bytes under zero extension flags are read as a head plus an alias, while
    // info.extensionFlags stays 0.
    if (fields == 0 && dataLength >= 4 + kFieldBytes) {
        // Older senders carry the alias without naming it.
        fields = kExtAlias;
    }

    size_t offset = 4;
    if ((fields & kExtAlias) != 0) {
        if (offset + kFieldBytes > dataLength) {
            // A field running past the data ends the read with success, and the fields before it
            // stay set; the later fields lie further on, so they are not read either.
            return true;
        }
        std::memcpy(info.alias, data + offset, kFieldBytes);
        const void* zero = std::memchr(info.alias, 0, kFieldBytes);
        if (zero != nullptr) {
            const size_t z = static_cast<const uint8_t*>(zero) - info.alias;
            // Bytes beyond the field read as 0: a zero at index 15 gives specializer 0, one at 14
            // gives alias[15] in the high byte.
            const uint8_t high = z + 1 < kFieldBytes ? info.alias[z + 1] : 0;
            const uint8_t low = z + 2 < kFieldBytes ? info.alias[z + 2] : 0;
            info.specializer = static_cast<uint16_t>((high << 8) | low);
            info.hasSpecializer = true;
            // The zero and everything behind it become spaces, so the text is space-padded and the
            // specializer bytes leave it.
            std::memset(info.alias + z, ' ', kFieldBytes - z);
        }
        info.hasAlias = true;
        offset += kFieldBytes;
    }
    if ((fields & kExtNodeId) != 0) {
        if (offset + kFieldBytes > dataLength) {
            return true;
        }
        std::memcpy(info.nodeId, data + offset, kFieldBytes);
        Utils::uuidFromNetworkOrder(info.nodeId);
        info.hasNodeId = true;
        offset += kFieldBytes;
    }
    if ((fields & kExtSubTag) != 0) {
        if (offset + 2 > dataLength) {
            return true;
        }
        info.subchannelTag = get16(data + offset);
        info.hasSubchannelTag = true;
        offset += 2;
    }
    if ((fields & kExtTxId) != 0) {
        if (offset + 4 > dataLength) {
            return true;
        }
        // The last field, so the offset is not advanced.
        info.txId = get32(data + offset);
        info.hasTxId = true;
    }
    return true;
}

bool readFromPacket(const uint8_t* packet, size_t size, Info& info) {
    info = Info();
    // Bit 0x10 of the first byte is the RTP X bit; without it there is no extension to read.
    if (packet == nullptr || size < 12 || (packet[0] & 0x10) == 0) {
        return false;
    }
    // The low four bits count the 4-byte CSRCs, e.g. CSRC count 2 puts the extension at byte 20.
    const size_t start = 12 + 4 * static_cast<size_t>(packet[0] & 0x0F);
    if (start + 4 > size) {
        return false;
    }
    const size_t words = get16(packet + start + 2);
    // The length word counts 32-bit words after the 4-byte extension head, so 5 words need start +
    // 24 bytes in the packet.
    if (get16(packet + start) != kProfile || words < 1 || words > kMaxWords || start + 4 + words * 4 > size) {
        return false;
    }
    return readData(packet + start + 4, words * 4, info);
}

}  // namespace GroupRtpHeaderExtension
