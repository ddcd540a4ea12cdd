/*
 * Tests how a bridge is written and read and how a bridging configuration document is read. A
 * bridge's text has its keys sorted and is the same for equal bridges, even after a move; invalid
 * UTF-8 gives "{}". Reading resets the bridge first and takes each member only when it has the
 * right type. A bridging configuration is replaced whole when the document reads, and stays
 * exactly as it was when any part fails.
 */
#include "config/Bridge.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

// Non-default values (duplicate group ids, enabled false) make it visible when reading resets the
// bridge.
Bridge filled() {
    Bridge b;
    b.id = "b1";
    b.name = "North";
    b.groups = {"g2", "g1", "g2"};
    b.enabled = false;
    return b;
}

TEST(BridgeTest, TextIsSortedAndStable) {
    EXPECT_EQ(filled().serialize(),
              R"({"active":true,"enabled":false,"groups":["g2","g1","g2"],"id":"b1","name":"North"})");
    EXPECT_EQ(filled().serialize(), filled().serialize());
    Bridge moved = filled();
    Bridge target = std::move(moved);
    EXPECT_EQ(target.serialize(), filled().serialize());

    Bridge bad = filled();
    // A truncated UTF-8 sequence makes the name unwritable, and the whole text falls back to "{}".
    bad.name = "\xe2\x82";
    EXPECT_EQ(bad.serialize(), "{}");
}

TEST(BridgeTest, Reading) {
    struct Case {
        const char* text;
        const char* id;
        std::vector<std::string> groups;
        bool enabled;
        bool active;
    };
    // Every case starts from filled() and still returns true, so each member not read correctly
    // shows its default rather than the old value.
    for (const auto& c : std::vector<Case>{
             {R"({"id":"b","groups":["a","b"]})", "b", {"a", "b"}, true, true},
             {R"({"id":"b","groups":["a",1]})", "b", {}, true, true},
             {R"({"id":"b","groups":"a"})", "b", {}, true, true},
             {R"({"id":"b","enabled":0,"active":"false"})", "b", {}, true, true},
             {R"({"id":"b","enabled":false,"active":false})", "b", {}, false, false},
             {R"({"id":3,"name":"n"})", "", {}, true, true},
             {R"("b1")", "", {}, true, true},
             {"[]", "", {}, true, true},
         }) {
        Bridge b = filled();
        ASSERT_TRUE(b.deserialize(c.text)) << c.text;
        EXPECT_EQ(b.id, c.id) << c.text;
        EXPECT_EQ(b.groups, c.groups) << c.text;
        EXPECT_EQ(b.enabled, c.enabled) << c.text;
        EXPECT_EQ(b.active, c.active) << c.text;
    }

    Bridge b = filled();
    // Null, empty, unterminated, and two documents in one text are refused, and the bridge must
    // stay exactly as filled() made it.
    for (const char* bad : {static_cast<const char*>(nullptr), "", "{\"id\":\"x\"", "{} {}"}) {
        EXPECT_FALSE(b.deserialize(bad));
        EXPECT_EQ(b.serialize(), filled().serialize());
    }
    // Its own text reads back to the same bridge.
    ASSERT_TRUE(b.deserialize(filled().serialize().c_str()));
    EXPECT_EQ(b.serialize(), filled().serialize());
}

// Ids of what a configuration holds, bridges then groups, for comparisons.
std::string ids(const BridgingConfiguration& c) {
    std::string out;
    for (const auto& b : c.bridges) {
        out += "b:" + b.id + " ";
    }
    for (const auto& g : c.groups) {
        out += "g:" + g.id + " ";
    }
    return out;
}

TEST(BridgeTest, BridgingConfigurationReading) {
    struct Case {
        const char* text;
        const char* ids;
    };
    for (const auto& c : std::vector<Case>{
             {"[]", ""},
             {"5", ""},
             {"{}", ""},
             {R"({"other":1})", ""},
             {R"({"bridges":[{"id":"b","groups":["g1","g2"]}]})", "b:b "},
             {R"({"groups":[{"type":1,"id":"g1"},{"type":3,"id":"g2"}]})", "g:g1 g:g2 "},
             // A bridge entry of any shape yields a bridge.
             {R"({"bridges":["x",{"id":"b2"}],"groups":[]})", "b: b:b2 "},
         }) {
        BridgingConfiguration cfg;
        // Each case starts with one old bridge and one old group, so an empty expected string
        // shows that both were replaced.
        ASSERT_TRUE(cfg.deserialize(R"({"bridges":[{"id":"old"}],"groups":[{"type":1,"id":"old"}]})"));
        EXPECT_TRUE(cfg.deserialize(c.text)) << c.text;
        EXPECT_EQ(ids(cfg), c.ids) << c.text;
    }

    BridgingConfiguration cfg;
    ASSERT_TRUE(cfg.deserialize(R"({"bridges":[{"id":"b","groups":["g1","g2"]}],"groups":[{"type":1,"id":"g1"}]})"));
    ASSERT_EQ(cfg.bridges.size(), 1u);
    EXPECT_EQ(cfg.bridges[0].name, "");
    EXPECT_EQ(cfg.bridges[0].groups, (std::vector<std::string>{"g1", "g2"}));
    EXPECT_TRUE(cfg.bridges[0].enabled);
    EXPECT_TRUE(cfg.bridges[0].active);
    // Type 1 reads as gtAudio.
    EXPECT_EQ(cfg.groups[0].type, Group::gtAudio);
}

// Whatever cannot be read leaves the configuration in force: tearing every
// group down over one malformed entry is worse than keeping what runs.
TEST(BridgeTest, UnreadableBridgingConfigurationKeepsThePreviousOne) {
    const char* good = R"({"bridges":[{"id":"b","groups":["g1","g2"]}],"groups":[{"type":1,"id":"g1"}]})";
    // In turn: null, empty, unterminated, a trailing comment, a group without an id, a group
    // without a type, a type given as a string, "groups" as an object, and "bridges" as an object
    // or null.
    for (const char* bad : {
             static_cast<const char*>(nullptr),
             "",
             "{",
             R"({"bridges":[]} // c)",
             R"({"bridges":[],"groups":[{"type":1,"id":"g1"},{"type":1,"id":"g2"},{"type":1}]})",
             R"({"groups":[{"id":"g1"}]})",
             R"({"groups":[{"type":"1","id":"g1"}]})",
             R"({"groups":{"type":1,"id":"g1"}})",
             R"({"bridges":{"id":"b"},"groups":[]})",
             R"({"bridges":null})",
         }) {
        BridgingConfiguration cfg;
        ASSERT_TRUE(cfg.deserialize(good));
        EXPECT_FALSE(cfg.deserialize(bad)) << (bad ? bad : "(null)");
        // The configuration read from good must be unchanged after each failure.
        EXPECT_EQ(ids(cfg), "b:b g:g1 ") << (bad ? bad : "(null)");
    }
}

}  // namespace
}  // namespace ConfigurationObjects
