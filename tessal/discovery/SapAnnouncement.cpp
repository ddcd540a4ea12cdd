/*
 * Writes and reads the group announcement datagram. build adds the fixed trailing lines to group
 * lines from groupLine, digests them after kIntegrityText and puts the text behind a SAP header.
 * parse checks that header field by field, splits the text into lines, feeds each non-digest line
 * to a fresh digest in arrival order and passes "a=tessalgroup:" lines to parseGroupLine. Lines
 * are digested without their CR or LF ends, so writer and reader must feed the same lines in the
 * same order.
 */
#include "tessal/discovery/SapAnnouncement.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsText.h"
#include "common/crypto/Digester.h"

namespace {

const char* const kSapAnnouncementTag = "DiscoveryManager";

// Applies toupper to each byte as an unsigned value, so "{node-a}" becomes "{NODE-A}". Received
// ids and node ids are kept in this form.
std::string upperCased(const char* text, size_t length) {
    std::string s(text, length);
    for (char& c : s) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

bool startsWith(const char* text, size_t length, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return length >= n && std::memcmp(text, prefix, n) == 0;
}

// A whole unsigned decimal number, leading blanks allowed, no sign, kept only
// at most 65535; 0 otherwise.
int32_t sapPort(const std::string& token) {
    // Blanks are skipped only to look for a leading '+', which is refused before parseUint32 sees
    // the token. So "+5" gives 0, as does "65536".
    size_t i = 0;
    while (i < token.size() && std::isspace(static_cast<unsigned char>(token[i]))) {
        ++i;
    }
    if (i < token.size() && token[i] == '+') {
        return 0;
    }
    uint32_t value = 0;
    if (!Utils::parseUint32(token.c_str(), &value) || value > 65535) {
        return 0;
    }
    return static_cast<int32_t>(value);
}

}  // namespace

namespace SapAnnouncement {

bool isOneToken(const std::string& text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The range leaves out the blank, tab, CR, LF, the other control bytes, 0x7f and every
        // byte above it. An empty text has no byte to refuse and passes.
        if (byte < 0x21 || byte > 0x7e) {
            return false;
        }
    }
    return true;
}

std::string groupLine(const std::string& id, int32_t type, const std::string& firstAddress, int32_t firstPort,
                      const std::string& secondAddress, int32_t secondPort, LineRefusal_t* refusal) {
    if (refusal != nullptr) {
        *refusal = lrNone;
    }
    // Addresses are checked even when the second pair will be left off, and before the length. So
    // a token refusal wins over lrTooLong.
    if (!isOneToken(id) || !isOneToken(firstAddress) || !isOneToken(secondAddress)) {
        if (refusal != nullptr) {
            *refusal = lrNotOneToken;
        }
        return std::string();
    }
    std::string line = "a=tessalgroup:" + id + " " + std::to_string(type) + " " + firstAddress + " " +
                       std::to_string(firstPort);
    // The tx pair is written only when it differs from the rx pair. parseGroupLine restores a
    // missing pair by copying the first one.
    if (secondAddress != firstAddress || secondPort != firstPort) {
        line += " " + secondAddress + " " + std::to_string(secondPort);
    }
    // The length covers the whole line with its 14-character prefix. A 70-character id with two
    // 9-character addresses makes 116 and is kept; a 100-character id with two 15-character
    // addresses makes 158 and is refused.
    if (line.size() > kMaxGroupLineLength) {
        if (refusal != nullptr) {
            *refusal = lrTooLong;
        }
        return std::string();
    }
    return line;
}

void build(const std::vector<std::string>& groupLines, const std::string& nodeId, const std::string& toolName,
           const std::string& sapAddress, std::string& text, std::vector<uint8_t>& packet) {
    // The trailing lines keep this order. An empty node or tool leaves its line out, and parse
    // returns rNoNode for a text without a node line.
    std::vector<std::string> lines = groupLines;
    lines.emplace_back("t=0 0");
    if (!nodeId.empty()) {
        lines.push_back("a=tessalnode:" + nodeId);
    }
    if (!toolName.empty()) {
        lines.push_back("a=tool:" + toolName);
    }

    text.clear();
    Crypto::Digester digester;
    // The integrity text is fed without its terminating zero, then each line without its CR LF,
    // the same way parse feeds them.
    const bool digesting = digester.initialize() && digester.update(kIntegrityText, sizeof(kIntegrityText) - 1);
    if (!digesting) {
        TESSAL_LOGE(kSapAnnouncementTag, "could not setup digester for sap/sdp advert");
    }
    for (const std::string& line : lines) {
        text += line;
        text += "\r\n";
        if (digesting) {
            digester.update(line.data(), line.size());
        }
    }
    // The digest line is not itself digested and comes last. If finalising fails the line is left
    // out, and readers return rBadDigest.
    if (digesting && digester.finalize()) {
        text += "a=tessaldigest:" + Utils::toLowerAscii(digester.getDigestHex()) + "\r\n";
    }

    // The packet is zero-filled, so the origin stays 0 unless sapAddress is an IPv4 literal. 0x20
    // puts version 1 in the top three bits with all five flags clear; byte 1, the authentication
    // length, is 0.
    packet.assign(kHeaderBytes + text.size(), 0);
    packet[0] = 0x20;
    packet[1] = 0;
    struct in_addr origin {};
    if (inet_pton(AF_INET, sapAddress.c_str(), &origin) == 1) {
        std::memcpy(&packet[4], &origin, 4);
    }
    // The hash is the text's CRC, but readers refuse 0 there (and compare it
    // with nothing): the one text in 65536 whose CRC is 0 is sent with 1, so
    // that it is heard at all.
    uint16_t hash = Utils::crc16Ccitt(text.data(), text.size());
    if (hash == 0) {
        hash = 1;
    }
    packet[2] = static_cast<uint8_t>(hash >> 8);
    packet[3] = static_cast<uint8_t>(hash & 0xff);
    // kPayloadTypeBytes counts the zero byte, so the text begins at byte 37, right after it.
    std::memcpy(&packet[8], kPayloadType, kPayloadTypeBytes);
    std::memcpy(&packet[kHeaderBytes], text.data(), text.size());
}

bool parseGroupLine(const char* text, size_t length, GroupRecord& out, const void* self) {
    out = GroupRecord();
    std::vector<std::string> tokens;
    size_t start = 0;
    // The line is split on single blanks. A leading blank, two blanks in a row or a trailing blank
    // ends the split, so "g 1  a 1" yields only "g" and "1". A line that opens with a blank gives
    // no token and returns false.
    for (size_t i = 0; i <= length; ++i) {
        if (i == length || text[i] == ' ') {
            if (i == start) {
                break;  // two blanks in a row, or the end: no further tokens
            }
            tokens.emplace_back(text + start, i - start);
            start = i + 1;
        }
    }
    if (tokens.empty()) {
        return false;
    }
    out.id = upperCased(tokens[0].data(), tokens[0].size());
    // A type that does not parse, such as "x1", becomes 0; a negative one such as -1 is kept.
    if (tokens.size() > 1 && !Utils::parseInt32(tokens[1].c_str(), &out.type)) {
        out.type = 0;
    }
    if (tokens.size() > 2) {
        out.firstAddress = tokens[2];
    }
    if (tokens.size() > 3) {
        out.firstPort = sapPort(tokens[3]);
    }
    if (tokens.size() > 4) {
        out.secondAddress = tokens[4];
    }
    if (tokens.size() > 5) {
        out.secondPort = sapPort(tokens[5]);
    }
    // There is one call per extra token, but the limited log lets through only one such line a
    // second per self. So the extra tokens "c d" cost one line.
    for (size_t i = 6; i < tokens.size(); ++i) {
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kSapAnnouncementTag, self,
                           "{%p} sap group advert extended beyond understood tokens [%s]", self,
                           LimitedLog::Quoted(text, length).c_str());
    }
    // A missing second address, or a second port of 0 (missing, signed, not a number or over
    // 65535), makes the second pair a copy of the first, as a four-token line needs.
    if (out.secondAddress.empty() || out.secondPort == 0) {
        out.secondAddress = out.firstAddress;
        out.secondPort = out.firstPort;
    }
    return true;
}

Result_t parse(const uint8_t* bytes, size_t length, Parsed& out, const void* self) {
    out = Parsed();
    // Each refusal is a line of its own, limited per manager: a flood of junk
    // costs a count per datagram.
    if (bytes == nullptr || length < 8) {
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kSapAnnouncementTag, self, "{%p} inbound sap packet is too small", self);
        return rRejected;
    }
    const uint8_t flags = bytes[0];
    // Only version 1 in the top three bits passes: 0x20 to 0x3f reach the flag checks, and 0x40
    // does not.
    if ((flags >> 5) != 1) {
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kSapAnnouncementTag, self,
                           "{%p} inbound sap packet has an invalid or unsupported version", self);
        return rRejected;
    }
    // The five flag bits, in this order.
    if ((flags & 0x04) != 0) {
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kSapAnnouncementTag, self,
                           "{%p} inbound sap packet has an invalid or unsupported 'messageType' field", self);
        return rRejected;
    }
    if ((flags & 0x02) != 0) {
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kSapAnnouncementTag, self,
                           "{%p} inbound sap packet has an invalid or unsupported 'encrypted' field", self);
        return rRejected;
    }
    if ((flags & 0x01) != 0) {
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kSapAnnouncementTag, self,
                           "{%p} inbound sap packet has an invalid or unsupported 'compressed' field", self);
        return rRejected;
    }
    if ((flags & 0x10) != 0) {
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kSapAnnouncementTag, self,
                           "{%p} inbound sap packet has an invalid or unsupported address type", self);
        return rRejected;
    }
    if ((flags & 0x08) != 0) {
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kSapAnnouncementTag, self,
                           "{%p} inbound sap packet has an invalid or unsupported 'reserved' field", self);
        return rRejected;
    }
    if (bytes[1] != 0) {
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kSapAnnouncementTag, self,
                           "{%p} inbound sap packet has an invalid or unsupported 'auth_len' field", self);
        return rRejected;
    }
    if (bytes[2] == 0 && bytes[3] == 0) {
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kSapAnnouncementTag, self,
                           "{%p} inbound sap packet has an invalid or unsupported 'hash' field", self);
        return rRejected;
    }
    if (length <= kHeaderBytes) {
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kSapAnnouncementTag, self, "{%p} inbound sap packet failed size check #1",
                           self);
        return rRejected;
    }
    // All 29 bytes, the zero included, are compared, so a change at byte 36 is refused just like
    // one at byte 8.
    if (std::memcmp(bytes + 8, kPayloadType, kPayloadTypeBytes) != 0) {
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kSapAnnouncementTag, self,
                           "{%p} inbound sap packet has an invalid or unsupported payload mime type", self);
        return rRejected;
    }

    const char* text = reinterpret_cast<const char*>(bytes + kHeaderBytes);
    const size_t textLength = length - kHeaderBytes;
    Crypto::Digester digester;
    if (!digester.initialize() || !digester.update(kIntegrityText, sizeof(kIntegrityText) - 1)) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kSapAnnouncementTag, self, "could not setup digester for sap/sdp advert");
        return rNoDigester;
    }

    // Lines end at every CR and LF; a zero byte ends the text as it would a
    // C string.
    const size_t end = strnlen(text, textLength);
    size_t start = 0;
    // i runs up to end, so the last line is handled even without a line end. CR LF leaves an empty
    // line between the two characters, which is skipped, so CR LF and bare LF read the same.
    for (size_t i = 0; i <= end; ++i) {
        if (i != end && text[i] != '\r' && text[i] != '\n') {
            continue;
        }
        const char* line = text + start;
        const size_t n = i - start;
        start = i + 1;
        if (n == 0) {
            continue;
        }
        // Every non-empty line except the digest line is digested in arrival order, "t=" lines and
        // lines not understood included. So any altered, added or reordered line changes the
        // result.
        if (!startsWith(line, n, "a=tessaldigest:")) {
            digester.update(line, n);
        }
        if (startsWith(line, n, "t=")) {
            continue;
        }
        if (startsWith(line, n, "a=tool:")) {
            out.tool.assign(line + 7, n - 7);
        } else if (startsWith(line, n, "a=tessalnode:")) {
            out.nodeId = upperCased(line + 13, n - 13);
        } else if (startsWith(line, n, "a=tessaldigest:")) {
            out.digest.assign(line + 15, n - 15);
        } else if (startsWith(line, n, "a=tessalgroup:")) {
            GroupRecord record;
            if (parseGroupLine(line + 14, n - 14, record, self)) {
                out.groups.push_back(std::move(record));
            }
        } else {
            TESSAL_LOG_LIMITED(TESSAL_LOGW, kSapAnnouncementTag, self, "{%p} cannot understand sap/sdp [%s]", self,
                               LimitedLog::Quoted(line, n).c_str());
        }
    }

    // The node is checked before the digest, so a nodeless text is dropped silently even when its
    // digest is wrong.
    if (out.nodeId.empty()) {
        return rNoNode;
    }
    // Lower case is the form written; builds before it wrote upper case, and
    // their announcements are read all the same.
    if (!digester.finalize() || Utils::toLowerAscii(digester.getDigestHex()) != Utils::toLowerAscii(out.digest)) {
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kSapAnnouncementTag, self, "{%p} digest does not check out", self);
        return rBadDigest;
    }
    return rAccepted;
}

}  // namespace SapAnnouncement
