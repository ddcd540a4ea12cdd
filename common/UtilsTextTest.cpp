/*
 * Table-driven tests of the environment readers, decimal parsers and bounded text copies. Each
 * environment case sets or unsets one fixed variable through ScopedEnv for the length of a loop
 * iteration or block. The parser cases preload the output with a sentinel to show that a failure
 * leaves it unwritten.
 */
#include "common/UtilsText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Sets or unsets one variable for the scope of a test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : _name(name) {
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Always unsets on exit rather than restoring an earlier value, so a variable of this name set
    // outside the test is lost.
    ~ScopedEnv() { ::unsetenv(_name.c_str()); }

private:
    std::string _name;
};

constexpr const char* kVar = "TESSAL_UTILS_TEST_VAR";

TEST(UtilsEnv, GetEnvBoolFollowsFirstCharacter) {
    struct Case {
        const char* value;  // null: unset
        bool defaultValue;
        bool expected;
    };
    // The cases with a leading space or an empty value show that only the first character is read
    // and that a set but empty variable ignores the default.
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
        // Constructed inside the loop, so each case starts from its own value and the variable is
        // unset before the next case.
        ScopedEnv env(kVar, c.value);
        EXPECT_EQ(Utils::getEnvBool(kVar, c.defaultValue), c.expected)
            << (c.value ? c.value : "(unset)") << " default " << c.defaultValue;
    }
}

TEST(UtilsEnv, GetEnvCopiesBoundedAndTerminated) {
    {
        ScopedEnv env(kVar, "abcdef");
        // Filled with non-terminators so the test sees that getEnv writes the terminator itself.
        char buffer[4] = {'x', 'x', 'x', 'x'};
        EXPECT_TRUE(Utils::getEnv(kVar, buffer, sizeof(buffer)));
        EXPECT_STREQ(buffer, "abc");
        EXPECT_TRUE(Utils::getEnv(kVar, nullptr, 10));
        char untouched[2] = {'z', 'z'};
        // A size of 0 must still report that the variable exists while leaving the buffer
        // untouched.
        EXPECT_TRUE(Utils::getEnv(kVar, untouched, 0));
        EXPECT_EQ(untouched[0], 'z');
    }
    {
        ScopedEnv env(kVar, nullptr);
        // An unset variable must not touch the buffer.
        char buffer[8] = "keep";
        EXPECT_FALSE(Utils::getEnv(kVar, buffer, sizeof(buffer)));
        EXPECT_STREQ(buffer, "keep");
    }
}

TEST(UtilsEnv, StringAndIntReaders) {
    {
        ScopedEnv env(kVar, nullptr);
        EXPECT_EQ(Utils::getEnvString(kVar, "dflt"), "dflt");
        EXPECT_EQ(Utils::getEnvString(kVar, nullptr), "");
        EXPECT_EQ(Utils::getEnvInt(kVar, 7), 7);
    }
    {
        ScopedEnv env(kVar, "");
        // A set but empty variable returns the empty text, not the default; getEnvInt still falls
        // back because no digit is present.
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
    // POSIX setenv refuses a name containing '=', which surfaces as -1.
    EXPECT_EQ(Utils::setEnv("BAD=NAME", "v"), -1);
}

TEST(UtilsNumbers, ParseInt32) {
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    };
    // "99999999999999999999" exceeds a uint64 as well, so it exercises the per-digit limit check
    // rather than a wrapped value; "12 " shows that trailing white space is rejected.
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
        // Sentinel: a failed parse must leave it at 12345.
        int32_t out = 12345;
        EXPECT_EQ(Utils::parseInt32(c.text, &out), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(out, c.ok ? c.value : 12345) << '"' << c.text << '"';
    }
    int32_t out = 0;
    EXPECT_FALSE(Utils::parseInt32(nullptr, &out));
    EXPECT_FALSE(Utils::parseInt32("1", nullptr));
    // toInt32 returns the default for both unparsable and null text.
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
    // "-0" is refused even though its value is representable, since any '-' fails.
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
    // toUint32 likewise returns the default for null text and for "-0".
    EXPECT_EQ(Utils::toUint32(nullptr, 3U), 3U);
    EXPECT_EQ(Utils::toUint32("-0", 3U), 3U);
}

TEST(UtilsText, SafeStrCopy) {
    char target[4];
    // Four bytes of text into a four-byte target: three are copied plus the terminator, and the
    // copy is reported as cut.
    EXPECT_EQ(Utils::safeStrCopy(target, sizeof(target), "abcd"), -1);
    EXPECT_STREQ(target, "abc");
    EXPECT_EQ(Utils::safeStrCopy(target, sizeof(target), "abc"), 0);
    EXPECT_STREQ(target, "abc");
    // A null source still empties the target.
    EXPECT_EQ(Utils::safeStrCopy(target, sizeof(target), nullptr), -1);
    EXPECT_STREQ(target, "");
    target[0] = 'q';
    // Size 0 must not write even the terminator.
    EXPECT_EQ(Utils::safeStrCopy(target, 0, "a"), -1);
    EXPECT_EQ(target[0], 'q');
    EXPECT_EQ(Utils::safeStrCopy(nullptr, 4, "a"), -1);
}

TEST(UtilsText, SafeSnprintf) {
    char target[6];
    // "12-ab" is five characters and fits the six-byte target with its terminator.
    EXPECT_EQ(Utils::safeSnprintf(target, sizeof(target), "%d-%s", 12, "ab"), 5);
    EXPECT_STREQ(target, "12-ab");
    // One more digit makes six characters; the output is cut but still terminated.
    EXPECT_EQ(Utils::safeSnprintf(target, sizeof(target), "%d-%s", 123, "ab"), -1);
    EXPECT_STREQ(target, "123-a");
    EXPECT_EQ(Utils::safeSnprintf(nullptr, 6, "x"), -1);
    target[0] = 'q';
    EXPECT_EQ(Utils::safeSnprintf(target, 0, "x"), -1);
    EXPECT_EQ(target[0], 'q');
}

}  // namespace
