/*
 * Checks three things about Identity. deserialize fails without change on absent, empty or
 * unparsable text, and reads any parsable text into emptied members. The identity also round-trips
 * with sorted keys, and makeExample leaves it untouched.
 */
#include "config/Identity.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

// The display name ends in a two-byte UTF-8 character, so the round trip covers non-ASCII text.
Identity filledIdentity() {
    Identity id;
    id.nodeId = "{00010203-0405-0607-0809-0a0b0c0d0e0f}";
    id.userId = "u@x";
    id.displayName = "Jos\xc3\xa9";
    id.avatar = "a";
    return id;
}

TEST(IdentityTest, DeserializeFailsWithoutTouchingTheIdentity) {
    // A trailing comment or trailing text counts as unparsable, just like a truncated object.
    for (const char* bad : {static_cast<const char*>(nullptr), "", "{", "{} x", R"({"userId":"a"} // c)"}) {
        Identity id = filledIdentity();
        EXPECT_FALSE(id.deserialize(bad)) << (bad ? bad : "(null)");
        EXPECT_EQ(id.serialize(), filledIdentity().serialize());
    }
}

TEST(IdentityTest, DeserializeReadsWhatItCan) {
    struct Case {
        const char* text;
        const char* nodeId;
        const char* userId;
    };
    // A non-object document, a non-string value and a null value each read as empty. avatar is
    // emptied in every case, although no text sets it.
    for (const auto& c : std::vector<Case>{{"{}", "", ""},
                                           {"[1,2]", "", ""},
                                           {"null", "", ""},
                                           {R"({"nodeId":5,"userId":"bob","displayName":"Bob"})", "", "bob"},
                                           {R"({"nodeId":"n","userId":null})", "n", ""}}) {
        Identity id = filledIdentity();
        EXPECT_TRUE(id.deserialize(c.text)) << c.text;
        EXPECT_EQ(id.nodeId, c.nodeId) << c.text;
        EXPECT_EQ(id.userId, c.userId) << c.text;
        EXPECT_EQ(id.avatar, "") << c.text;
    }
    Identity id;
    ASSERT_TRUE(id.deserialize(R"({"nodeId":5,"userId":"bob","displayName":"Bob"})"));
    EXPECT_EQ(id.displayName, "Bob");
}

TEST(IdentityTest, RoundTripAndExampleForm) {
    Identity id = filledIdentity();
    EXPECT_EQ(id.serialize(), R"({"avatar":"a","displayName":"Jos)"
                              "\xc3\xa9"
                              R"(","nodeId":"{00010203-0405-0607-0809-0a0b0c0d0e0f}","userId":"u@x"})");
    Identity back;
    ASSERT_TRUE(back.deserialize(id.serialize().c_str()));
    EXPECT_EQ(back.serialize(), id.serialize());

    id.makeExample();
    EXPECT_FALSE(id.isExample());
    EXPECT_EQ(id.serialize(), filledIdentity().serialize());

    // Invalid UTF-8 in a member makes the whole text {}.
    id.avatar = "\xff";
    EXPECT_EQ(id.serialize(), "{}");
}

}  // namespace
}  // namespace ConfigurationObjects
