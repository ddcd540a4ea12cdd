/*
 * Checks the Utils clock, calendar, UUID and host functions against the chrono clocks and system
 * calls they must agree with. The clock tests compare readings taken back to back and allow wide
 * margins, so they fail only on a unit off by a factor of a thousand or on a clock that does not
 * advance. The calendar and UUID tests run table cases both ways through each format and parse
 * pair. The host tests compare each query with the direct getpid, getrlimit, getuid, gethostname
 * and errno results.
 */
#include "common/base/UtilsTime.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(UtilsClocks, UnitsAgreeAndAdvance) {
    const int64_t ns = Utils::steadyNowNs();
    const int64_t us = Utils::steadyNowUs();
    const int64_t ms = Utils::steadyNowMs();
    const int64_t mono = Utils::monotonicNowMs();
    // Read in that order, each coarser value is at least the finer one scaled.
    EXPECT_GE(us, ns / 1000);
    EXPECT_GE(ms, ns / 1000000);
    // Margins for a reader put off between the reads on a loaded machine;
    // a wrong unit is off by a factor of a thousand.
    EXPECT_LE(ms - ns / 1000000, 30000);
    // The steady clock is CLOCK_MONOTONIC on Linux.
    EXPECT_LE(std::llabs(mono - ms), 30000);

    // Sleeping 20 ms must show up as at least 20 on both millisecond clocks; a clock counting
    // seconds would advance by 0 here and fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(Utils::steadyNowMs() - ms, 20);
    EXPECT_GE(Utils::monotonicNowMs() - mono, 20);
}

// The chrono reading is taken just before systemNowMs, so the value under test may equal it but
// must not precede it.
TEST(UtilsClocks, SystemClockIsEpochMilliseconds) {
    const int64_t before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const int64_t now = Utils::systemNowMs();
    EXPECT_GE(now, before);
    EXPECT_LE(now - before, 30000);
    // After 2020-01-01: rules out seconds or microseconds by mistake.
    EXPECT_GT(now, 1577836800000LL);
    // The upper bound rejects microseconds, which would be about a thousand times the lower bound.
    EXPECT_LT(now, 1577836800000LL * 100);
}

}  // namespace

namespace {

// A duty never run is overdue by any interval, also on a clock that has only
// just started (a machine booted moments ago).
TEST(UtilsClocks, ElapsedSinceNeverIsOverdueAtAnyTime) {
    // Each case gives the stamp, the current time and the expected result; with no stamp the
    // result must be UINT64_MAX even when now is only 0 or 5.
    struct Case {
        std::optional<uint64_t> stamp;
        uint64_t now;
        uint64_t elapsed;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, 0, UINT64_MAX},
                                           {std::nullopt, 5, UINT64_MAX},
                                           {0, 0, 0},
                                           {0, 5, 5},
                                           {5, 1800005, 1800000}}) {
        // Tracing now tells the failing row apart in the test output.
        SCOPED_TRACE(c.now);
        EXPECT_EQ(Utils::elapsedSince(c.stamp, c.now), c.elapsed);
    }
    // Checks the signed instantiation too: an empty int64_t stamp gives the int64_t maximum, which
    // exceeds an interval such as 1800000.
    EXPECT_GE(Utils::elapsedSince(std::optional<int64_t>(), int64_t{3}), int64_t{1800} * 1000);
}

TEST(UtilsCalendar, FormatParseAndMake) {
    struct Case {
        int64_t ns;
        const char* text;
    };
    for (const auto& c : std::vector<Case>{{0, "1970-01-01T00:00:00.000Z"},
                                           {1999999999, "1970-01-01T00:00:01.000Z"},
                                           {951782400LL * 1000000000LL, "2000-02-29T00:00:00.000Z"},
                                           {1735689599LL * 1000000000LL + 999999999, "2024-12-31T23:59:59.000Z"}}) {
        EXPECT_EQ(Utils::formatIso8601(c.ns), c.text) << c.ns;
        // 1999999999 ns is 1.999999999 s: formatting truncates it to second 1, and parsing that
        // text gives 1000000000, which c.ns / 1e9 * 1e9 also computes; the same expression works
        // for every row.
        EXPECT_EQ(Utils::parseIso8601(c.text), c.ns / 1000000000LL * 1000000000LL) << c.text;
    }
    // The "+05:00 tail" after the seconds is ignored, not applied as an offset, so the result is 7
    // s after midnight UTC.
    EXPECT_EQ(Utils::parseIso8601("2000-02-29T00:00:07+05:00 tail"), 951782407LL * 1000000000LL);
    // Missing fields count as zero: the time of day is midnight.
    EXPECT_EQ(Utils::parseIso8601("2000-02-29"), 951782400LL * 1000000000LL);

    EXPECT_EQ(Utils::makeTimeNs(1970, 1, 1, 0, 0, 0), 0);
    EXPECT_EQ(Utils::makeTimeNs(2000, 2, 29, 0, 0, 0), 951782400LL * 1000000000LL);
    // Out-of-range fields are normalised: 2000-02-30 is 2000-03-01.
    EXPECT_EQ(Utils::makeTimeNs(2000, 2, 30, 0, 0, 0), Utils::makeTimeNs(2000, 3, 1, 0, 0, 0));
    // A seconds field of 61 normalises to 00:01:01, which is 61 s after the epoch.
    EXPECT_EQ(Utils::makeTimeNs(1970, 1, 1, 0, 0, 61), 61LL * 1000000000LL);
}

TEST(UtilsUuid, FormatAndParse) {
    uint8_t bytes[16];
    // Bytes 0 to 15 in order make each hex pair in the expected text show its byte position.
    for (int i = 0; i < 16; ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    std::string text;
    EXPECT_TRUE(Utils::uuidToString(bytes, text));
    EXPECT_EQ(text, "{00010203-0405-0607-0809-0a0b0c0d0e0f}");

    uint8_t braced[16];
    uint8_t bare[16];
    // Parsing accepts upper-case hex digits, although formatting writes lower case.
    ASSERT_TRUE(Utils::stringToUuid("{00010203-0405-0607-0809-0A0B0C0D0E0F}", braced));
    ASSERT_TRUE(Utils::stringToUuid("00010203-0405-0607-0809-0a0b0c0d0e0f", bare));
    EXPECT_EQ(Utils::compareUuids(braced, bytes), 0);
    EXPECT_EQ(Utils::compareUuids(bare, bytes), 0);

    // The bad inputs are a trailing newline, a mismatched closing bracket, a non-hex digit, an
    // empty string and empty braces.
    for (const char* bad : {"00010203-0405-0607-0809-0a0b0c0d0e0f\n", "{00010203-0405-0607-0809-0a0b0c0d0e0f)",
                            "00010203-0405-0607-0809-0a0b0c0d0e0g", "", "{}"}) {
        uint8_t out[16];
        // Filling with 0xAA shows that the failure path zeroes the output rather than leaving it
        // untouched.
        std::memset(out, 0xAA, sizeof(out));
        EXPECT_FALSE(Utils::stringToUuid(bad, out)) << bad;
        EXPECT_TRUE(Utils::isNullUuid(out)) << bad;
    }
    uint8_t out[16];
    EXPECT_FALSE(Utils::stringToUuid(nullptr, out));
}

TEST(UtilsUuid, CompareNullAndCopies) {
    uint8_t zero[16] = {};
    uint8_t one[16] = {};
    one[15] = 1;
    EXPECT_TRUE(Utils::isNullUuid(zero));
    EXPECT_FALSE(Utils::isNullUuid(one));
    EXPECT_EQ(Utils::compareUuids(zero, zero), 0);
    EXPECT_LT(Utils::compareUuids(zero, one), 0);
    EXPECT_GT(Utils::compareUuids(one, zero), 0);

    uint8_t wire[16];
    std::memcpy(wire, one, 16);
    // Both conversions leave the bytes as they are on Linux, so the round trip must reproduce the
    // original.
    Utils::uuidToNetworkOrder(wire);
    Utils::uuidFromNetworkOrder(wire);
    EXPECT_EQ(Utils::compareUuids(wire, one), 0);

    // The raw copy keeps embedded zero bytes, so its size is 16 although byte 0 is NUL.
    const std::string raw = Utils::copy16BytesToString(one);
    ASSERT_EQ(raw.size(), 16U);
    EXPECT_EQ(raw[0], '\0');
    EXPECT_EQ(raw[15], '\x01');
}

TEST(UtilsHost, ProcessAndHostQueries) {
    EXPECT_EQ(Utils::getPid(), static_cast<int>(::getpid()));
    const int cpus = Utils::getCpuCount();
    EXPECT_TRUE(cpus > 0 || cpus == -1);
    int major = 9, minor = 9, patch = 9;
    EXPECT_EQ(Utils::getOsVersion(major, minor, patch), 0);
    EXPECT_EQ(major + minor + patch, 0);
    struct rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // getMaxOpenFiles returns an int, so the comparison runs only for soft limits below 1000000,
    // which excludes unlimited.
    if (limit.rlim_cur < 1000000) {
        EXPECT_EQ(Utils::getMaxOpenFiles(), static_cast<int>(limit.rlim_cur));
    }
    EXPECT_EQ(Utils::isRunningAsRoot(), ::getuid() == 0);
    EXPECT_FALSE(Utils::isBeingDebugged());
    char expected[256] = {};
    // One byte is held back, so the zeroed buffer stays terminated even when the name fills 255
    // characters.
    ASSERT_EQ(gethostname(expected, sizeof(expected) - 1), 0);
    EXPECT_EQ(Utils::getHostName(), expected);
    // Setting errno directly shows that getLastError reports the calling thread's errno.
    errno = ENOENT;
    EXPECT_EQ(Utils::getLastError(), ENOENT);
}

}  // namespace
