#include "tessal/media/rtp/GroupRtpHeaderExtension.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

namespace X = GroupRtpHeaderExtension;
using Bytes = std::vector<uint8_t>;

// A 16-byte field: the bytes given, then spaces.
Bytes field(const Bytes& head) {
    Bytes f(16, ' ');
    std::copy(head.begin(), head.end(), f.begin());
    return f;
}
Bytes field(const std::string& text) {
    return field(Bytes(text.begin(), text.end()));
}

const uint8_t kNodeId[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                             0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};

Bytes build(uint16_t flags, uint8_t priority, uint8_t ext, const Bytes& alias, uint16_t tag = 0, uint32_t txId = 0) {
    Bytes out(X::kBufferBytes, 0);
    size_t n = X::build(flags, priority, ext, out.data(), alias.data(), kNodeId, tag, txId);
    out.resize(n);
    return out;
}

// An RTP packet: 12-byte header with csrcCount CSRCs, the extension with
// the given profile and data padded to words, then a 3-byte payload.
Bytes packet(const Bytes& data, uint8_t csrcCount = 0, uint16_t profile = X::kProfile, int forceWords = -1) {
    Bytes p = {static_cast<uint8_t>(0x90 | csrcCount), 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
    p.resize(12 + 4 * csrcCount, 0xEE);
    const size_t words = forceWords >= 0 ? static_cast<size_t>(forceWords) : (data.size() + 3) / 4;
    p.push_back(static_cast<uint8_t>(profile >> 8));
    p.push_back(static_cast<uint8_t>(profile));
    p.push_back(static_cast<uint8_t>(words >> 8));
    p.push_back(static_cast<uint8_t>(words));
    Bytes padded = data;
    padded.resize(words * 4, 0);
    p.insert(p.end(), padded.begin(), padded.end());
    p.insert(p.end(), {0xA1, 0xA2, 0xA3});
    return p;
}

std::string aliasText(const X::Info& info) {
    return std::string(reinterpret_cast<const char*>(info.alias), 16);
}

}  // namespace

TEST(GroupRtpHeaderExtensionTest, WriterLayouts) {
    // Flags and priority only.
    EXPECT_EQ(build(0x0041, 3, 0, field("")), (Bytes{0x00, 0x41, 0x03, 0x00}));

    // An alias: the text, then zeros instead of the padding spaces.
    Bytes alias = build(0, 0, X::kExtAlias, field("abc"));
    ASSERT_EQ(alias.size(), 20u);
    EXPECT_EQ(Bytes(alias.begin() + 4, alias.begin() + 7), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(Bytes(alias.begin() + 7, alias.end()), Bytes(13, 0));
    EXPECT_EQ((alias.size() + 3) / 4, 5u);

    // Node id and subchannel tag: the tag follows the 16 id bytes.
    Bytes idAndTag = build(0, 0, X::kExtNodeId | X::kExtSubTag, field(""), 0xBEEF);
    ASSERT_EQ(idAndTag.size(), 22u);
    EXPECT_EQ(Bytes(idAndTag.begin() + 4, idAndTag.begin() + 20), Bytes(kNodeId, kNodeId + 16));
    EXPECT_EQ(idAndTag[20], 0xBE);
    EXPECT_EQ(idAndTag[21], 0xEF);

    // Every field: 42 bytes, 11 words on the wire.
    Bytes all = build(0x0001, 7, 0x0F, field("x"), 0x0102, 0xA0B0C0D0);
    ASSERT_EQ(all.size(), X::kMaxDataBytes);
    EXPECT_EQ(Bytes(all.end() - 4, all.end()), (Bytes{0xA0, 0xB0, 0xC0, 0xD0}));
    EXPECT_EQ((all.size() + 3) / 4, X::kMaxWords);

    // The first byte is kept even when it is a space.
    Bytes blank = build(0, 0, X::kExtAlias, field(""));
    EXPECT_EQ(blank[4], ' ');
    EXPECT_EQ(Bytes(blank.begin() + 5, blank.end()), Bytes(15, 0));
}

TEST(GroupRtpHeaderExtensionTest, WrittenExtensionsReadBack) {
    struct Case {
        const char* what;
        uint16_t flags;
        uint8_t ext;
        Bytes alias;
        std::string wantAlias;  // empty: no alias expected
        bool wantSpecializer;
        uint16_t specializer;
    };
    const std::vector<Case> cases = {
        {"16 characters in full", 0, X::kExtAlias, field("ABCDEFGHIJKLMNOP"), "ABCDEFGHIJKLMNOP", false, 0},
        {"alias with specializer", X::kFlagRxMuteSpc, X::kExtAlias, field(Bytes{'A', 'B', 0, 0x01, 0x02}),
         "AB              ", true, 0x0102},
        // A shorter alias ends in zeros on the wire, which read as specializer 0.
        {"all fields", X::kFlagStart, 0x0F, field("talker"), "talker          ", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes data = build(c.flags, 9, c.ext, c.alias, 0x3344, 0x55667788);
        Bytes rtp = packet(data);
        X::Info info;
        ASSERT_TRUE(X::readFromPacket(rtp.data(), rtp.size(), info));
        EXPECT_EQ(info.flags, c.flags);
        EXPECT_EQ(info.priority, 9);
        EXPECT_EQ(info.extensionFlags, c.ext);
        EXPECT_TRUE(info.hasAlias);
        EXPECT_EQ(aliasText(info), c.wantAlias);
        EXPECT_EQ(info.hasSpecializer, c.wantSpecializer);
        EXPECT_EQ(info.specializer, c.specializer);
        const bool all = c.ext == 0x0F;
        EXPECT_EQ(info.hasNodeId, all);
        EXPECT_EQ(info.hasSubchannelTag, all);
        EXPECT_EQ(info.hasTxId, all);
        if (all) {
            EXPECT_EQ(0, std::memcmp(info.nodeId, kNodeId, 16));
            EXPECT_EQ(info.subchannelTag, 0x3344);
            EXPECT_EQ(info.txId, 0x55667788u);
        }
    }

    // The specializer rides in the written field right behind the text.
    Bytes spc = build(X::kFlagRxMuteSpc, 0, X::kExtAlias, field(Bytes{'A', 'B', 0, 0x01, 0x02}));
    Bytes expected = {'A', 'B', 0, 0x01, 0x02};
    expected.resize(16, 0);
    EXPECT_EQ(Bytes(spc.begin() + 4, spc.end()), expected);
}

TEST(GroupRtpHeaderExtensionTest, ReaderAcceptsOnlyWellFormedGroupExtensions) {
    // Extension flags 0: 20 data bytes still carry an alias, 16 do not.
    Bytes legacy = {0, 0, 5, 0};
    legacy.insert(legacy.end(), {'o', 'l', 'd', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '});
    X::Info info;
    ASSERT_TRUE(X::readData(legacy.data(), legacy.size(), info));
    EXPECT_TRUE(info.hasAlias);
    EXPECT_EQ(aliasText(info), "old             ");
    EXPECT_EQ(info.extensionFlags, 0);
    ASSERT_TRUE(X::readData(legacy.data(), 16, info));
    EXPECT_FALSE(info.hasAlias);

    // CSRCs come before the extension.
    Bytes data = build(0x0002, 1, X::kExtTxId, field(""), 0, 77);
    Bytes withCsrcs = packet(data, 2);
    ASSERT_TRUE(X::readFromPacket(withCsrcs.data(), withCsrcs.size(), info));
    EXPECT_EQ(info.flags, X::kFlagEnd);
    EXPECT_EQ(info.txId, 77u);

    struct Case {
        const char* what;
        Bytes bytes;
    };
    Bytes noX = packet(data);
    noX[0] &= static_cast<uint8_t>(~0x10);
    Bytes truncated = packet(data);
    truncated.resize(12 + 4 + 4);  // the length word promises 8 data bytes
    const std::vector<Case> rejected = {
        {"12 words", packet(Bytes(48, 0), 0, X::kProfile, 12)},
        {"0 words", packet(Bytes(), 0, X::kProfile, 0)},
        {"another profile", packet(data, 0, 0x0779)},
        {"no X bit", noX},
        {"extension past the end", truncated},
        {"CSRCs past the end", Bytes{0x9F, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x07, 0x78, 0, 1}},
        {"header only", Bytes{0x90, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}},
    };
    for (const Case& c : rejected) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(X::readFromPacket(c.bytes.data(), c.bytes.size(), info));
        EXPECT_FALSE(info.hasAlias);
    }

    // Fields named but missing from the data are not read.
    Bytes shortData = {0, 0, 0, X::kExtAlias | X::kExtTxId, 'a', 'b', 'c', 'd'};
    ASSERT_TRUE(X::readData(shortData.data(), shortData.size(), info));
    EXPECT_FALSE(info.hasAlias);
    EXPECT_FALSE(info.hasTxId);
}
