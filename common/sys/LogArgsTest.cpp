/*
 * Tests the class filter's matching rules, the masking of secrets at every depth, the length-only
 * text for unreadable or too-deep input, and that logArg writes a line only for an enabled class.
 * LogCapture collects the lines logged during a test.
 */
#include "common/sys/LogArgs.h"

#include <gtest/gtest.h>

#include <string>

#include "common/testing/LogCaptureForTests.h"

namespace {

// Switches argument logging off even when an expectation fails, so later tests start with an empty
// filter.
struct FilterGuard {
    ~FilterGuard() { Logging::setLogArgClasses(nullptr); }
};

TEST(LogArgsTest, ClassFilter) {
    FilterGuard guard;
    struct Case {
        const char* filter;
        const char* cls;
        bool expected;
    };
    // Null and empty mean off; matching ignores the case of both filter and name; a name without
    // brackets never matches; a longer bracketed name does not match its prefix.
    for (const Case& c : std::vector<Case>{{nullptr, "Bridge", false},
                                           {"", "Bridge", false},
                                           {"[*]", "Group", true},
                                           {"[bridge]", "Bridge", true},
                                           {"[Group][Bridge]", "bridge", true},
                                           {"[Group]", "Bridge", false},
                                           {"Bridge", "Bridge", false},
                                           {"[EnginePolicyX]", "EnginePolicy", false}}) {
        Logging::setLogArgClasses(c.filter);
        EXPECT_EQ(Logging::isLogArgClassEnabled(c.cls), c.expected)
            << (c.filter != nullptr ? c.filter : "null") << " / " << c.cls;
    }
}

TEST(LogArgsTest, SecretsMaskedAtAnyDepthAndUnreadableTextByLength) {
    // The expected text lists "b" before "key" because the dump writes object members in sorted
    // order. "keys" is not a secret name, so its value stays.
    EXPECT_EQ(Logging::maskArgumentForLog(
                  R"({"a":{"key":"k1","b":[{"password":"p"},{"certificateKey":"c"}]},"cryptoPassword":"x","keys":1})"),
              R"({"a":{"b":[{"password":"********"},{"certificateKey":"********"}],"key":"********"},)"
              R"("cryptoPassword":"********","keys":1})");
    // Text from outside reaches the line as JSON escapes, printable ASCII.
    EXPECT_EQ(Logging::maskArgumentForLog("{\"id\":\"a\\n\\u0001\xc3\xbf\\\\\"}"), R"({"id":"a\n\u0001\u00ff\\"})");
    // 7 is the length of "{secret".
    EXPECT_EQ(Logging::maskArgumentForLog("{secret"), "(unreadable text of 7 bytes)");
    EXPECT_EQ(Logging::maskArgumentForLog(nullptr), "null");
    // Too deep to walk and write back safely: shown by its length too.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // 100000 opening and 100000 closing brackets give the 200000 bytes reported.
    EXPECT_EQ(Logging::maskArgumentForLog(deep.c_str()), "(unreadable text of 200000 bytes)");
}

TEST(LogArgsTest, LineOnlyForEnabledClass) {
    FilterGuard guard;
    TestSupport::LogCapture capture;
    Logging::setLogArgClasses("[Bridge]");
    // "Group" is not in the filter, so this produces no line; the Bridge call that follows shows a
    // null argument as "null".
    Logging::logArg("f", "Group", "{}");
    Logging::logArg("f", "Bridge", nullptr);
    auto lines = capture.lines();
    size_t n = 0;
    for (const auto& l : lines) {
        if (l.tag == "LogArg") {
            ++n;
            EXPECT_EQ(l.text, "func[f], cls[Bridge], cfg[null]");
        }
    }
    EXPECT_EQ(n, 1u);
}

}  // namespace
