/*
 * Tests the member conversion rules, the text parser's limits and refusal reasons, the base
 * class's example flag and attached value, and UUID texts. Most tests use Sample, a class with one
 * member of each supported type. Many defaults are 4, so a result of 4 shows that a value was
 * refused. Sample's table uses ReadStart::overCurrent, so a plain from_json reads over the current
 * values, while deserialize clears first.
 */
#include "config/ConfigurationObject.h"
#include "config/UuidText.h"
#include "config/testing/JsonForTests.h"

#include <gtest/gtest.h>

#include <limits>

namespace ConfigurationObjects {

// A small class with one member of every member type, read and written
// through a field table as the real configuration classes are.
enum class Mode_t : uint32_t { mA = 0, mB = 1 };

// Its table registers every member with field except tags, which uses keep; the list tests below
// expect tags to hold its value when a read fails.
struct Sample : ConfigurationObject<Sample> {
    int32_t maxLevel = 4;
    bool enabled = true;
    uint32_t u32 = 4;
    uint16_t u16 = 4;
    int64_t i64 = 4;
    uint64_t u64 = 4;
    float f = 0.5f;
    double d = 4.0;
    Mode_t mode = Mode_t::mB;
    std::string name;
    std::vector<std::string> tags;
    json extra;

    static const FieldTable<Sample>& fields() {
        static const auto table = FieldTable<Sample>(ReadStart::overCurrent)
                                      .field("maxLevel", &Sample::maxLevel)
                                      .field("enabled", &Sample::enabled)
                                      .field("u32", &Sample::u32)
                                      .field("u16", &Sample::u16)
                                      .field("i64", &Sample::i64)
                                      .field("u64", &Sample::u64)
                                      .field("f", &Sample::f)
                                      .field("d", &Sample::d)
                                      .field("mode", &Sample::mode)
                                      .field("name", &Sample::name)
                                      .keep("tags", &Sample::tags)
                                      .field("extra", &Sample::extra);
        return table;
    }
};

namespace {

using namespace TestJson;

// Each expected value is traced through convert for int32_t, which also accepts booleans because
// it is narrower than 64 bits.
TEST(ConfigurationObjectBaseTest, IntegerAndBooleanConversions) {
    struct Case {
        const char* json;
        int32_t expected;
    };
    // Traces: "5" is a string and is refused (4); 5.9 and -5.9 truncate toward zero (5, -5); keys
    // are case-sensitive; 4294967296 is 2^32, whose low 32 bits are 0; 1e30 and -1e300 lie outside
    // both 64-bit ranges and are refused.
    for (const auto& c : std::vector<Case>{{R"({"maxLevel":"5"})", 4},
                                           {R"({"maxLevel":5.9})", 5},
                                           {R"({"maxLevel":-5.9})", -5},
                                           {R"({"maxLevel":true})", 1},
                                           {R"({"maxLevel":false})", 0},
                                           {R"({"maxLevel":null})", 4},
                                           {R"({})", 4},
                                           {R"({"MaxLevel":9})", 4},
                                           {R"({"maxLevel":4294967296})", 0},
                                           {R"({"maxLevel":1e30})", 4},
                                           {R"({"maxLevel":-1e300})", 4},
                                           {R"({"maxLevel":"NaN"})", 4}}) {
        EXPECT_EQ(readFrom<Sample>(c.json).maxLevel, c.expected) << c.json;
    }

    // The bool convert accepts only JSON booleans, so 1 and "true" are refused; enabled is true
    // only because its default is true.
    EXPECT_TRUE(readFrom<Sample>(R"({"enabled":1})").enabled);
    EXPECT_FALSE(readFrom<Sample>(R"({"enabled":false})").enabled);
    EXPECT_TRUE(readFrom<Sample>(R"({"enabled":"true"})").enabled);

    // -1 gives the all-ones pattern, and its low 32 bits are 4294967295.
    EXPECT_EQ(readFrom<Sample>(R"({"u32":-1})").u32, 4294967295u);
    // 70000 - 65536 = 4464, the low 16 bits.
    EXPECT_EQ(readFrom<Sample>(R"({"u16":70000})").u16, 4464);
    EXPECT_EQ(readFrom<Sample>(R"({"u16":2.9})").u16, 2);
    // An enumeration keeps the low 32 bits of -1 unchecked; 7.5 truncates to 7, which names no
    // enumerator.
    EXPECT_EQ(static_cast<uint32_t>(readFrom<Sample>(R"({"mode":-1})").mode), 4294967295u);
    EXPECT_EQ(static_cast<uint32_t>(readFrom<Sample>(R"({"mode":7.5})").mode), 7u);

    // Booleans are a wrong type for 64-bit, double and enumeration members.
    Sample b = readFrom<Sample>(R"({"i64":true,"u64":true,"d":true,"mode":true,"f":true})");
    // 64-bit integers pass allowBool false, and double accepts only numbers. Only float maps true
    // to 1.0.
    EXPECT_EQ(b.i64, 4);
    EXPECT_EQ(b.u64, 4u);
    EXPECT_EQ(b.d, 4.0);
    EXPECT_EQ(b.mode, Mode_t::mB);
    EXPECT_EQ(b.f, 1.0f);

    // -1 read as uint64_t gives its maximum; the largest unsigned value read into int64_t wraps to
    // -1.
    EXPECT_EQ(readFrom<Sample>(R"({"u64":-1})").u64, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(readFrom<Sample>(R"({"i64":18446744073709551615})").i64, -1);
    // -1e300 is refused, so the default stays; -2.9 truncates through the signed branch to -2.
    EXPECT_EQ(readFrom<Sample>(R"({"u64":-1e300})").u64, 4u);
    EXPECT_EQ(readFrom<Sample>(R"({"i64":-2.9})").i64, -2);
    // Floats beyond float's range clamp to the largest finite float instead of becoming infinity.
    EXPECT_EQ(readFrom<Sample>(R"({"f":1e300})").f, std::numeric_limits<float>::max());
    EXPECT_EQ(readFrom<Sample>(R"({"name":5})").name, "");
}

// This getOptional has no default, so a refused value leaves the member as it was.
TEST(ConfigurationObjectBaseTest, ReadingWithoutDefaultKeepsTheMember) {
    bool flag = false;
    // 1 is not a boolean, so false stays false; the same value leaves true as true.
    getOptional("enabled", flag, json::parse(R"({"enabled":1})"));
    EXPECT_FALSE(flag);
    flag = true;
    getOptional("enabled", flag, json::parse(R"({"enabled":1})"));
    EXPECT_TRUE(flag);
    // A container that is not an object leaves the member alone.
    getOptional("enabled", flag, json::parse("[1,2]"));
    EXPECT_TRUE(flag);

    int32_t level = 9;
    // With a default, a container that is a JSON string stores the default 4 over 9.
    getOptional("maxLevel", level, json::parse(R"("text")"), 4);
    EXPECT_EQ(level, 4);
    level = 9;
    // A null container reads nothing, and the member keeps 9.
    getOptional("maxLevel", level, json());
    EXPECT_EQ(level, 9);
}

// Each text fails differently: an element that is not a string, a string, null, and a container
// that is an array. Each leaves {"keep"}.
TEST(ConfigurationObjectBaseTest, ListsOfTextsAreReplacedWholeOrNotAtAll) {
    Sample s;
    s.tags = {"keep"};
    for (const char* text : {R"({"tags":["a",1]})", R"({"tags":"a"})", R"({"tags":null})", R"([])"}) {
        from_json(json::parse(text), s);
        EXPECT_EQ(s.tags, std::vector<std::string>{"keep"}) << text;
    }
    from_json(json::parse(R"({"tags":["x","y"]})"), s);
    EXPECT_EQ(s.tags, (std::vector<std::string>{"x", "y"}));
    // An empty array still converts, so the list is replaced by an empty one.
    from_json(json::parse(R"({"tags":[]})"), s);
    EXPECT_TRUE(s.tags.empty());
}

// signed members are written as number_integer, unsigned ones and enumerations over uint32_t as
// number_unsigned, and doubles as number_float.
TEST(ConfigurationObjectBaseTest, WriterTypesAndCompactText) {
    Sample s;
    s.f = 0.1f;
    s.u32 = 4294967295u;
    s.maxLevel = -3;
    s.tags = {"a"};
    json j;
    to_json(j, s);
    EXPECT_TRUE(j["maxLevel"].is_number_integer() && !j["maxLevel"].is_number_unsigned());
    EXPECT_TRUE(j["u32"].is_number_unsigned());
    EXPECT_TRUE(j["mode"].is_number_unsigned());
    EXPECT_TRUE(j["d"].is_number_float());

    std::string text = s.serialize();
    // toJson widens a float to double, so 0.1f is printed with every digit of its double value.
    EXPECT_NE(text.find("\"f\":0.10000000149011612"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // Indent -1 gives the compact form, with no spaces after separators.
    EXPECT_EQ(text.find(' '), std::string::npos);
    // nlohmann::json stores objects in a sorted map, so "d" comes before "enabled".
    EXPECT_LT(text.find("\"d\""), text.find("\"enabled\""));  // keys sorted
    EXPECT_NE(text.find("\"d\":4.0"), std::string::npos);
    // Indent 2 puts each member on its own line, two spaces in.
    EXPECT_NE(s.serialize(2).find("\n  \"d\": 4.0"), std::string::npos);

    s.name = "\xff";
    // "\xff" is not valid UTF-8, so the strict dump throws and serialize returns "{}".
    EXPECT_EQ(s.serialize(), "{}");
    s.name = "caf\xc3\xa9";
    EXPECT_NE(s.serialize().find("caf\xc3\xa9"), std::string::npos);
}

// Every text is refused before clear runs, so maxLevel keeps 77. The cases are null, empty,
// unterminated, trailing text, and comments before or after the value.
TEST(ConfigurationObjectBaseTest, DeserializeRules) {
    Sample s;
    s.maxLevel = 77;
    for (const char* bad : {static_cast<const char*>(nullptr), "", "{", "{} x", "{} //c", "/*c*/{}"}) {
        EXPECT_FALSE(s.deserialize(bad)) << (bad ? bad : "(null)");
        EXPECT_EQ(s.maxLevel, 77);
    }
    // An array parses, so clear resets maxLevel to 4; getOptional finds no object to read.
    EXPECT_TRUE(s.deserialize("[]"));
    EXPECT_EQ(s.maxLevel, 4);

    s.maxLevel = 77;
    // White space around the value is allowed, and with a repeated key the last value is expected
    // to win.
    EXPECT_TRUE(s.deserialize(" {\"maxLevel\":1,\"maxLevel\":2} \n"));
    EXPECT_EQ(s.maxLevel, 2);
}

// Each case sits just at or just past the limit, so one bracket more or less decides it.
TEST(ConfigurationObjectBaseTest, NestingDepthIsLimited) {
    struct Case {
        std::string text;
        bool parses;
    };
    const size_t limit = kMaxJsonNestingDepth;
    // nestedObjects(3) builds {"a":{"a":{}}}: two wrappers plus the innermost {}.
    auto nestedObjects = [](size_t depth) {
        std::string text;
        for (size_t i = 1; i < depth; ++i) {
            text += "{\"a\":";
        }
        return text + "{}" + std::string(depth - 1, '}');
    };
    // 129 '[' characters inside quotes; the pre-scan ignores them.
    const std::string deepString = "\"" + std::string(limit + 1, '[') + "\"";
    for (const auto& c : std::vector<Case>{
             {nestedArrays(limit), true},
             {nestedArrays(limit + 1), false},
             {nestedObjects(limit), true},
             {nestedObjects(limit + 1), false},
             {"{\"a\":" + nestedArrays(limit - 1) + "}", true},
             {"{\"a\":" + nestedArrays(limit) + "}", false},
             // Brackets inside texts do not count, escaped quotes included.
             {"[" + deepString + "]", true},
             {"[\"\\\"" + std::string(limit + 1, '{') + "\"]", true},
             // Depth is counted per branch: siblings at the limit are fine.
             {"[" + nestedArrays(limit - 1) + "," + nestedArrays(limit - 1) + "]", true},
         }) {
        json out;
        EXPECT_EQ(parseJsonText(c.text.c_str(), out), c.parses) << c.text.substr(0, 40);
    }

    Sample s;
    s.maxLevel = 77;
    // 200000 levels are refused by the pre-scan before the parser recurses, so the object is
    // untouched.
    EXPECT_FALSE(s.deserialize(("{\"extra\":" + nestedArrays(200000) + "}").c_str()));
    EXPECT_EQ(s.maxLevel, 77);
}

// The length-taking overload reads exactly the given bytes, neither fewer nor more.
TEST(ConfigurationObjectBaseTest, TextOfGivenLengthIsParsedWhole) {
    struct Case {
        std::string text;
        bool parses;
    };
    for (const auto& c : std::vector<Case>{
             {"{\"a\":1}", true},
             {"{\"a\":1}  ", true},
             {"", false},
             // A NUL behind the value would otherwise end the input early.
             {std::string("{\"a\":1}\0{", 9), false},
             {std::string("{\"a\":\"x\0\"}", 10), false},
             {"{\"a\":1}x", false},
         }) {
        json out;
        EXPECT_EQ(parseJsonText(c.text.data(), c.text.size(), out), c.parses) << c.text;
    }
    // Only the given bytes are read: a longer text cut short by the length.
    const char text[] = "[1,2]]]]";
    json out;
    ASSERT_TRUE(parseJsonText(text, 5, out));
    EXPECT_EQ(out.size(), 2u);
}

// The reason for a refused text names where the parser stopped and never
// quotes the text, which may hold a key.
TEST(ConfigurationObjectBaseTest, RefusedTextComesWithAReasonThatQuotesNothing) {
    // Each reason is compared exactly. None may contain "s3cret", so the cut at the parser's
    // last-read quote must hold.
    struct Case {
        std::string text;
        std::string reason;
    };
    for (const auto& c : std::vector<Case>{
             {"", "the text is empty"},
             {std::string("{\"a\":1}\0{", 9), "a NUL byte at byte 8"},
             {nestedArrays(200), "arrays and objects nested deeper than 128 levels"},
             {"{\"key\": s3cretvalue}",
              "parse error at line 1, column 9: syntax error while parsing value - invalid literal (byte 9)"},
             {"{\"key\": \"s3cret\"", "parse error at line 1, column 17: syntax error while parsing object - "
                                    "unexpected end of input; expected '}' (byte 17)"},
             {"{\"a\":1}\n\"s3cret\"", "parse error at line 2, column 8: syntax error while parsing value - "
                                      "unexpected string literal; expected end of input (byte 16)"},
         }) {
        json out;
        std::string reason;
        EXPECT_FALSE(parseJsonText(c.text.data(), c.text.size(), out, reason)) << c.text;
        EXPECT_EQ(reason, c.reason) << c.text;
        EXPECT_EQ(reason.find("s3cret"), std::string::npos) << reason;
    }
    json out;
    // A successful parse clears a reason left from an earlier call.
    std::string reason = "stale";
    EXPECT_TRUE(parseJsonText("{}", 2, out, reason));
    EXPECT_EQ(reason, "");
}

// maxLevel stays 12 after makeExample, so for Sample it only raises the flag and resets nothing.
TEST(ConfigurationObjectBaseTest, ExampleFlagAndAttachedTravelWithCopies) {
    Sample s;
    s.attached = json{{"k", 1}};
    s.maxLevel = 12;
    s.makeExample();
    EXPECT_TRUE(s.isExample());
    EXPECT_EQ(s.maxLevel, 12);
    Sample copy = s;
    EXPECT_TRUE(copy.isExample());
    EXPECT_EQ(copy.attached["k"], 1);
    // clear resets only the table's members; the example flag and attached survive it.
    copy.clear();
    EXPECT_TRUE(copy.isExample());
    EXPECT_EQ(copy.attached["k"], 1);
    EXPECT_EQ(copy.toString(), "");
    // attached is never written by the table's writer.
    EXPECT_EQ(copy.serialize().find("_attached"), std::string::npos);
}

// Bare and braced texts with either hex case are expected to give the same bytes; formatting gives
// braced lowercase.
TEST(ConfigurationObjectBaseTest, UuidTexts) {
    uint8_t bytes[16];
    uint8_t braced[16];
    ASSERT_TRUE(parseUuidText("00010203-0405-0607-0809-0A0B0C0D0E0F", bytes));
    ASSERT_TRUE(parseUuidText("{00010203-0405-0607-0809-0a0b0c0d0e0f}", braced));
    EXPECT_EQ(0, memcmp(bytes, braced, 16));
    EXPECT_EQ(formatUuidText(bytes), "{00010203-0405-0607-0809-0a0b0c0d0e0f}");
    for (const char* bad : {"00010203-0405-0607-0809-0a0b0c0d0e0f\n", "{00010203-0405-0607-0809-0a0b0c0d0e0f)",
                            "0001020x-0405-0607-0809-0a0b0c0d0e0f", "000102030-405-0607-0809-0a0b0c0d0e0f", ""}) {
        EXPECT_FALSE(parseUuidText(bad, bytes)) << bad;
        // Each refused text is expected to leave all 16 output bytes zero.
        for (uint8_t b : bytes) {
            EXPECT_EQ(b, 0);
        }
    }
}

}  // namespace
}  // namespace ConfigurationObjects
