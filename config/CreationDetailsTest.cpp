/*
 * Checks the exact text of the three wrapped outcome documents and how a file recording request
 * reads each kind of input. Each reading case starts from the sample request, so a member still at
 * a sample value would show that no reset happened.
 */
#include "config/CreationDetails.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

TEST(CreationDetailsTest, WrappedCompactTexts) {
    BridgeCreationDetail b;
    b.id = "b1";
    b.status = -7;
    EXPECT_EQ(b.serialize(), R"({"bridgeCreationDetail":{"id":"b1","status":-7}})");

    GroupCreationDetail g;
    EXPECT_EQ(g.serialize(), R"({"groupCreationDetail":{"id":"","status":0}})");

    GroupReconfigurationDetail r;
    r.id = "g2";
    r.status = 1;
    EXPECT_EQ(r.serialize(), R"({"groupReconfigurationDetail":{"id":"g2","status":1}})");
    r.status = -6;
    EXPECT_EQ(r.serialize(), R"({"groupReconfigurationDetail":{"id":"g2","status":-6}})");

    // With indent 1 only the inner object spreads over lines; the wrapper braces stay joined to
    // it.
    EXPECT_EQ(r.serialize(1), "{\"groupReconfigurationDetail\":{\n \"id\": \"g2\",\n \"status\": -6\n}}");

    // This id is not valid UTF-8, so the whole text collapses to {}.
    b.id = "\xc3";
    EXPECT_EQ(b.serialize(), "{}");
}

TEST(CreationDetailsTest, FileRecordingRequestReading) {
    struct Case {
        const char* text;
        const char* id;
        const char* fileName;
        int32_t maxMs;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"id":"r1","fileName":"/tmp/a.wav"})", "r1", "/tmp/a.wav", 60000},
             {R"({"id":"r1","fileName":"/tmp/a.wav","maxMs":"5"})", "r1", "/tmp/a.wav", 60000},
             {R"({"id":"r1","fileName":"/tmp/a.wav","maxMs":2500.9})", "r1", "/tmp/a.wav", 2500},
             {R"({"id":"r1","fileName":"/tmp/a.wav","maxMs":true})", "r1", "/tmp/a.wav", 1},
             // A missing or mistyped "id" or "fileName" stops the reading there.
             {R"({"fileName":"/tmp/a.wav","maxMs":10})", "", "", 60000},
             {R"({"id":5,"fileName":"/tmp/a.wav","maxMs":10})", "", "", 60000},
             {R"({"id":"r1","fileName":null,"maxMs":10})", "r1", "", 60000},
             {R"([1])", "", "", 60000},
         }) {
        FileRecordingRequest r;
        r.makeExample();
        EXPECT_TRUE(r.deserialize(c.text)) << c.text;
        EXPECT_EQ(r.id, c.id) << c.text;
        EXPECT_EQ(r.fileName, c.fileName) << c.text;
        EXPECT_EQ(r.maxMs, c.maxMs) << c.text;
    }

    FileRecordingRequest r;
    r.makeExample();
    // A null, empty or truncated text fails before any reset, so the sample id survives each one.
    for (const char* bad : {static_cast<const char*>(nullptr), "", "{"}) {
        EXPECT_FALSE(r.deserialize(bad));
        EXPECT_EQ(r.id, "1-2-3-4-5-6-7-8-9");
    }
}

TEST(CreationDetailsTest, FileRecordingRequestSampleAndDefaults) {
    FileRecordingRequest r;
    EXPECT_EQ(r.id, "");
    EXPECT_EQ(r.fileName, "");
    EXPECT_EQ(r.maxMs, 60000);
    r.makeExample();
    EXPECT_EQ(r.id, "1-2-3-4-5-6-7-8-9");
    EXPECT_EQ(r.fileName, "/tmp/test.wav");
    EXPECT_EQ(r.maxMs, 10000);
    EXPECT_FALSE(r.isExample());
}

}  // namespace
}  // namespace ConfigurationObjects
