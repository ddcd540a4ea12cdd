/*
 * Tests the announcement writer and reader against each other and against a packet assembled here
 * independently, with OpenSSL SHA-256 and a bitwise CRC. A change to the format on either side
 * shows as a byte mismatch. Other tests change single header bytes, alter or reorder the text, and
 * feed group lines with odd tokens, checking both the result and the warning each limited log line
 * carries.
 */
#include "tessal/discovery/SapAnnouncement.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/UtilsText.h"

#include "common/testing/LogCaptureForTests.h"

namespace {

// Uses a fixed tool name and the origin 224.2.127.254. The node defaults to "{node-a}", and an
// empty node leaves the node line out.
std::vector<uint8_t> announcement(const std::vector<std::string>& lines, const std::string& node = "{node-a}") {
    std::string text;
    std::vector<uint8_t> packet;
    SapAnnouncement::build(lines, node, "Tessal Engine 1.0.0", "224.2.127.254", text, packet);
    return packet;
}

// The packet with its text replaced (header kept, hash recomputed irrelevant:
// readers only require it non-zero).
std::vector<uint8_t> withText(std::vector<uint8_t> packet, const std::string& text) {
    // Keeps the 37 header bytes, so only the text and its digest check differ from the source
    // packet.
    packet.resize(SapAnnouncement::kHeaderBytes);
    packet.insert(packet.end(), text.begin(), text.end());
    return packet;
}

// The text is everything after the 37 header bytes.
std::string textOf(const std::vector<uint8_t>& packet) {
    return std::string(packet.begin() + SapAnnouncement::kHeaderBytes, packet.end());
}

// ---- An announcement put together here from the protocol's description,
// without the writer: lines with CR LF, the digest line of the SHA-256 over
// the integrity text and the lines as 64 lower-case hex digits, and the
// header with the CRC-16/CCITT-FALSE of the text as its hash.

std::string lowerHexSha256(const std::string& bytes) {
    // Each of the 32 digest bytes becomes two lower-case hex digits, 64 characters in all, the
    // form build writes.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string hex;
    for (unsigned char b : digest) {
        char two[3];
        std::snprintf(two, sizeof(two), "%02x", b);
        hex += two;
    }
    return hex;
}

uint16_t crcCcittFalse(const std::string& bytes) {
    // CCITT-FALSE starts at 0xFFFF, uses the polynomial 0x1021, works most significant bit first
    // and has no final XOR. Each byte is XORed into the high byte and shifted out bit by bit.
    uint16_t crc = 0xFFFF;
    for (unsigned char b : bytes) {
        crc ^= static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i) {
            crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

std::string describedText(const std::vector<std::string>& lines) {
    std::string text;
    // The digest input is the integrity text followed by the lines joined without separators,
    // while the text itself carries CR LF after each line.
    std::string digested = SapAnnouncement::kIntegrityText;
    for (const std::string& line : lines) {
        text += line + "\r\n";
        digested += line;
    }
    return text + "a=tessaldigest:" + lowerHexSha256(digested) + "\r\n";
}

std::vector<uint8_t> describedPacket(const std::string& text, uint16_t hash) {
    // Byte 0, 0x20, is version 1 with no flags, and byte 1 is a zero authentication length. Bytes
    // 2 and 3 hold the hash, high byte first, and bytes 4 to 7 the origin 224.2.127.254.
    std::vector<uint8_t> packet = {0x20, 0, static_cast<uint8_t>(hash >> 8), static_cast<uint8_t>(hash & 0xff),
                                   224,  2, 127, 254};
    const char type[] = "application/vnd.keltosys.eap";  // with its zero byte
    // sizeof counts the terminating zero, so 29 bytes are inserted and the text starts at byte 37.
    packet.insert(packet.end(), type, type + sizeof(type));
    packet.insert(packet.end(), text.begin(), text.end());
    return packet;
}

// The writer writes the described bytes (the digest in lower case); the
// reader takes them, and takes the upper-case digest that earlier builds
// wrote too.
TEST(SapAnnouncementTest, DescribedBytesAreWrittenAndReadInEitherCase) {
    const std::vector<std::string> groupLines = {"a=tessalgroup:g1 1 239.1.1.1 5000",
                                                 "a=tessalgroup:g2 3 239.1.1.2 6000 239.1.1.3 6002"};
    std::vector<std::string> lines = groupLines;
    lines.insert(lines.end(), {"t=0 0", "a=tessalnode:{node-a}", "a=tool:Tessal Engine 1.0.0"});
    const std::string lower = describedText(lines);
    // 15 is the length of "a=tessaldigest:"; the 64 characters after it must all be lower-case
    // hex.
    const std::string digest = lower.substr(lower.find("a=tessaldigest:") + 15, 64);
    ASSERT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
    std::string upper = lower;
    // Only the part from the digest onward is upper-cased. The lines and their digest input stay
    // the same while the hex changes case.
    for (size_t i = upper.find("a=tessaldigest:") + 15; i < upper.size(); ++i) {
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    }
    ASSERT_NE(upper, lower);

    // The described packet's hash is the CRC of its own text, and the writer must produce that
    // packet byte for byte.
    const std::vector<uint8_t> described = describedPacket(lower, crcCcittFalse(lower));
    EXPECT_EQ(announcement(groupLines), described);

    // Both cases must be accepted without a digest warning, with the node id upper-cased and both
    // group records read.
    for (const std::string& text : {lower, upper}) {
        SCOPED_TRACE(text.substr(text.find("a=tessaldigest:")));
        TestSupport::LogCapture log;
        const std::vector<uint8_t> packet = describedPacket(text, crcCcittFalse(text));
        SapAnnouncement::Parsed parsed;
        ASSERT_EQ(SapAnnouncement::parse(packet.data(), packet.size(), parsed, nullptr), SapAnnouncement::rAccepted);
        EXPECT_EQ(parsed.nodeId, "{NODE-A}");
        ASSERT_EQ(parsed.groups.size(), 2u);
        EXPECT_EQ(parsed.groups[1].secondAddress, "239.1.1.3");
        EXPECT_EQ(log.countContaining(ILogger::Warning, "digest does not check out"), 0u);
    }
}

// About one text in 65536 has a CRC of 0, which no reader takes as a hash.
// Its announcement carries 1 instead (the hash is only required not to be 0,
// never compared), and is otherwise as described.
TEST(SapAnnouncementTest, ATextWhoseCrcIsZeroIsStillAnnounced) {
    const std::vector<std::string> groupLines = {"a=tessalgroup:G1 1 239.1.1.1 5000"};
    std::vector<std::string> lines = groupLines;
    // With this node and tool the described text has a CRC of 0, which the assertion below checks
    // before anything relies on it.
    lines.insert(lines.end(), {"t=0 0", "a=tessalnode:N72756", "a=tool:crc"});  // found by search
    const std::string text = describedText(lines);
    ASSERT_EQ(crcCcittFalse(text), 0);

    std::string written;
    std::vector<uint8_t> packet;
    SapAnnouncement::build(groupLines, "N72756", "crc", "224.2.127.254", written, packet);
    EXPECT_EQ(written, text);
    // The packet matches the described one except for the hash, which is 1.
    EXPECT_EQ(packet, describedPacket(text, 1));
    SapAnnouncement::Parsed parsed;
    ASSERT_EQ(SapAnnouncement::parse(packet.data(), packet.size(), parsed, nullptr), SapAnnouncement::rAccepted);
    ASSERT_EQ(parsed.groups.size(), 1u);
    EXPECT_EQ(parsed.groups[0].id, "G1");
}

TEST(SapAnnouncementTest, WrittenAnnouncementsReadBackWithTheirGroups) {
    // Equal pairs give the four-token form; differing pairs add the second address and port.
    const std::string four = SapAnnouncement::groupLine("g1", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
    const std::string six = SapAnnouncement::groupLine("g2", 3, "239.1.1.2", 6000, "239.1.1.3", 6002);
    EXPECT_EQ(four, "a=tessalgroup:g1 1 239.1.1.1 5000");
    EXPECT_EQ(six, "a=tessalgroup:g2 3 239.1.1.2 6000 239.1.1.3 6002");

    const std::vector<uint8_t> packet = announcement({four, six});
    EXPECT_EQ(packet[0], 0x20);
    EXPECT_EQ(packet[1], 0);
    // Bytes 4 to 7 hold the origin passed to build.
    EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 4, packet.begin() + 8), (std::vector<uint8_t>{224, 2, 127, 254}));
    const std::string text = textOf(packet);
    // Found at position 0: the text opens with the group lines in the given order, then the fixed
    // lines, then the digest line.
    EXPECT_EQ(text.find(four + "\r\n" + six + "\r\nt=0 0\r\na=tessalnode:{node-a}\r\na=tool:Tessal Engine 1.0.0\r\n"
                        "a=tessaldigest:"),
              0u);
    const uint16_t hash = Utils::crc16Ccitt(text.data(), text.size());
    EXPECT_EQ(packet[2], hash >> 8);
    EXPECT_EQ(packet[3], hash & 0xff);

    SapAnnouncement::Parsed parsed;
    ASSERT_EQ(SapAnnouncement::parse(packet.data(), packet.size(), parsed, nullptr), SapAnnouncement::rAccepted);
    EXPECT_EQ(parsed.nodeId, "{NODE-A}");
    ASSERT_EQ(parsed.groups.size(), 2u);
    const auto& g1 = parsed.groups[0];
    EXPECT_EQ(g1.id, "G1");
    EXPECT_EQ(g1.type, 1);
    // g1 was written in the four-token form, and the reader copies its first pair into the second.
    EXPECT_EQ(g1.firstAddress + ":" + std::to_string(g1.firstPort), "239.1.1.1:5000");
    EXPECT_EQ(g1.secondAddress + ":" + std::to_string(g1.secondPort), "239.1.1.1:5000");
    const auto& g2 = parsed.groups[1];
    EXPECT_EQ(g2.id, "G2");
    EXPECT_EQ(g2.type, 3);
    EXPECT_EQ(g2.firstAddress + ":" + std::to_string(g2.firstPort), "239.1.1.2:6000");
    EXPECT_EQ(g2.secondAddress + ":" + std::to_string(g2.secondPort), "239.1.1.3:6002");

    // LF-only line ends read the same (the digest covers the lines, not their ends).
    std::string lf = text;
    // Each pass erases the CR of the first remaining CR LF until none are left.
    for (size_t at; (at = lf.find("\r\n")) != std::string::npos;) {
        lf.erase(at, 1);
    }
    ASSERT_EQ(SapAnnouncement::parse(withText(packet, lf).data(), withText(packet, lf).size(), parsed, nullptr),
              SapAnnouncement::rAccepted);
    // Both group records must still come back from the LF-only text.
    EXPECT_EQ(parsed.groups.size(), 2u);
}

TEST(SapAnnouncementTest, AlteredReorderedOrNodelessTextsAreDropped) {
    const std::vector<uint8_t> packet = announcement({"a=tessalgroup:g1 1 239.1.1.1 5000",
                                                      "a=tessalgroup:g2 1 239.1.1.2 5002"});
    const std::string text = textOf(packet);

    TestSupport::LogCapture log;
    SapAnnouncement::Parsed parsed;
    std::string changed = text;
    // Changes the first "5000", g1's port, to "6000". The header and lengths still pass, and only
    // the digest fails.
    changed[changed.find("5000")] = '6';
    EXPECT_EQ(SapAnnouncement::parse(withText(packet, changed).data(), withText(packet, changed).size(), parsed,
                                     nullptr),
              SapAnnouncement::rBadDigest);
    EXPECT_EQ(log.countContaining(ILogger::Warning, "digest does not check out"), 1u);

    const size_t second = text.find("a=tessalgroup:g2");
    const size_t end = text.find("t=0 0");
    // Moves g2's line before g1's. The same lines in another order feed the digest differently.
    std::string reordered = text.substr(second, end - second) + text.substr(0, second) + text.substr(end);
    EXPECT_EQ(SapAnnouncement::parse(withText(packet, reordered).data(), withText(packet, reordered).size(), parsed,
                                     nullptr),
              SapAnnouncement::rBadDigest);

    // The text is cut just before the digest line, so no digest is received and the comparison
    // fails.
    std::string noDigest = text.substr(0, text.find("a=tessaldigest:"));
    EXPECT_EQ(SapAnnouncement::parse(withText(packet, noDigest).data(), withText(packet, noDigest).size(), parsed,
                                     nullptr),
              SapAnnouncement::rBadDigest);

    // Groups without a node line: nothing, and no message.
    const std::vector<uint8_t> nodeless = announcement({"a=tessalgroup:g1 1 239.1.1.1 5000"}, "");
    // Counts every captured line, not only warnings, so parse must log nothing at all for a
    // nodeless text.
    const size_t warningsBefore = log.lines().size();
    EXPECT_EQ(SapAnnouncement::parse(nodeless.data(), nodeless.size(), parsed, nullptr), SapAnnouncement::rNoNode);
    EXPECT_EQ(log.lines().size(), warningsBefore);
}

TEST(SapAnnouncementTest, HeaderRules) {
    const std::vector<uint8_t> good = announcement({"a=tessalgroup:g1 1 239.1.1.1 5000"});
    struct Case {
        size_t offset;
        uint8_t value;
        const char* warning;
    };
    // Each case sets one byte of a good packet. The byte 0 values keep version 1 (0x20) plus one
    // flag: 0x04 message type, 0x02 encrypted, 0x01 compressed, 0x10 address type, 0x08 reserved;
    // 0x40 is version 2. Offsets 8 and 36 are the first and the last (zero) byte of the payload
    // type.
    for (const Case& c : std::vector<Case>{
             {0, 0x40, "invalid or unsupported version"},
             {0, 0x24, "'messageType' field"},
             {0, 0x22, "'encrypted' field"},
             {0, 0x21, "'compressed' field"},
             {0, 0x30, "address type"},
             {0, 0x28, "'reserved' field"},
             {1, 1, "'auth_len' field"},
             {8, 'A', "payload mime type"},
             {36, 'x', "payload mime type"},
         }) {
        // A fresh capture per case, so each expected warning is counted exactly once.
        TestSupport::LogCapture log;
        std::vector<uint8_t> p = good;
        p[c.offset] = c.value;
        SapAnnouncement::Parsed parsed;
        EXPECT_EQ(SapAnnouncement::parse(p.data(), p.size(), parsed, nullptr), SapAnnouncement::rRejected) << c.warning;
        EXPECT_EQ(log.countContaining(ILogger::Warning, c.warning), 1u) << c.warning;
    }
    TestSupport::LogCapture log;
    std::vector<uint8_t> p = good;
    p[2] = p[3] = 0;
    SapAnnouncement::Parsed parsed;
    EXPECT_EQ(SapAnnouncement::parse(p.data(), p.size(), parsed, nullptr), SapAnnouncement::rRejected);
    EXPECT_EQ(log.countContaining(ILogger::Warning, "'hash' field"), 1u);
    // 37 bytes is exactly the header with no text; 7 is less than the eight fixed header bytes.
    EXPECT_EQ(SapAnnouncement::parse(good.data(), 37, parsed, nullptr), SapAnnouncement::rRejected);
    EXPECT_EQ(log.countContaining(ILogger::Warning, "failed size check #1"), 1u);
    EXPECT_EQ(SapAnnouncement::parse(good.data(), 7, parsed, nullptr), SapAnnouncement::rRejected);
    EXPECT_EQ(log.countContaining(ILogger::Warning, "too small"), 1u);
}

TEST(SapAnnouncementTest, GroupLines) {
    struct Case {
        const char* line;
        const char* id;
        int32_t type;
        const char* first;
        int32_t firstPort;
        const char* second;
        int32_t secondPort;
        size_t extraWarnings;
    };
    // In these cases 65536 is over the port range, and "x1" is no type. A second port of 0 falls
    // back to the first pair, and -1 is a valid type. "+5" is refused as a port, and the double
    // blank stops the split after "1".
    for (const Case& c : std::vector<Case>{
             {"abc 1 239.0.0.1 5000", "ABC", 1, "239.0.0.1", 5000, "239.0.0.1", 5000, 0},
             {"g 2 239.0.0.1 65536", "G", 2, "239.0.0.1", 0, "239.0.0.1", 0, 0},
             {"g x1 239.0.0.1 70 239.0.0.2 0", "G", 0, "239.0.0.1", 70, "239.0.0.1", 70, 0},
             {"g -1 a 1 b 2", "G", -1, "a", 1, "b", 2, 0},
             {"g 1 a +5 b 6", "G", 1, "a", 0, "b", 6, 0},
             // One line for the two extra tokens: at most one a second.
             {"g 1 a 1 b 2 c d", "G", 1, "a", 1, "b", 2, 1},
             {"g 1  a 1", "G", 1, "", 0, "", 0, 0},
         }) {
        TestSupport::LogCapture log;
        SapAnnouncement::GroupRecord r;
        ASSERT_TRUE(SapAnnouncement::parseGroupLine(c.line, std::strlen(c.line), r, nullptr)) << c.line;
        EXPECT_EQ(r.id, c.id) << c.line;
        EXPECT_EQ(r.type, c.type) << c.line;
        EXPECT_EQ(r.firstAddress, c.first) << c.line;
        EXPECT_EQ(r.firstPort, c.firstPort) << c.line;
        EXPECT_EQ(r.secondAddress, c.second) << c.line;
        EXPECT_EQ(r.secondPort, c.secondPort) << c.line;
        EXPECT_EQ(log.countContaining(ILogger::Warning, "extended beyond understood tokens"), c.extraWarnings)
            << c.line;
    }

    // Written: every field one token of printable ASCII, the line at most 127
    // characters; a group that cannot be written so gets no line at all (a
    // cut line would announce a wrong address, a blank or a line break would
    // add tokens or lines of the group's choosing).
    struct Written {
        const char* name;
        std::string id;
        std::string first;
        std::string second;
        SapAnnouncement::LineRefusal_t refusal;
        std::string line;  // when written
    };
    // The 70-character id makes a 116-character line, within 127. 100 x's with two 15-character
    // addresses make 158 and are refused. The CR LF, tab, control and high bytes each cause a
    // token refusal.
    for (const Written& w : std::vector<Written>{
             {"plain", "g1", "239.0.0.1", "239.0.0.2", SapAnnouncement::lrNone,
              "a=tessalgroup:g1 1 239.0.0.1 5000 239.0.0.2 5002"},
             {"id of 70 characters", std::string(70, 'x'), "239.0.0.1", "239.0.0.1", SapAnnouncement::lrNone,
              "a=tessalgroup:" + std::string(70, 'x') + " 1 239.0.0.1 5000 239.0.0.1 5002"},
             {"line past 127 characters", std::string(100, 'x'), "239.255.255.255", "239.255.255.254",
              SapAnnouncement::lrTooLong, ""},
             {"id with a blank", "g 1", "239.0.0.1", "239.0.0.2", SapAnnouncement::lrNotOneToken, ""},
             {"id with CR LF", "g1\r\na=tessalgroup:g9 1 239.9.9.9 9999", "239.0.0.1", "239.0.0.2",
              SapAnnouncement::lrNotOneToken, ""},
             {"id with 0x01", "g\x01", "239.0.0.1", "239.0.0.2", SapAnnouncement::lrNotOneToken, ""},
             {"id with 0xFF", "g\xff", "239.0.0.1", "239.0.0.2", SapAnnouncement::lrNotOneToken, ""},
             {"id with a tab", "g\t1", "239.0.0.1", "239.0.0.2", SapAnnouncement::lrNotOneToken, ""},
             {"id with 0x7F", "g\x7f", "239.0.0.1", "239.0.0.2", SapAnnouncement::lrNotOneToken, ""},
             {"receive address with a blank", "g1", "239.0.0.1 7", "239.0.0.2", SapAnnouncement::lrNotOneToken, ""},
             {"transmit address with CR LF", "g1", "239.0.0.1", "239.0.0.2\r\nt=0 0",
              SapAnnouncement::lrNotOneToken, ""},
             // Too long and not one token: named for the token, which no
             // shorter id would mend.
             {"long id with a blank", std::string(100, 'x') + " x", "239.0.0.1", "239.0.0.1",
              SapAnnouncement::lrNotOneToken, ""},
         }) {
        SCOPED_TRACE(w.name);
        // The refusal is preset to lrTooLong so that each case shows groupLine overwrites it, with
        // lrNone on success.
        SapAnnouncement::LineRefusal_t refusal = SapAnnouncement::lrTooLong;
        EXPECT_EQ(SapAnnouncement::groupLine(w.id, 1, w.first, 5000, w.second, 5002, &refusal), w.line);
        EXPECT_EQ(refusal, w.refusal);
        // The same call with no refusal pointer must give the same line.
        EXPECT_EQ(SapAnnouncement::groupLine(w.id, 1, w.first, 5000, w.second, 5002), w.line);
    }
}

}  // namespace
