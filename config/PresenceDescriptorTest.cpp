/*
 * Checks the presence descriptor end to end. deserialize either leaves everything alone (text that
 * does not parse) or resets and then reads each key and section on its own. The writer leaves out
 * or nulls sections that are not given. The sample descriptor and a full descriptor each
 * serialize, read back and serialize to the same text.
 */
#include "config/PresenceDescriptor.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ConfigurationObjects {
namespace {

// Starting from the sample descriptor shows that deserialize resets first: any member the text
// leaves out or mistypes comes back at its default, not at its sample value.
PresenceDescriptor read(const char* text) {
    PresenceDescriptor d;
    d.makeExample();
    EXPECT_TRUE(d.deserialize(text)) << text;
    return d;
}

TEST(PresenceDescriptorTest, DefaultDocument) {
    PresenceDescriptor d;
    // Every key but "self" is written; the three conditional sections are null, and the identity
    // is always written with its four texts.
    EXPECT_EQ(d.serialize(),
              R"({"announceOnReceive":false,"comment":"","connectivity":null,"custom":"","disposition":0,)"
              R"("groupAliases":[],"identity":{"avatar":"","displayName":"","nodeId":"","userId":""},)"
              R"("location":null,"nextUpdate":0,"power":null,"ts":0})");
}

TEST(PresenceDescriptorTest, UnreadableTextLeavesDescriptorAlone) {
    PresenceDescriptor d;
    d.makeExample();
    d.identity.nodeId = "n1";
    const std::string before = d.serialize();
    // Trailing text, including a comment after the object, counts as unparsable: deserialize
    // returns false and the serialized form is unchanged.
    for (const char* bad : {static_cast<const char*>(nullptr), "", "{", "{} x", R"({"ts":1} /* c */)"}) {
        EXPECT_FALSE(d.deserialize(bad)) << (bad ? bad : "(null)");
        EXPECT_EQ(d.serialize(), before);
    }
    // Parsable but not an object: every member back to its default.
    for (const char* text : {"[]", "5", "null"}) {
        EXPECT_EQ(read(text).serialize(), PresenceDescriptor().serialize()) << text;
    }
}

TEST(PresenceDescriptorTest, ScalarKeys) {
    // ts 1.9 is cut to 1, true is taken as 1, and -1 wraps to 4294967295. self takes only
    // booleans, so 1 leaves it false, and comment refuses a number, so it ends up empty rather
    // than keeping the sample text.
    PresenceDescriptor d = read(R"({"ts":1.9,"nextUpdate":true,"disposition":-1,"self":1,)"
                                R"("announceOnReceive":true,"comment":7,"custom":"{\"a\":1}"})");
    EXPECT_EQ(d.ts, 1u);
    EXPECT_EQ(d.nextUpdate, 1u);
    EXPECT_EQ(d.disposition, 4294967295u);
    EXPECT_FALSE(d.self);
    EXPECT_TRUE(d.announceOnReceive);
    EXPECT_EQ(d.comment, "");
    EXPECT_EQ(d.custom, R"({"a":1})");
    EXPECT_EQ(read(R"({"ts":"5"})").ts, 0u);
    EXPECT_TRUE(read(R"({"self":true})").self);
}

TEST(PresenceDescriptorTest, LocationReadingStopsAtAMissingCoordinate) {
    struct Case {
        const char* text;
        double latitude, longitude, altitude, direction, speed;
        uint32_t ts;
    };
    const double n = Location::kNotSet;
    // Traced cases: latitude alone stops before longitude. With no latitude, speed is dropped
    // although given, while ts 9 is still read because it comes before the gate. A boolean
    // latitude is refused. Later numbers are refused one at a time (direction and speed) while
    // altitude is kept. An array resets the whole position.
    for (const auto& c : std::vector<Case>{
             {R"({"location":{"latitude":1}})", 1, n, n, n, n, 0},
             {R"({"location":{"longitude":2,"speed":3,"ts":9}})", n, n, n, n, n, 9},
             {R"({"location":{"latitude":true,"longitude":2}})", n, n, n, n, n, 0},
             {R"({"location":{"latitude":1,"longitude":2,"altitude":3,"direction":true,"speed":"4"}})", 1, 2, 3, n, n,
              0},
             {R"({"location":{"latitude":-1.5,"longitude":2,"altitude":3,"direction":4,"speed":5,"ts":6}})", -1.5, 2, 3,
              4, 5, 6},
             {R"({"location":[1,2]})", n, n, n, n, n, 0},
         }) {
        PresenceDescriptor d = read(c.text);
        EXPECT_EQ(d.location.latitude, c.latitude) << c.text;
        EXPECT_EQ(d.location.longitude, c.longitude) << c.text;
        EXPECT_EQ(d.location.altitude, c.altitude) << c.text;
        EXPECT_EQ(d.location.direction, c.direction) << c.text;
        EXPECT_EQ(d.location.speed, c.speed) << c.text;
        EXPECT_EQ(d.location.ts, c.ts) << c.text;
    }
}

TEST(PresenceDescriptorTest, GroupAliasesAndSubDocuments) {
    // 5 gives a default group item. An alias given as a number empties only that member, and
    // status 70000 wraps to 4464 (70000 - 65536). The identity keeps nodeId while refusing a
    // numeric userId. Connectivity cuts 2.7 to 2 and takes true as 1. A string power section gives
    // zeros.
    PresenceDescriptor d = read(R"({"groupAliases":[5,{"groupId":"g","alias":3,"status":70000}],)"
                                R"("identity":{"nodeId":"n","userId":1},)"
                                R"("connectivity":{"type":2.7,"strength":true},"power":"x"})");
    ASSERT_EQ(d.groupAliases.size(), 2u);
    EXPECT_EQ(d.groupAliases[0].groupId, "");
    EXPECT_EQ(d.groupAliases[0].status, 0);
    EXPECT_EQ(d.groupAliases[1].groupId, "g");
    EXPECT_EQ(d.groupAliases[1].alias, "");
    EXPECT_EQ(d.groupAliases[1].status, 4464);
    EXPECT_EQ(d.identity.nodeId, "n");
    EXPECT_EQ(d.identity.userId, "");
    EXPECT_EQ(d.connectivity.type, 2);
    EXPECT_EQ(d.connectivity.strength, 1);
    EXPECT_EQ(d.connectivity.rating, 0);
    EXPECT_EQ(d.power.source, 0);

    // A group list that is not an array reads as empty, not as the sample's single item, and a
    // string identity resets the identity.
    EXPECT_TRUE(read(R"({"groupAliases":{"groupId":"g"}})").groupAliases.empty());
    EXPECT_TRUE(read(R"({"identity":"x"})").identity.displayName.empty());
}

TEST(PresenceDescriptorTest, ConditionalSubDocumentsWhenWriting) {
    PresenceDescriptor d;
    // Each part is incomplete here: one coordinate, strength without a type, two of the three
    // power values. So all three sections are null, and self is absent because it is false.
    d.location.latitude = 10;
    d.connectivity.strength = 7;
    d.power.source = 1;
    d.power.level = 5;
    json j;
    to_json(j, d);
    EXPECT_TRUE(j["location"].is_null());
    EXPECT_TRUE(j["connectivity"].is_null());
    EXPECT_TRUE(j["power"].is_null());
    EXPECT_FALSE(j.contains("self"));

    d.location.longitude = 20;
    d.connectivity.type = 1;
    d.power.state = 2;
    to_json(j, d);
    // Only the two coordinates are written; the other numbers are still kNotSet and ts is 0.
    EXPECT_EQ(j["location"].dump(), R"({"latitude":10.0,"longitude":20.0})");
    EXPECT_EQ(j["connectivity"].dump(), R"({"rating":0,"strength":7,"type":1})");
    EXPECT_EQ(j["power"].dump(), R"({"level":5,"source":1,"state":2})");

    d.location.ts = 3;
    d.location.speed = 0;
    to_json(j, d);
    // speed 0 differs from kNotSet and ts 3 is non-zero, so both keys now appear.
    EXPECT_EQ(j["location"].dump(), R"({"latitude":10.0,"longitude":20.0,"speed":0.0,"ts":3})");

    // A NaN coordinate counts as set; the library writes it as null.
    d.location.latitude = std::nan("");
    to_json(j, d);
    EXPECT_EQ(j["location"].dump(), R"({"latitude":null,"longitude":20.0,"speed":0.0,"ts":3})");

    d.comment = "\xff";
    // A comment that is not valid UTF-8 makes serialize return "{}" instead of a partial document.
    EXPECT_EQ(d.serialize(), "{}");
}

TEST(PresenceDescriptorTest, SampleAndRoundTrip) {
    PresenceDescriptor d;
    // The three items, the power source and the user id all disappear, which shows that
    // makeExample clears before filling and leaves the example flag false.
    for (int i = 0; i < 3; i++) {
        d.groupAliases.emplace_back();
    }
    d.power.source = 4;
    d.identity.userId = "u";
    d.makeExample();
    EXPECT_FALSE(d.isExample());
    ASSERT_EQ(d.groupAliases.size(), 1u);
    EXPECT_EQ(d.groupAliases[0].groupId, "{123-456}");
    EXPECT_EQ(d.groupAliases[0].alias, "MYALIAS");
    EXPECT_EQ(d.power.source, 0);
    EXPECT_EQ(d.identity.userId, "");
    EXPECT_EQ(d.serialize(), R"({"announceOnReceive":true,"comment":"This is a comment",)"
                             R"("connectivity":{"rating":3,"strength":2,"type":1},"custom":"{}","disposition":123,)"
                             R"("groupAliases":[{"alias":"MYALIAS","groupId":"{123-456}","status":0}],)"
                             R"("identity":{"avatar":"","displayName":"","nodeId":"","userId":""},)"
                             R"("location":{"altitude":123.0,"direction":1.0,"latitude":123.456,"longitude":456.789,)"
                             R"("speed":1234.0,"ts":123456},"nextUpdate":0,"power":null,"self":true,"ts":123})");

    // With power fully set and a display name, the descriptor reads back to exactly the same text.
    d.power = Power();
    d.power.source = 1;
    d.power.state = 2;
    d.power.level = 3;
    d.identity.displayName = "Ann";
    PresenceDescriptor back;
    ASSERT_TRUE(back.deserialize(d.serialize().c_str()));
    EXPECT_EQ(back.serialize(), d.serialize());
}

}  // namespace
}  // namespace ConfigurationObjects
