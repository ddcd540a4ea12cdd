/*
 * Checks the election packet codec against hand-built byte strings and against its own builders:
 * which packets the decoder takes or rejects, round trips through the builders, the builders'
 * cut-offs and warnings, the probe packet, the UTF-8 check, the readable dump form, and agreement
 * between scanPacket and decodePacket over mutated packets. header() always carries the one-byte
 * node id "n", so in those packets the resource count sits at byte 10. Each test keeps one
 * LogCapture for its whole body, so an expected warning count of 1 means that message appeared
 * exactly once in the test so far.
 */
#include "bridge/election/WirePacket.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/base/UtilsText.h"
#include "common/testing/LogCaptureForTests.h"

namespace {

using ConfigurationObjects::json;
using TestSupport::LogCapture;

// Narrows each int to char, so bytes 128 to 255 can be written as plain numbers.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// "ZVNS", version, type, reserved, then the node id "n".
std::string header(int type, int version = 1) {
    return bytes({'Z', 'V', 'N', 'S', version, type, 0, 0, 1, 'n'});
}

// Goes through the JSON text form, so a rejected packet compares equal to the empty expectation.
std::string decodeText(const std::string& packet) {
    return nsm::packetToJsonText(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
}

TEST(WirePacketTest, DecoderCases) {
    struct Case {
        const char* name;
        std::string packet;
        const char* expected;  // compact JSON, or "" when rejected
    };
    // Rejections cut each field short in turn (reserved bytes, node id, count, entry id, token),
    // change the version, type or magic, or put invalid UTF-8 in an id; in the one-entry state
    // case the token bytes 0,0,1,2 trace to 258.
    const std::vector<Case> cases = {
        {"state, count 0", header(1) + bytes({0}), R"({"i":"n","r":[]})"},
        {"departure, count 0", header(2) + bytes({0}), R"({"i":"n","m":1,"r":[]})"},
        {"state, one entry", header(1) + bytes({1, 1, 'a', 3, 0, 0, 1, 2}),
         R"({"i":"n","r":[{"r":"a","s":3,"t":258}]})"},
        {"departure, two entries", header(2) + bytes({2, 1, 'a', 2, 'b', 'c'}),
         R"({"i":"n","m":1,"r":[{"r":"a"},{"r":"bc"}]})"},
        // C8000001: the priority byte 200 makes the token negative.
        {"negative token", header(1) + bytes({1, 1, 'a', 2, 0xC8, 0, 0, 1}),
         R"({"i":"n","r":[{"r":"a","s":2,"t":-939524095}]})"},
        {"trailing bytes ignored", header(1) + bytes({0, 9, 9, 9}), R"({"i":"n","r":[]})"},
        {"exactly 8 bytes", bytes({'Z', 'V', 'N', 'S', 1, 1, 0, 0}), ""},
        {"version 2", header(1, 2) + bytes({0}), ""},
        {"type 3", header(3) + bytes({0}), ""},
        {"bad magic", bytes({'Z', 'V', 'N', 'X', 1, 1, 0, 0, 1, 'n', 0}), ""},
        {"node id cut short", bytes({'Z', 'V', 'N', 'S', 1, 1, 0, 0, 5, 'n'}), ""},
        {"no count byte", header(1), ""},
        {"last token one byte short", header(1) + bytes({1, 1, 'a', 3, 0, 0, 1}), ""},
        {"id runs past the end", header(2) + bytes({1, 4, 'a'}), ""},
        {"fewer entries than counted", header(2) + bytes({2, 1, 'a'}), ""},
        {"surrogate in a resource id", header(1) + bytes({1, 3, 0xED, 0xA0, 0x80, 3, 0, 0, 0, 1}), ""},
        {"invalid node id", bytes({'Z', 'V', 'N', 'S', 1, 1, 0, 0, 1, 0xFF, 0}), ""},
    };
    for (const auto& c : cases) {
        // The case name goes into the failure message, since one test covers every case.
        EXPECT_EQ(decodeText(c.packet), c.expected) << c.name;
    }
}

TEST(WirePacketTest, BuiltPacketsDecodeToWhatWasBuilt) {
    // The token 0x01000005 must come back as 16777221, and -5 must keep its sign through the four
    // big-endian bytes.
    const std::string state = nsm::buildStatePacket("node-a", {{"r1", 2, 0x01000005}, {"r2", 3, -5}});
    EXPECT_EQ(decodeText(state), R"({"i":"node-a","r":[{"r":"r1","s":2,"t":16777221},{"r":"r2","s":3,"t":-5}]})");
    const std::string departure = nsm::buildDeparturePacket("node-a", {"r1"});
    // 19 bytes: 4 of magic, version 1, type 2, 2 reserved, length 6, "node-a", count 1, length 2,
    // "r1"; the length is given explicitly because the reserved bytes are zeros.
    EXPECT_EQ(departure, std::string("ZVNS\x01\x02\0\0\x06node-a\x01\x02r1", 19));
    EXPECT_EQ(decodeText(departure), R"({"i":"node-a","m":1,"r":[{"r":"r1"}]})");
}

TEST(WirePacketTest, BuildersLeaveOutWhatDoesNotFit) {
    LogCapture log;
    const std::string longId(256, 'x');
    const std::string maxId(255, 'x');

    // A node id of 255 bytes is sent, one of 256 gives nothing.
    EXPECT_FALSE(nsm::buildStatePacket(maxId, {{"r", 2, 1}}).empty());
    EXPECT_TRUE(nsm::buildStatePacket(longId, {{"r", 2, 1}}).empty());
    // The capture is fresh, so this single warning must come from the 256-byte node id call just
    // above.
    EXPECT_EQ(log.count(ILogger::Warning, "nsm", "binary TX: node id too long"), 1u);
    EXPECT_TRUE(nsm::buildDeparturePacket(longId, {"r"}).empty());
    EXPECT_EQ(log.count(ILogger::Warning, "nsm", "binary departure: node id too long"), 1u);

    // Too long resource ids are skipped; none left: nothing.
    EXPECT_EQ(decodeText(nsm::buildStatePacket("n", {{longId, 2, 1}, {"ok", 2, 1}})),
              R"({"i":"n","r":[{"r":"ok","s":2,"t":1}]})");
    EXPECT_EQ(log.count(ILogger::Warning, "nsm", "binary TX: resource id too long, skipping"), 1u);
    // The only id is skipped with its warning, no entry is left, and so the result is empty.
    EXPECT_TRUE(nsm::buildDeparturePacket("n", {longId}).empty());
    EXPECT_EQ(log.count(ILogger::Warning, "nsm", "binary departure: resource id too long, skipping"), 1u);

    // 300 entries: the first 255.
    std::vector<std::string> ids;
    // "r%03d" gives "r000" to "r299", so string order matches number order and the 255th kept
    // entry is "r254".
    for (int i = 0; i < 300; i++) {
        char id[8];
        std::snprintf(id, sizeof(id), "r%03d", i);
        ids.push_back(id);
    }
    std::vector<nsm::StatePacketEntry> entries;
    // Both vectors view the strings in ids, which must stay alive and unchanged through both
    // builder calls.
    std::vector<std::string_view> views;
    for (const auto& id : ids) {
        entries.push_back({id, 2, 7});
        views.push_back(id);
    }
    json decoded;
    const std::string state = nsm::buildStatePacket("n", entries);
    ASSERT_TRUE(nsm::decodePacket(reinterpret_cast<const uint8_t*>(state.data()), state.size(), decoded));
    // Byte 10 is the count byte after the 10-byte header with node id "n"; 255 shows the cut.
    EXPECT_EQ(static_cast<uint8_t>(state[10]), 255);
    ASSERT_EQ(decoded["r"].size(), 255u);
    EXPECT_EQ(decoded["r"][254]["r"], "r254");
    EXPECT_EQ(log.count(ILogger::Warning, "nsm", "binary TX: more than 255 resources, truncating"), 1u);
    const std::string departure = nsm::buildDeparturePacket("n", views);
    EXPECT_EQ(static_cast<uint8_t>(departure[10]), 255);
    EXPECT_EQ(log.count(ILogger::Warning, "nsm", "binary departure: more than 255 resources, truncating"), 1u);

    // No entries at all: nothing, and nothing logged.
    const size_t lines = log.lines().size();
    EXPECT_TRUE(nsm::buildStatePacket("n", {}).empty());
    EXPECT_TRUE(nsm::buildDeparturePacket("n", {}).empty());
    EXPECT_EQ(log.lines().size(), lines);
}

TEST(WirePacketTest, ProbePacketIsTheLargestTheIdsCanGive) {
    // Token -1 is 0xFFFFFFFF read as signed, and every listed id appears in the given order with
    // state 2.
    const std::string probe = nsm::buildProbeStatePacket("n", {"a", "b"});
    EXPECT_EQ(decodeText(probe), R"({"i":"n","r":[{"r":"a","s":2,"t":-1},{"r":"b","s":2,"t":-1}]})");
    // Both empty results are checked without counting log lines, since the probe builder logs
    // nothing.
    EXPECT_TRUE(nsm::buildProbeStatePacket("n", {std::string(256, 'x')}).empty());
    EXPECT_TRUE(nsm::buildProbeStatePacket(std::string(256, 'x'), {"a"}).empty());
}

TEST(WirePacketTest, Utf8Check) {
    struct Case {
        std::string text;
        bool valid;
    };
    for (const auto& c : std::vector<Case>{
             {"", true},
             {"plain", true},
             {bytes({0xC3, 0xA9}), true},              // e acute
             {bytes({0xE2, 0x82, 0xAC}), true},        // euro sign
             {bytes({0xF0, 0x9F, 0x98, 0x80}), true},  // U+1F600
             {bytes({0xF4, 0x8F, 0xBF, 0xBF}), true},  // U+10FFFF
             {bytes({0xC0, 0x80}), false},             // overlong
             {bytes({0xC1, 0xBF}), false},
             {bytes({0xE0, 0x9F, 0xBF}), false},        // overlong
             {bytes({0xED, 0xA0, 0x80}), false},        // surrogate
             {bytes({0xF0, 0x8F, 0xBF, 0xBF}), false},  // overlong
             {bytes({0xF4, 0x90, 0x80, 0x80}), false},  // above U+10FFFF
             {bytes({0xF5, 0x80, 0x80, 0x80}), false},
             {bytes({0x80}), false},
             {bytes({0xE2, 0x82}), false},  // truncated
             {bytes({0xC3, 0x28}), false},
         }) {
        // The input is printed as hex on failure, because most cases are not printable.
        EXPECT_EQ(nsm::isValidUtf8(c.text), c.valid) << Utils::bytesToHex(c.text.data(), c.text.size());
    }
}

TEST(WirePacketTest, ReadableFormOfBytes) {
    // A null pointer with length 0 is allowed and gives the empty marker.
    EXPECT_EQ(nsm::readablePacketText(nullptr, 0), "(empty)");
    const std::string text = "line\tone\r\n";
    // Tab, CR and LF count as printable here, so the text comes back unchanged.
    EXPECT_EQ(nsm::readablePacketText(reinterpret_cast<const uint8_t*>(text.data()), text.size()), text);
    const std::string binary = bytes({'Z', 0x01, 0xAB});
    // One unprintable byte turns the whole output into hex, so even 'Z' appears as 5A.
    EXPECT_EQ(nsm::readablePacketText(reinterpret_cast<const uint8_t*>(binary.data()), binary.size()), "5A 01 AB");
    const std::string longText(5000, 'a');
    // Only the first 4096 bytes are kept, followed by the truncation marker on its own line.
    EXPECT_EQ(nsm::readablePacketText(reinterpret_cast<const uint8_t*>(longText.data()), longText.size()),
              std::string(4096, 'a') + "\n... (truncated)");
}

// The receiving thread's check takes exactly what the decoder takes, with
// the same sender and kind: built packets, and every one cut short or with
// a byte changed.
TEST(WirePacketTest, ScanTakesWhatTheDecoderTakes) {
    // buildStatePacket with no entries gives the empty string, so that base contributes only runs
    // of trailing 'x' bytes; the last packet puts multi-byte UTF-8 in both ids so the scanner's
    // UTF-8 checks are exercised.
    std::vector<std::string> packets = {
        nsm::buildStatePacket("node-a", {{"r", 3, 7}, {"q", 2, -5}}),
        nsm::buildDeparturePacket("node-b", {"r", "s"}),
        nsm::buildStatePacket("n", {}),
        nsm::buildDeparturePacket("\xC3\xA9t\xC3\xA9", {"\xE2\x82\xAC"}),
    };
    size_t taken = 0;
    size_t tried = 0;
    for (const auto& packet : packets) {
        // cut runs past the size by 2, so each prefix, the whole packet, and the packet plus one
        // or two trailing bytes are all tried.
        for (size_t cut = 0; cut <= packet.size() + 2; cut++) {
            std::string base = packet.substr(0, std::min(cut, packet.size()));
            if (cut > packet.size()) {
                base.append(cut - packet.size(), 'x');  // trailing bytes
            }
            // at equal to base.size() flips nothing, and flip 0x00 also leaves the byte as it is,
            // so each unmutated base is tried too.
            for (size_t at = 0; at <= base.size(); at++) {
                for (const uint8_t flip : {0x00, 0x01, 0x80, 0xFF}) {
                    std::string candidate = base;
                    if (at < candidate.size()) {
                        candidate[at] = static_cast<char>(static_cast<uint8_t>(candidate[at]) ^ flip);
                    }
                    const auto* bytes = reinterpret_cast<const uint8_t*>(candidate.data());
                    ConfigurationObjects::json decoded;
                    const bool decodes = nsm::decodePacket(bytes, candidate.size(), decoded);
                    std::string_view id;
                    bool departure = false;
                    // ASSERT stops at the first disagreement and prints the candidate bytes,
                    // rather than flooding the log with thousands of failures.
                    ASSERT_EQ(nsm::scanPacket(bytes, candidate.size(), id, departure), decodes)
                        << nsm::readablePacketText(bytes, candidate.size());
                    tried++;
                    if (decodes) {
                        taken++;
                        EXPECT_EQ(std::string(id), decoded["i"].get<std::string>());
                        EXPECT_EQ(departure, decoded.contains("m"));
                    }
                }
            }
        }
    }
    // Guards against a vacuous pass: some candidates must be accepted and some rejected.
    EXPECT_GT(taken, 0u);
    EXPECT_GT(tried - taken, 0u);
}

}  // namespace
