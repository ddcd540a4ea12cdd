/*
 * Unit tests for the text, number, environment, hexadecimal, base64 and checksum helpers, written
 * as gtest cases that mostly loop over tables of inputs and expected results. Tests that read the
 * environment set one variable through ScopedEnv, which removes it again when the scope ends, so
 * each table row sees only its own value. Output buffers are pre-filled with marker bytes ('X',
 * '#', 'z', 7) so a test can check that a function left alone the bytes after its output, or its
 * whole output on failure.
 */
#include "common/base/UtilsText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Sets or unsets one variable for the scope of a test.
class ScopedEnv {
public:
    // A null value unsets the variable instead of setting it, which lets a table row stand for
    // "not set"; the 1 passed to setenv overwrites any value already present.
    ScopedEnv(const char* name, const char* value) : _name(name) {
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Always unsets rather than restoring, so any value the variable had before the test is gone
    // afterwards.
    ~ScopedEnv() { ::unsetenv(_name.c_str()); }

private:
    std::string _name;
};

// Shared by all the environment tests; each ScopedEnv around it removes it again at the end of its
// scope.
constexpr const char* kVar = "TESSAL_UTILS_TEST_VAR";

// Only the first character decides: " yes" is false because of its leading space, and the empty
// value is false even with a true default; the default takes effect only when the variable is
// unset, as in the last two rows.
TEST(UtilsEnv, GetEnvBoolFollowsFirstCharacter) {
    struct Case {
        const char* value;  // null: unset
        bool defaultValue;
        bool expected;
    };
    for (const auto& c : std::vector<Case>{{"yes", false, true},
                                           {"True", false, true},
                                           {"1", false, true},
                                           {"TRUE", false, true},
                                           {"t", false, true},
                                           {"Y", false, true},
                                           {"no", true, false},
                                           {"0", true, false},
                                           {"", true, false},
                                           {" yes", true, false},
                                           {"false", true, false},
                                           {nullptr, true, true},
                                           {nullptr, false, false}}) {
        // Built inside the loop, so the variable is unset again before the next row sets it.
        ScopedEnv env(kVar, c.value);
        EXPECT_EQ(Utils::getEnvBool(kVar, c.defaultValue), c.expected)
            << (c.value ? c.value : "(unset)") << " default " << c.defaultValue;
    }
}

// A value longer than the buffer is cut to size - 1 bytes plus a terminator ("abcdef" into 4 bytes
// gives "abc"), while a null buffer or a size of 0 still reports that the variable exists.
TEST(UtilsEnv, GetEnvCopiesBoundedAndTerminated) {
    {
        ScopedEnv env(kVar, "abcdef");
        char buffer[4] = {'x', 'x', 'x', 'x'};
        EXPECT_TRUE(Utils::getEnv(kVar, buffer, sizeof(buffer)));
        EXPECT_STREQ(buffer, "abc");
        EXPECT_TRUE(Utils::getEnv(kVar, nullptr, 10));
        char untouched[2] = {'z', 'z'};
        EXPECT_TRUE(Utils::getEnv(kVar, untouched, 0));
        EXPECT_EQ(untouched[0], 'z');
    }
    {
        // For an unset variable the result is false and the buffer keeps its old contents.
        ScopedEnv env(kVar, nullptr);
        char buffer[8] = "keep";
        EXPECT_FALSE(Utils::getEnv(kVar, buffer, sizeof(buffer)));
        EXPECT_STREQ(buffer, "keep");
    }
}

// Unset and empty differ for strings (default versus ""), but both give the integer default, since
// empty text has no digit; leading white space is accepted (" -42") while trailing junk ("3x")
// falls back to the default.
TEST(UtilsEnv, StringAndIntReaders) {
    {
        ScopedEnv env(kVar, nullptr);
        EXPECT_EQ(Utils::getEnvString(kVar, "dflt"), "dflt");
        EXPECT_EQ(Utils::getEnvString(kVar, nullptr), "");
        EXPECT_EQ(Utils::getEnvInt(kVar, 7), 7);
    }
    {
        ScopedEnv env(kVar, "");
        EXPECT_EQ(Utils::getEnvString(kVar, "dflt"), "");
        EXPECT_EQ(Utils::getEnvInt(kVar, 7), 7);
    }
    {
        ScopedEnv env(kVar, " -42");
        EXPECT_EQ(Utils::getEnvInt(kVar, 7), -42);
    }
    {
        ScopedEnv env(kVar, "3x");
        EXPECT_EQ(Utils::getEnvInt(kVar, 7), 7);
    }
}

TEST(UtilsEnv, SetEnvReplaces) {
    ScopedEnv env(kVar, "old");
    EXPECT_EQ(Utils::setEnv(kVar, "new"), 0);
    EXPECT_EQ(Utils::getEnvString(kVar, nullptr), "new");
    // The environment refuses a name that contains '=', so setEnv reports -1.
    EXPECT_EQ(Utils::setEnv("BAD=NAME", "v"), -1);
}

TEST(UtilsNumbers, ParseInt32) {
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    };
    // Rows cover the exact int32 limits and one past each, trailing white space (refused, unlike
    // leading), a doubled sign, a hex prefix and a decimal point.
    for (const auto& c : std::vector<Case>{{"0", true, 0},
                                           {" -5", true, -5},
                                           {"+7", true, 7},
                                           {"\t\n42", true, 42},
                                           {"2147483647", true, 2147483647},
                                           {"-2147483648", true, INT32_MIN},
                                           {"007", true, 7},
                                           {"12 ", false, 0},
                                           {"", false, 0},
                                           {"   ", false, 0},
                                           {"-", false, 0},
                                           {"+-1", false, 0},
                                           {"2147483648", false, 0},
                                           {"-2147483649", false, 0},
                                           {"99999999999999999999", false, 0},
                                           {"0x10", false, 0},
                                           {"1.5", false, 0}}) {
        // Starts at the marker 12345 so a failed parse is also checked to leave out unwritten.
        int32_t out = 12345;
        EXPECT_EQ(Utils::parseInt32(c.text, &out), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(out, c.ok ? c.value : 12345) << '"' << c.text << '"';
    }
    int32_t out = 0;
    // A null text and a null output both give false.
    EXPECT_FALSE(Utils::parseInt32(nullptr, &out));
    EXPECT_FALSE(Utils::parseInt32("1", nullptr));
    EXPECT_EQ(Utils::toInt32("x", -9), -9);
    EXPECT_EQ(Utils::toInt32(nullptr, -9), -9);
    EXPECT_EQ(Utils::toInt32("-3", -9), -3);
}

TEST(UtilsNumbers, ParseUint32) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    };
    // "-0" is refused although its value is zero, because any '-' fails the unsigned parse;
    // "\v\f\r0" shows that every standard white-space character counts as leading space.
    for (const auto& c : std::vector<Case>{{" 42", true, 42},
                                           {"+8", true, 8},
                                           {"4294967295", true, 4294967295U},
                                           {"\v\f\r0", true, 0},
                                           {"-0", false, 0},
                                           {"-1", false, 0},
                                           {"4294967296", false, 0},
                                           {"", false, 0},
                                           {"1 ", false, 0},
                                           {"++1", false, 0}}) {
        uint32_t out = 555;
        EXPECT_EQ(Utils::parseUint32(c.text, &out), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(out, c.ok ? c.value : 555U) << '"' << c.text << '"';
    }
    EXPECT_EQ(Utils::toUint32(nullptr, 3U), 3U);
    // toUint32 returns its default for the same texts that parseUint32 refuses.
    EXPECT_EQ(Utils::toUint32("-0", 3U), 3U);
}

TEST(UtilsText, SafeStrCopy) {
    char target[4];
    // A cut copy returns -1 yet still leaves a terminated prefix in the target.
    EXPECT_EQ(Utils::safeStrCopy(target, sizeof(target), "abcd"), -1);
    EXPECT_STREQ(target, "abc");
    EXPECT_EQ(Utils::safeStrCopy(target, sizeof(target), "abc"), 0);
    EXPECT_STREQ(target, "abc");
    // A null source empties the target, whereas a size of 0 or a null target writes nothing at
    // all.
    EXPECT_EQ(Utils::safeStrCopy(target, sizeof(target), nullptr), -1);
    EXPECT_STREQ(target, "");
    target[0] = 'q';
    EXPECT_EQ(Utils::safeStrCopy(target, 0, "a"), -1);
    EXPECT_EQ(target[0], 'q');
    EXPECT_EQ(Utils::safeStrCopy(nullptr, 4, "a"), -1);
}

TEST(UtilsText, SafeSnprintf) {
    char target[6];
    // "12-ab" needs exactly 5 bytes plus a terminator, so it fits 6 and returns 5; "123-ab" is cut
    // to "123-a" and returns -1, not the length it would have needed.
    EXPECT_EQ(Utils::safeSnprintf(target, sizeof(target), "%d-%s", 12, "ab"), 5);
    EXPECT_STREQ(target, "12-ab");
    EXPECT_EQ(Utils::safeSnprintf(target, sizeof(target), "%d-%s", 123, "ab"), -1);
    EXPECT_STREQ(target, "123-a");
    EXPECT_EQ(Utils::safeSnprintf(nullptr, 6, "x"), -1);
    target[0] = 'q';
    EXPECT_EQ(Utils::safeSnprintf(target, 0, "x"), -1);
    EXPECT_EQ(target[0], 'q');
}

}  // namespace

namespace {

TEST(UtilsText, CopyUtf8TruncatedKeepsCharactersWhole) {
    // "a" + U+00E9 (two bytes) + U+20AC (three bytes).
    const char* text = "a\xC3\xA9\xE2\x82\xAC";
    struct Case {
        size_t size;
        std::string expected;
    };
    // Size n leaves room for n - 1 bytes, and a cut that would split a character backs up to that
    // character's start: size 3 allows "a" plus the first byte of the two-byte character, so only
    // "a" remains; sizes 5 and 6 allow 4 or 5 bytes, too few for the three-byte character.
    for (const auto& c : std::vector<Case>{
             {1, ""}, {2, "a"}, {3, "a"}, {4, "a\xC3\xA9"}, {5, "a\xC3\xA9"}, {6, "a\xC3\xA9"}, {7, text}}) {
        char target[16];
        // Filled with 'X' so a missing terminator would show up as extra characters in the
        // comparison.
        std::memset(target, 'X', sizeof(target));
        EXPECT_EQ(Utils::copyUtf8Truncated(target, text, c.size, true), target);
        EXPECT_EQ(std::string(target), c.expected) << "size " << c.size;
    }
    // The letter a and a two-byte character into 3 bytes: "a" only.
    char target[4];
    Utils::copyUtf8Truncated(target, "a\xC3\xA9", 3, true);
    EXPECT_STREQ(target, "a");
    Utils::copyUtf8Truncated(target, "a\xC3\xA9", 4, true);
    EXPECT_STREQ(target, "a\xC3\xA9");

    // Without a terminator only the copied bytes change; size 0 writes nothing.
    char raw[4] = {'X', 'X', 'X', 'X'};
    // Size 3 copies two bytes, and without terminate the third byte keeps its 'X'.
    Utils::copyUtf8Truncated(raw, "abcdef", 3, false);
    EXPECT_EQ(std::string(raw, 4), "abXX");
    Utils::copyUtf8Truncated(raw, "zz", 0, true);
    EXPECT_EQ(std::string(raw, 4), "abXX");
    // Stray continuation bytes at the start never drive the length below 0.
    Utils::copyUtf8Truncated(raw, "\x80\x80\x80\x80", 3, true);
    EXPECT_STREQ(raw, "");
}

TEST(UtilsText, TrimReplaceSplit) {
    // trim removes any mix of the listed characters from the two ends only; the inner spaces and
    // "xx" runs stay.
    std::string s = "  \txx a b xx\t ";
    Utils::trim(s, " \t");
    EXPECT_EQ(s, "xx a b xx");
    std::string l = "xxabxx";
    Utils::trimLeft(l, "x");
    EXPECT_EQ(l, "abxx");
    Utils::trimRight(l, "x");
    EXPECT_EQ(l, "ab");
    std::string all = "xxxx";
    // A text made only of trim characters becomes empty.
    Utils::trim(all, "x");
    EXPECT_EQ(all, "");

    // Only A to Z change; digits, punctuation and the high byte 0xC4 pass through unchanged.
    EXPECT_EQ(Utils::toLowerAscii("900150983CD24FB0-Zz@[\xC4]"), "900150983cd24fb0-zz@[\xC4]");
    EXPECT_EQ(Utils::toLowerAscii(""), "");

    EXPECT_EQ(Utils::replaceAll("aXbXc", "X", "--"), "a--b--c");
    // The replacement contains the search text and is not replaced again.
    EXPECT_EQ(Utils::replaceAll("aa", "a", "aa"), "aaaa");
    EXPECT_EQ(Utils::replaceAll("abc", "", "z"), "abc");

    // Adjacent and edge delimiters yield no empty tokens; reverse reverses the order of the
    // tokens, not their characters.
    EXPECT_EQ(Utils::split(",,a,,b,", ","), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Utils::split(",,a,,b,", ",", true), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(Utils::split("t1 t2;t3,\tt4", " ,;\t"), (std::vector<std::string>{"t1", "t2", "t3", "t4"}));
    EXPECT_TRUE(Utils::split("", ",").empty());

    // Items are trimmed of spaces only, so the tab after "c" stays, and an item made only of
    // spaces is dropped.
    EXPECT_EQ(Utils::splitCommaList(" a , b b,,  ,c\t"), (std::vector<std::string>{"a", "b b", "c\t"}));
    EXPECT_TRUE(Utils::splitCommaList(nullptr).empty());
    EXPECT_TRUE(Utils::splitCommaList("").empty());

    // Only the exact pair "\r\n" is rewritten: "\r\r\n" becomes "\r\n", since its first '\r' is
    // not followed by '\n'.
    std::string crlf = "a\r\nb\r\r\nc\n";
    Utils::normalizeLineEndings(crlf);
    EXPECT_EQ(crlf, "a\nb\r\nc\n");
}

TEST(UtilsText, MakeSafeName) {
    // Bytes 0x01 and 0xC3 count as non-printable and become '_', while '-' and '.' are kept.
    EXPECT_EQ(Utils::makeSafeName("a b/c;d\\e,f\tg\x01h\xC3i-j.k"), "a_b_c_d_e_f_g_h_i-j.k");
    EXPECT_EQ(Utils::makeSafeName(nullptr), "");
}

TEST(UtilsText, ExpandEnvironmentReferences) {
    struct Case {
        const char* x;  // value of TESSAL_UT_X, null: unset
        const char* text;
        std::string expected;
    };
    ScopedEnv y("TESSAL_UT_Y", "why");
    // Rows cover two references to one variable, an unset variable (replaced by nothing), an
    // unclosed reference (text unchanged), a value that refers to TESSAL_UT_Y and so needs a
    // second round, and an empty name, which expands to nothing.
    for (const auto& c : std::vector<Case>{
             {"1", "a$@{TESSAL_UT_X}b$@{TESSAL_UT_X}", "a1b1"},
             {nullptr, "a$@{TESSAL_UT_X}b$@{TESSAL_UT_X}", "ab"},
             {"1", "a$@{TESSAL_UT_X", "a$@{TESSAL_UT_X"},
             {"1", "plain", "plain"},
             {"<$@{TESSAL_UT_Y}>", "$@{TESSAL_UT_X}!", "<why>!"},
             {"1", "$@{TESSAL_UT_Y}/$@{TESSAL_UT_X}", "why/1"},
             {"1", "$@{}x", "x"},
         }) {
        ScopedEnv x("TESSAL_UT_X", c.x);
        EXPECT_EQ(Utils::expandEnvironmentReferences(c.text), c.expected) << c.text;
    }
    EXPECT_EQ(Utils::expandEnvironmentReferences(nullptr), "");

    // Values are cut to 511 characters.
    const std::string big(600, 'v');
    ScopedEnv x("TESSAL_UT_X", big.c_str());
    // A 600-character value comes out as its first 511 characters.
    EXPECT_EQ(Utils::expandEnvironmentReferences("$@{TESSAL_UT_X}"), big.substr(0, 511));
}

TEST(UtilsText, ExpandEnvironmentReferencesEndsOnSelfReference) {
    // Directly, through another variable, and growing on every round.
    for (const char* value : {"$@{TESSAL_UT_X}", "a$@{TESSAL_UT_Z}", "$@{TESSAL_UT_X}$@{TESSAL_UT_X}"}) {
        ScopedEnv x("TESSAL_UT_X", value);
        ScopedEnv z("TESSAL_UT_Z", "$@{TESSAL_UT_X}");
        // The exact output is left open; the test only requires that expansion stops with a
        // reference still in place and that the text stays within 64 KiB.
        const std::string out = Utils::expandEnvironmentReferences("<$@{TESSAL_UT_X}>");
        EXPECT_NE(out.find("$@{"), std::string::npos) << value;
        EXPECT_LE(out.size(), 64U * 1024U) << value;
    }
}

TEST(UtilsText, DurationAndMask) {
    EXPECT_EQ(Utils::durationToText(0), "");
    // 90061 seconds is 86400 + 3600 + 60 + 1, one of each unit with singular names; units whose
    // count is zero, such as the days and hours of the next case, are left out.
    EXPECT_EQ(Utils::durationToText(90061), "1 day, 1 hour, 1 minute, 1 second");
    EXPECT_EQ(Utils::durationToText(2 * 31536000 + 2 * 604800 + 120 + 5), "2 years, 2 weeks, 2 minutes, 5 seconds");
    EXPECT_EQ(Utils::durationToText(59), "59 seconds");

    struct Case {
        std::string text;
        std::string expected;
    };
    // The boundaries are 8 and 16: 7 characters keep 2, 8 and 15 keep the first 4, and 16 or 17
    // also keep the last 4; a text of 1 character is shown as it is.
    for (const auto& c : std::vector<Case>{{"", ""},
                                           {"a", "a"},
                                           {"abc", "ab*"},
                                           {"abcdefg", "ab*****"},
                                           {"abcdefgh", "abcd****"},
                                           {"abcdefghijklmno", "abcd***********"},
                                           {"abcdefghijklmnop", "abcd********mnop"},
                                           {"abcdefghijklmnopq", "abcd*********nopq"}}) {
        EXPECT_EQ(Utils::maskText(c.text), c.expected) << c.text;
    }
}

TEST(UtilsText, SearchHelpers) {
    EXPECT_TRUE(Utils::containsAnyOf({"a", "b"}, {"c", "b"}));
    // Strings are compared exactly, so "B" does not match "b".
    EXPECT_FALSE(Utils::containsAnyOf({"a", "B"}, {"c", "b"}));
    EXPECT_FALSE(Utils::containsAnyOf({}, {"a"}));

    const char* text = "Content-Type: Text";
    // The result points into the original text, here offset 8 where "Type" starts.
    EXPECT_EQ(Utils::findCaseInsensitive(text, "TYPE: t"), text + 8);
    EXPECT_EQ(Utils::findCaseInsensitive(text, ""), text);
    EXPECT_EQ(Utils::findCaseInsensitive(text, "texts"), nullptr);
    EXPECT_EQ(Utils::findCaseInsensitive(nullptr, "a"), nullptr);
}

TEST(UtilsText, GetParameterValue) {
    struct Case {
        const char* text;
        const char* key;
        size_t outSize;
        bool found;
        std::string value;
    };
    // Rows cover spaces around '=', ';' separators, a quoted value holding a comma, an unclosed
    // quote running to the end, outSize cutting bare and quoted values, and a key without '=',
    // which is found but yields an empty value.
    for (const auto& c : std::vector<Case>{{"max-age = 1800, public", "MAX-AGE", 16, true, "1800"},
                                           {"no-cache;max-age=60;x", "max-age", 16, true, "60"},
                                           {"a=\"quoted, v\" b", "a", 16, true, "quoted, v"},
                                           {"a='open", "a", 16, true, "open"},
                                           {"max-age=123456", "max-age", 3, true, "123"},
                                           {"a=\"abcdef\"", "a", 2, true, "ab"},
                                           {"max-age=", "max-age", 16, true, ""},
                                           {"max-age 5", "max-age", 16, true, ""},
                                           {"max-age=5", "max-age", 0, true, ""},
                                           {"public", "max-age", 16, false, ""}}) {
        char out[16];
        std::memset(out, '#', sizeof(out));
        // Starts as the opposite of the expected flag, so a call that never writes it fails the
        // check.
        bool found = !c.found;
        const size_t n = Utils::getParameterValue(c.text, c.key, out, c.outSize, &found);
        EXPECT_EQ(found, c.found) << c.text;
        EXPECT_EQ(std::string(out, n), c.value) << c.text;
        // The byte right after the copied value must still be '#', showing that no terminator is
        // written.
        EXPECT_EQ(out[n], '#') << "not terminated: " << c.text;
    }
}

TEST(UtilsText, BitTexts) {
    // 0xA1 is 1010 0001, most significant bit first.
    EXPECT_STREQ(Utils::byteToBitsText(0xA1), "10100001");
    const uint8_t bytes[] = {0x01, 0x80, 0xFF};
    EXPECT_EQ(Utils::bytesToBitsText(bytes, 3), "00000001 10000000 11111111");
    EXPECT_EQ(Utils::bytesToBitsText(bytes, 0), "");
}

TEST(UtilsHex, IsHexString) {
    struct Case {
        const char* text;
        size_t length;
        bool expected;
    };
    // Only the first length characters are checked, so "0a1Bzz" passes with length 4; a leading,
    // trailing or doubled ':' fails, as do a length of 0 and a length longer than the text.
    for (const auto& c : std::vector<Case>{{"0a1B", 4, true},
                                           {"0a:1B", 5, true},
                                           {"0a1Bzz", 4, true},
                                           {"0a:", 3, false},
                                           {"0a1", 3, false},
                                           {":0a", 3, false},
                                           {"0g", 2, false},
                                           {"0a::1b", 6, false},
                                           {"", 0, false},
                                           {"0a", 0, false},
                                           {"0a", 4, false}}) {
        EXPECT_EQ(Utils::isHexString(c.text, c.length), c.expected) << c.text << " / " << c.length;
    }
    EXPECT_FALSE(Utils::isHexString(nullptr, 2));
}

TEST(UtilsHex, DecodeAndEncode) {
    uint8_t out[8] = {};
    // The ':' between pairs is skipped, giving two bytes; mixed-case input encodes back in upper
    // case.
    EXPECT_EQ(Utils::hexToBytes("0A:1B", out), 2U);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0x1B);
    EXPECT_EQ(Utils::hexToBytes("deadBEEF", out), 4U);
    EXPECT_EQ(Utils::bytesToHex(out, 4), "DEADBEEF");

    uint8_t untouched[4] = {7, 7, 7, 7};
    // Every refused text must return 0 without touching the buffer.
    for (const char* bad : {"", "0", "0x", "0a:", "zz"}) {
        EXPECT_EQ(Utils::hexToBytes(bad, untouched), 0U) << bad;
    }
    EXPECT_EQ(Utils::hexToBytes(nullptr, untouched), 0U);
    // Length 4 decodes only "aabb", so the third byte keeps its 7.
    EXPECT_EQ(Utils::hexPairsToBytes("aabbcc", 4, untouched), 2U);
    EXPECT_EQ(untouched[2], 7);

    const uint8_t bytes[] = {0x01, 0xAB};
    EXPECT_EQ(Utils::bytesToHexWithSeparator(bytes, 2, ':'), "01:AB");
    // A separator of 0 means no separator.
    EXPECT_EQ(Utils::bytesToHexWithSeparator(bytes, 2, 0), "01AB");
    EXPECT_EQ(Utils::bytesToHexWithSeparator(bytes, 0, ':'), "");
}

TEST(UtilsBase64, EncodeDecode) {
    struct Case {
        std::string plain;
        std::string encoded;
    };
    // Each row is encoded and then decoded; the 0xFB 0xFF 0x00 row produces '+' and '/', the last
    // two characters of the alphabet.
    for (const auto& c : std::vector<Case>{{"", ""},
                                           {"a", "YQ=="},
                                           {"ab", "YWI="},
                                           {"abc", "YWJj"},
                                           {std::string("\xFB\xFF\x00", 3), "+/8A"},
                                           {"hello world", "aGVsbG8gd29ybGQ="}}) {
        EXPECT_EQ(Utils::base64Encode(c.plain.data(), c.plain.size()), c.encoded);
        // Starts as "junk" to show that decoding replaces the output rather than appending to it.
        std::string back = "junk";
        EXPECT_TRUE(Utils::base64DecodeToString(c.encoded, back)) << c.encoded;
        EXPECT_EQ(back, c.plain);
    }

    std::string out;
    // White space anywhere in the text, including CR, LF and tab, is ignored.
    EXPECT_TRUE(Utils::base64DecodeToString(" YWJj\n", out));
    EXPECT_EQ(out, "abc");
    EXPECT_TRUE(Utils::base64DecodeToString("YW\r\nJj\t", out));
    EXPECT_EQ(out, "abc");

    // Refused: missing padding, three '=', data after '=', '=' at the start, padding in a group
    // that is not the last, '-' outside the alphabet, and a length that is not a multiple of 4;
    // the string output is emptied each time.
    for (const char* bad : {"YQ", "Y===", "YQ=a", "=QWJ", "YWJ=YWJj", "YW-j", "YWJjY"}) {
        out = "junk";
        EXPECT_FALSE(Utils::base64DecodeToString(bad, out)) << bad;
        EXPECT_EQ(out, "") << bad;
    }
    // The groups before the bad one stay in a byte output.
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(Utils::base64Decode("YWJjYW=j", bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abc");
}

TEST(UtilsBase64, LenientDecodingSkipsStrayCharactersAndStopsAtPadding) {
    struct Case {
        const char* text;
        bool decoded;
        const char* plain;
    };
    // Decoding stops at the first '=', so text after the padding is ignored and a leading '='
    // yields nothing; "YWJjZA" has 6 characters, 36 bits, giving 4 bytes with 4 bits dropped.
    for (const auto& c : std::vector<Case>{{"aGVs\nbG8=junk", true, "hello"},
                                           {"a G V s b G 8", true, "hello"},
                                           {"YWJjZA", true, "abcd"},  // no padding needed
                                           {"=aGVsbG8", false, ""},
                                           {"!!", false, ""},
                                           {"", false, ""}}) {
        std::string out = "junk";
        EXPECT_EQ(Utils::base64DecodeLenient(c.text, out), c.decoded) << c.text;
        // The failing rows expect "", so the output is also cleared when no byte comes out.
        EXPECT_EQ(out, c.plain) << c.text;
    }
}

TEST(UtilsBytes, InvertAndCrc) {
    // Inverting twice restores 0x5A; a null pointer with a length of 0 must be accepted.
    uint8_t data[] = {0x00, 0xFF, 0x5A};
    Utils::invertBytes(data, 3);
    EXPECT_EQ(data[0], 0xFF);
    EXPECT_EQ(data[1], 0x00);
    EXPECT_EQ(data[2], 0xA5);
    Utils::invertBytes(data, 3);
    EXPECT_EQ(data[2], 0x5A);
    Utils::invertBytes(nullptr, 0);

    EXPECT_EQ(Utils::crc16Ccitt("123456789", 9), 0x29B1);
    // With no data the CRC is the initial value 0xFFFF.
    EXPECT_EQ(Utils::crc16Ccitt(nullptr, 0), 0xFFFF);
    EXPECT_EQ(Utils::crc16Ccitt("A", 1), 0xB915);
}

}  // namespace
