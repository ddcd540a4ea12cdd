#include "common/base/LimitedLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/LogCaptureForTests.h"

namespace {

int limitedSourceA = 0;
int limitedSourceB = 0;

}  // namespace

// A flood from two sources on a hand-moved clock: each source gets its first
// line at once, then one per second carrying everything held back since its
// last line; one source's flood takes nothing from the other's budget.
TEST(LimitedLogTest, OneLinePerIntervalAndSourceWithTheHeldBackCount) {
    LimitedLog line(1000);
    struct Step {
        const void* source;
        int64_t nowMs;
        uint64_t expected;
    };
    const std::vector<Step> steps = {
        {&limitedSourceA, 5000, 1},  // first of A: at once
        {&limitedSourceA, 5001, 0},
        {&limitedSourceA, 5500, 0},
        {&limitedSourceB, 5600, 1},  // first of B: at once, whatever A did
        {&limitedSourceA, 5999, 0},
        {&limitedSourceA, 6000, 4},  // a second after A's line: the three held back and this one
        {&limitedSourceB, 6100, 0},
        {&limitedSourceB, 6599, 0},
        {&limitedSourceB, 6600, 3},
        {&limitedSourceA, 9000, 1},  // after a quiet spell: at once again
        {nullptr, 9000, 1},          // no object: a source like any other
    };
    for (const Step& s : steps) {
        EXPECT_EQ(line.note(s.source, s.nowMs), s.expected) << "at " << s.nowMs;
    }

    // Another line has a budget of its own for the same source.
    LimitedLog other(1000);
    EXPECT_EQ(other.note(&limitedSourceA, 9001), 1u);
}

// A line paced by its owner (a 30-second error report): every occurrence is
// held, and the report takes the count once.
TEST(LimitedLogTest, HeldOccurrencesAreTakenOnceByTheOwnersReport) {
    LimitedLog line(30000);
    for (int i = 0; i < 5; ++i) {
        line.hold(&limitedSourceA, 1000 + i);
    }
    line.hold(&limitedSourceB, 1000);
    EXPECT_EQ(line.take(&limitedSourceA, 2000), 5u);
    EXPECT_EQ(line.take(&limitedSourceA, 2001), 0u);
    EXPECT_EQ(line.take(&limitedSourceB, 2002), 1u);
}

// Sources that need no memory are forgotten at the next sweep (a minute
// apart); one holding a count is kept until it has been silent for
// kForgetAfterMs, so a count is not lost to a short pause.
TEST(LimitedLogTest, SourcesAreForgottenWhenNothingIsLost) {
    LimitedLog line(1000);
    int sources[3] = {};
    line.note(&sources[0], 100000);  // reported: nothing held back
    line.note(&sources[1], 100000);
    line.note(&sources[1], 100001);  // held back
    line.hold(&sources[2], 100000);  // held for a report
    EXPECT_EQ(line.sourceCount(), 3u);

    line.note(&limitedSourceA, 170000);  // sweeps: sources[0] is as good as new
    EXPECT_EQ(line.sourceCount(), 3u);
    EXPECT_EQ(line.note(&sources[1], 170001), 2u) << "the held-back one survived the sweep";

    line.note(&limitedSourceA, 100000 + LimitedLog::kForgetAfterMs + 60000);
    EXPECT_EQ(line.sourceCount(), 1u) << "only the source just seen is left";
    EXPECT_EQ(line.take(&sources[2], 100000 + LimitedLog::kForgetAfterMs + 60001), 0u);
}

// An object that goes takes its budget and what it held back along, on every
// line: one made later at its address starts afresh.
TEST(LimitedLogTest, ASourceThatGoesIsForgottenByEveryLine) {
    LimitedLog first(1000);
    LimitedLog second(1000);
    EXPECT_EQ(first.note(&limitedSourceA, 1000), 1u);
    EXPECT_EQ(first.note(&limitedSourceA, 1001), 0u);
    EXPECT_EQ(second.note(&limitedSourceA, 1001), 1u);
    EXPECT_EQ(first.note(&limitedSourceB, 1002), 1u);
    LimitedLog::forgetSource(&limitedSourceA);
    EXPECT_EQ(first.note(&limitedSourceA, 1003), 1u) << "the held-back one went with its source";
    EXPECT_EQ(second.note(&limitedSourceA, 1003), 1u);
    EXPECT_EQ(first.note(&limitedSourceB, 1004), 0u) << "another source keeps its budget";
}

// Threads counting at once: the lines together report every occurrence once.
TEST(LimitedLogTest, ConcurrentOccurrencesAreReportedExactlyOnce) {
    LimitedLog line(0);  // every occurrence may be due
    constexpr int kThreads = 4;
    constexpr int kEach = 20000;
    std::atomic<uint64_t> reported{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                reported.fetch_add(line.note(&limitedSourceA, i));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(reported.load() + line.take(&limitedSourceA), static_cast<uint64_t>(kThreads) * kEach);
}

TEST(LimitedLogTest, QuotedBytesArePrintableAsciiAndCutAt200) {
    struct Case {
        std::string bytes;
        std::string expected;
    };
    const std::string ok200(200, 'a');
    const std::vector<Case> cases = {
        {"a=tessalgroup:G1 1 239.1.1.1 5000", "a=tessalgroup:G1 1 239.1.1.1 5000"},
        {"", ""},
        {"back\\slash", "back\\x5cslash"},
        {std::string("nul\0inside", 10), "nul\\x00inside"},
        {"\x1b[31mred\r\n", "\\x1b[31mred\\x0d\\x0a"},
        {"\xc3\xa9t\xe9\x7f", "\\xc3\\xa9t\\xe9\\x7f"},  // UTF-8, Latin-1, DEL
        {" ~%s'\"[]", " ~%s'\"[]"},
        {ok200, ok200},
        {ok200 + "b", ok200 + "...(cut from 201 bytes)"},
        {std::string(300, '\xff'),
         [] {
             std::string s;
             for (int i = 0; i < 200; ++i) {
                 s += "\\xff";
             }
             return s + "...(cut from 300 bytes)";
         }()},
    };
    for (const Case& c : cases) {
        const LimitedLog::Quoted quoted(c.bytes);
        EXPECT_EQ(std::string(quoted.c_str()), c.expected);
        for (const char* p = quoted.c_str(); *p != '\0'; ++p) {
            ASSERT_TRUE(*p >= 0x20 && *p <= 0x7e) << c.expected;
        }
    }
    EXPECT_STREQ(LimitedLog::Quoted(static_cast<const char*>(nullptr)).c_str(), "");
    EXPECT_STREQ(LimitedLog::Quoted(nullptr, 5).c_str(), "");
    EXPECT_STREQ(LimitedLog::Quoted("text\n").c_str(), "text\\x0a");
}

// The call-site form: a burst from two sources gives one line each, with the
// count appended; the arguments of a held-back line are not even evaluated.
TEST(LimitedLogTest, LimitedLinesOfOneSiteComeOncePerSourceWithTheirCount) {
    TestSupport::LogCapture log;
    int evaluated = 0;
    auto argument = [&evaluated](int i) {
        evaluated++;
        return i;
    };
    for (int i = 0; i < 1000; ++i) {
        const void* source = (i % 2 == 0) ? &limitedSourceA : &limitedSourceB;
        TESSAL_LOG_LIMITED(TESSAL_LOGW, "Test", source, "bad datagram %d [%s]", argument(i),
                           LimitedLog::Quoted("\x01x").c_str());
    }
    EXPECT_EQ(evaluated, 2);
    EXPECT_EQ(log.count(ILogger::Warning, "Test", "bad datagram 0 [\\x01x] (1 since the last report)"), 1u);
    EXPECT_EQ(log.count(ILogger::Warning, "Test", "bad datagram 1 [\\x01x] (1 since the last report)"), 1u);
    EXPECT_EQ(log.lines().size(), 2u);
}

// A new capture starts from a clean slate: the budget an earlier test spent
// on an object at the same address does not hold its lines back.
TEST(LimitedLogTest, ACaptureForgetsWhatEarlierLinesSpent) {
    for (int round = 0; round < 2; ++round) {
        TestSupport::LogCapture log;
        TESSAL_LOG_LIMITED(TESSAL_LOGE, "Test", &limitedSourceA, "round");
        EXPECT_EQ(log.count(ILogger::Error, "Test", "round (1 since the last report)"), 1u) << round;
    }
}
