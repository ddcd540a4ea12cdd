#include "config/Bridge.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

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
    for (const char* bad : {static_cast<const char*>(nullptr), "", "{\"id\":\"x\"", "{} {}"}) {
        EXPECT_FALSE(b.deserialize(bad));
        EXPECT_EQ(b.serialize(), filled().serialize());
    }
    ASSERT_TRUE(b.deserialize(filled().serialize().c_str()));
    EXPECT_EQ(b.serialize(), filled().serialize());
}

}  // namespace
}  // namespace ConfigurationObjects
