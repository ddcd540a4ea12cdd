/*
 * Tests ignore-source entries: the byte forms that prepareByteForms derives from the node id and
 * alias texts, how an entry matches a packet's 16-byte node id and alias, the lenient list reader,
 * and the JSON of the bridge-target output detail. A local Packet builds the packet side of a
 * match. It takes its node-id bytes from a Source, so both sides of a match come from the same
 * UUID conversion. Entries are always built through makeSource, because matching reads the byte
 * forms and not the texts.
 */
#include "config/GroupSources.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ConfigurationObjects {
namespace {

// Packet side of a match. The node id is held as 16 bytes, and the alias is space-padded or cut to
// 16 bytes. A null uuid leaves the node id all zeros.
struct Packet {
    uint8_t nodeId[16] = {};
    uint8_t alias[16] = {};
    Packet(const char* uuid, const char* aliasText) {
        if (uuid != nullptr) {
            parseUuid(uuid);
        }
        std::memset(alias, ' ', 16);
        std::memcpy(alias, aliasText, std::min<size_t>(std::strlen(aliasText), 16));
    }
    void parseUuid(const char* uuid);
};

// Byte forms are derived from the texts when prepareByteForms runs, so it runs last. Reading from
// JSON does not derive them, as the round-trip test below shows.
Source makeSource(const char* nodeId, const char* alias) {
    Source s;
    s.nodeId = nodeId;
    s.alias = alias;
    s.prepareByteForms();
    return s;
}

// An unparsable uuid gives all-zero bytes here, exactly as it does for an entry.
void Packet::parseUuid(const char* uuid) {
    Source s = makeSource(uuid, "");
    std::memcpy(nodeId, s.nodeIdBytes, 16);
}

constexpr const char* kNode = "{00010203-0405-0607-0809-0a0b0c0d0e0f}";
constexpr const char* kOtherNode = "{ffffffff-0405-0607-0809-0a0b0c0d0e0f}";

TEST(GroupSourcesTest, ByteForms) {
    Source s = makeSource("", "ab");
    const uint8_t expectedAlias[16] = {'a', 'b', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    EXPECT_EQ(0, std::memcmp(s.aliasBytes, expectedAlias, 16));

    // Upper-case hex without braces is accepted, and bytes come in text order: 00 first and 0f
    // last. An empty alias gives all-zero bytes rather than spaces.
    s = makeSource("00010203-0405-0607-0809-0A0B0C0D0E0F", "");
    EXPECT_EQ(s.nodeIdBytes[0], 0x00);
    EXPECT_EQ(s.nodeIdBytes[15], 0x0f);
    for (uint8_t b : s.aliasBytes) {
        EXPECT_EQ(b, 0);
    }

    // An unparsable node id leaves all sixteen bytes at zero. An alias longer than 16 bytes keeps
    // only its first 16.
    s = makeSource("not-a-uuid", "0123456789abcdefXYZ");
    for (uint8_t b : s.nodeIdBytes) {
        EXPECT_EQ(b, 0);
    }
    EXPECT_EQ(0, std::memcmp(s.aliasBytes, "0123456789abcdef", 16));
}

TEST(GroupSourcesTest, Matching) {
    struct Case {
        const char* entryNode;
        const char* entryAlias;
        const char* packetNode;
        const char* packetAlias;
        bool match;
    };
    // A valid entry node id decides the match alone. Otherwise the entry's padded alias must equal
    // the packet's. The empty entry has zero alias bytes while the packet's are spaces, so it
    // matches nothing.
    for (const auto& c : std::vector<Case>{
             {kNode, "", kNode, "anyone", true},      // node id wins whatever the alias
             {kNode, "ab", kOtherNode, "ab", false},  // with a node id the alias is not looked at
             {"", "ab", kOtherNode, "ab", true},      // alias only
             {"", "ab", kOtherNode, "abc", false},
             {"", "", nullptr, "", false},        // an empty entry ignores nothing
             {"bogus", "ab", kNode, "ab", true},  // an invalid node id falls back to the alias
             {"", "0123456789abcdefXYZ", kNode, "0123456789abcdefQQ", true},  // first 16 bytes only
         }) {
        Source s = makeSource(c.entryNode, c.entryAlias);
        Packet p(c.packetNode, c.packetAlias);
        EXPECT_EQ(s.matches(p.nodeId, p.alias), c.match) << c.entryNode << "/" << c.entryAlias;
    }

    // hit matches the second entry by node id. miss differs from that node id and from alias x, so
    // no entry takes it.
    std::vector<Source> list{makeSource("", "x"), makeSource(kNode, "")};
    Packet hit(kNode, "y");
    Packet miss(kOtherNode, "y");
    EXPECT_TRUE(matchesAnySource(list, hit.nodeId, hit.alias));
    EXPECT_FALSE(matchesAnySource(list, miss.nodeId, miss.alias));
}

TEST(GroupSourcesTest, ListReaderAndRoundTrip) {
    std::vector<Source> list{makeSource(kNode, "keep")};
    // A value that is not an array raises type_error and leaves the existing one-entry list
    // untouched.
    EXPECT_THROW(from_json(json::parse(R"({"nodeId":"x"})"), list), json::type_error);
    ASSERT_EQ(list.size(), 1u);

    // Elements are read leniently: a non-string nodeId reads as empty, and the non-object element
    // 7 gives a default entry. All three elements therefore stay in the list.
    from_json(json::parse(R"([{"nodeId":5,"alias":"bob"},7,{"nodeId":"n"}])"), list);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].nodeId, "");
    EXPECT_EQ(list[0].alias, "bob");
    EXPECT_EQ(list[1].alias, "");
    EXPECT_EQ(list[2].nodeId, "n");

    Source s = makeSource(kNode, "al");
    json j;
    to_json(j, s);
    // Keys come out sorted, so alias is written before nodeId.
    EXPECT_EQ(j.dump(), std::string(R"({"alias":"al","nodeId":")") + kNode + "\"}");
    Source back;
    from_json(j, back);
    EXPECT_EQ(back.nodeId, kNode);
    EXPECT_EQ(back.alias, "al");
    // from_json leaves the byte forms at zero even for a valid node id, so a read entry needs
    // prepareByteForms before it can match.
    for (uint8_t b : back.nodeIdBytes) {
        EXPECT_EQ(b, 0);
    }
    // Copies carry the byte forms.
    Source copy = s;
    EXPECT_EQ(0, std::memcmp(copy.nodeIdBytes, s.nodeIdBytes, 16));
}

TEST(GroupSourcesTest, BridgeTargetOutputDetail) {
    struct Case {
        const char* json;
        uint32_t mode;
    };
    for (const auto& c : std::vector<Case>{
             {"{}", 0}, {R"({"mode":2.5})", 2}, {R"({"mode":true})", 0}, {R"({"mode":3})", 3}, {"5", 0}}) {
        GroupBridgeTargetOutputDetail d;
        d.mode = GroupBridgeTargetOutputDetail::bomMultistream;
        from_json(json::parse(c.json), d);
        EXPECT_EQ(d.mode, c.mode) << c.json;
        EXPECT_EQ(d.mixedStreamTxParams.priority, 0);
    }

    GroupBridgeTargetOutputDetail d;
    d.mode = GroupBridgeTargetOutputDetail::bomMixedStream;
    d.mixedStreamTxParams.alias = "mix";
    d.mixedStreamTxParams.priority = 4;
    json j;
    to_json(j, d);
    EXPECT_TRUE(j["mode"].is_number_unsigned());
    GroupBridgeTargetOutputDetail back;
    from_json(j, back);
    EXPECT_EQ(back.mode, GroupBridgeTargetOutputDetail::bomMixedStream);
    EXPECT_EQ(back.mixedStreamTxParams.alias, "mix");
    EXPECT_EQ(back.mixedStreamTxParams.priority, 4);

    // Its reset restores the members and leaves the flags as they are.
    back.makeExample();
    EXPECT_EQ(back.mode, GroupBridgeTargetOutputDetail::bomRaw);
    EXPECT_EQ(back.mixedStreamTxParams.alias, "");
    EXPECT_FALSE(back.isExample());

    // A Source's makeExample keeps its texts and does not raise the example flag.
    Source s = makeSource(kNode, "a");
    s.makeExample();
    EXPECT_FALSE(s.isExample());
    EXPECT_EQ(s.alias, "a");
}

}  // namespace
}  // namespace ConfigurationObjects
