/*
 * Tests the pacer against a live TaskExecutor and records which calls ran and when. Most tests
 * first post a hold task that spins until released. The drain that submit posts then waits behind
 * it, so calls pile up in the lane queue before any is posted. Releasing the hold lets the drains
 * run. The tests cover refusal without an executor, unpaced pass-through, the depth limit, release
 * at one call per interval, defaults for bad settings, shutdown, and a lane turned unpaced while
 * calls wait.
 */
#include "tessal/api/ApiCallPacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/exec/TaskExecutor.h"
#include "common/testing/LogCaptureForTests.h"
#include "tessal/api/testing/ApiTestSupport.h"

namespace {

using ApiTestSupport::waitUntil;
using Clock = std::chrono::steady_clock;

// Builds settings with only the topology lane set; the other lanes keep the settings type's
// defaults.
ConfigurationObjects::ApiCallPacingSettings topologyLane(int32_t intervalMs, uint32_t depth) {
    ConfigurationObjects::ApiCallPacingSettings settings;
    settings.topology.intervalMs = intervalMs;
    settings.topology.maxQueueDepth = depth;
    return settings;
}

// An executor and a record of which calls ran, and when.
struct Fixture {
    TaskExecutor executor;
    ApiCallPacer pacer;
    std::mutex lock;
    std::vector<std::pair<int, Clock::time_point>> ran;  // guarded by lock

    // The executor is set before any test submits, because submit refuses every call while it has
    // none.
    Fixture() {
        executor.setName("pacerTestQ");
        executor.start();
        pacer.setExecutor(&executor);
    }
    // stop runs in the destructor body, before the members are destroyed in reverse order, so the
    // pacer still exists while the executor stops.
    ~Fixture() { executor.stop(); }

    // Each recorded call captures this fixture, so it has to run or be dropped before the fixture
    // is destroyed.
    std::function<void()> call(int n) {
        return [this, n] {
            std::lock_guard<std::mutex> guard(lock);
            ran.emplace_back(n, Clock::now());
        };
    }
    size_t ranCount() {
        std::lock_guard<std::mutex> guard(lock);
        return ran.size();
    }
};

TEST(ApiCallPacerTest, WithoutExecutorEverySubmissionIsRefused) {
    ApiCallPacer pacer;
    bool ran = false;
    // With no setExecutor, submit fails at its first check for paced and unpaced lanes alike, and
    // neither closure runs.
    EXPECT_FALSE(pacer.submit(
        "x", ApiCallLane::topology, [&] { ran = true; }, 0));
    EXPECT_FALSE(pacer.submit(
        "x", ApiCallLane::none, [&] { ran = true; }, 0));
    EXPECT_FALSE(ran);
}

TEST(ApiCallPacerTest, UnpacedLanesPostAtOnceAndGiveTheExecutorsAnswer) {
    Fixture f;
    TestSupport::LogCapture capture;
    f.pacer.configure(topologyLane(0, 0));
    EXPECT_TRUE(capture.lines().empty()) << "pacing off logs nothing";

    // Lane none, an out-of-range lane and an interval-0 topology lane all post
    // straight away.
    EXPECT_TRUE(f.pacer.submit("a", ApiCallLane::topology, f.call(1), 0));
    EXPECT_TRUE(f.pacer.submit("b", ApiCallLane::none, f.call(2), 0));
    // 17 is past the last lane, so it maps to the none slot and posts directly.
    EXPECT_TRUE(f.pacer.submit("c", static_cast<ApiCallLane>(17), f.call(3), 0));
    ASSERT_TRUE(waitUntil([&] { return f.ranCount() == 3; }));
    EXPECT_EQ(f.pacer.getQueuedCount(ApiCallLane::topology), 0u);

    // The executor's refusal comes back as the pacer's.
    f.executor.stop();
    // After stop the executor refuses the post, and submit passes that false back unchanged.
    EXPECT_FALSE(f.pacer.submit("d", ApiCallLane::topology, f.call(4), 0));
}

TEST(ApiCallPacerTest, PacedLaneHoldsItsDepthAndReleasesOneCallPerInterval) {
    Fixture f;
    TestSupport::LogCapture capture;
    f.pacer.configure(topologyLane(1000, 2));
    EXPECT_EQ(
        capture.count(ILogger::Info, "ApiCallPacer", "topology lane pacing enabled: intervalMs=1000 maxQueueDepth=2"),
        1u);

    // Hold the executor so that no drain runs before all three submissions.
    std::atomic<bool> release{false};
    f.executor.submit("hold", [&] {
        while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_TRUE(f.pacer.submit("first", ApiCallLane::topology, f.call(1), 0));
    EXPECT_TRUE(f.pacer.submit("second", ApiCallLane::topology, f.call(2), 0));
    // first and second fill the depth of 2 while the drain waits behind hold, so third finds two
    // waiting.
    EXPECT_FALSE(f.pacer.submit("third", ApiCallLane::topology, f.call(3), 0)) << "lane full";
    release = true;

    ASSERT_TRUE(waitUntil([&] { return f.ranCount() == 2; }));
    std::lock_guard<std::mutex> guard(f.lock);
    EXPECT_EQ(f.ran[0].first, 1);
    EXPECT_EQ(f.ran[1].first, 2);
    // The second call is posted one full interval after the first; the bound sits 50 ms under the
    // 1000 ms interval.
    EXPECT_GE(f.ran[1].second - f.ran[0].second, std::chrono::milliseconds(950));
}

TEST(ApiCallPacerTest, NegativeIntervalAndZeroDepthTakeTheirDefaults) {
    Fixture f;
    ConfigurationObjects::ApiCallPacingSettings settings;
    settings.topology.intervalMs = -5;
    settings.transmission.intervalMs = 10;
    settings.transmission.maxQueueDepth = 0;
    f.pacer.configure(settings);
    // -5 is clamped to 0, so topology becomes unpaced.
    EXPECT_EQ(f.pacer.getIntervalMs(ApiCallLane::topology), 0u);
    EXPECT_EQ(f.pacer.getIntervalMs(ApiCallLane::transmission), 10u);
    EXPECT_EQ(f.pacer.getMaxQueueDepth(ApiCallLane::transmission), 512u);
    // The none slot's depth comes from configure's fixed default, not from the settings.
    EXPECT_EQ(f.pacer.getMaxQueueDepth(ApiCallLane::none), 512u);

    // With the executor held, 512 calls wait and the 513th is refused.
    std::atomic<bool> release{false};
    f.executor.submit("hold", [&] {
        while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // The drain posted by the first call waits behind hold, so all 512 calls stay queued and the
    // 513th finds the lane full.
    for (int i = 0; i < 512; i++) {
        ASSERT_TRUE(f.pacer.submit("call", ApiCallLane::transmission, f.call(i), 0)) << i;
    }
    EXPECT_FALSE(f.pacer.submit("call", ApiCallLane::transmission, f.call(512), 0));
    release = true;
    // Whatever the drain has not yet posted is dropped here, which clears the queue before the
    // fixture is destroyed.
    f.pacer.shutdown();
}

TEST(ApiCallPacerTest, ShutdownDropsWaitingCallsAndRefusesUntilConfiguredAgain) {
    Fixture f;
    f.pacer.configure(topologyLane(200, 8));
    std::atomic<bool> release{false};
    f.executor.submit("hold", [&] {
        while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(f.pacer.submit("a", ApiCallLane::topology, f.call(1), 0));
    ASSERT_TRUE(f.pacer.submit("b", ApiCallLane::topology, f.call(2), 0));
    f.pacer.shutdown();
    // The queue is emptied by shutdown itself, before any drain has run.
    EXPECT_EQ(f.pacer.getQueuedCount(ApiCallLane::topology), 0u);
    EXPECT_FALSE(f.pacer.submit("c", ApiCallLane::topology, f.call(3), 0));
    release = true;

    // The drain that was posted before the shutdown finds nothing to run.
    std::atomic<bool> marker{false};
    // The drain posted by "a" runs before the marker if the executor runs tasks in posting order.
    // Once the marker has run, that drain has found the shut-down flag and dropped nothing into
    // the executor.
    f.executor.submit("marker", [&] { marker = true; });
    ASSERT_TRUE(waitUntil([&] { return marker.load(); }));
    EXPECT_EQ(f.ranCount(), 0u);

    // configure clears the shut-down flag. shutdown left draining false, so "d" starts a new drain
    // and is posted at once rather than after 200 ms.
    f.pacer.configure(topologyLane(200, 8));
    EXPECT_TRUE(f.pacer.submit("d", ApiCallLane::topology, f.call(4), 0));
    ASSERT_TRUE(waitUntil([&] { return f.ranCount() == 1; }));
    std::lock_guard<std::mutex> guard(f.lock);
    EXPECT_EQ(f.ran[0].first, 4);
}

TEST(ApiCallPacerTest, LaneReconfiguredToUnpacedWhileCallsWaitDrainsThemAll) {
    Fixture f;
    f.pacer.configure(topologyLane(60000, 8));
    std::atomic<bool> release{false};
    f.executor.submit("hold", [&] {
        while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(f.pacer.submit("call", ApiCallLane::topology, f.call(i), 0));
    }
    // Reconfiguring keeps the three queued calls and the draining flag; only the interval changes,
    // to 0.
    f.pacer.configure(topologyLane(0, 8));
    release = true;
    // The drain reads interval 0 and posts its next step at once, so all three calls run without
    // the 60-second wait, in queue order.
    ASSERT_TRUE(waitUntil([&] { return f.ranCount() == 3; }));
    std::lock_guard<std::mutex> guard(f.lock);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(f.ran[i].first, i) << "submission order kept";
    }
}

}  // namespace
