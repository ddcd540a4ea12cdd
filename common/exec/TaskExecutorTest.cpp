#include "common/exec/TaskExecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/Logging.h"
#include "common/base/UtilsTime.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/TimingForTests.h"

namespace {

using namespace std::chrono_literals;

using TestSupport::LogCapture;

// Holds the worker inside one task until released, so that tests can fill the
// queues deterministically.
class Gate {
public:
    void block(TaskExecutor& te) {
        post(te);
        waitEntered();
    }
    // Queues the blocking task without waiting for it to start.
    void post(TaskExecutor& te) {
        ASSERT_TRUE(te.submit("gate", [this] {
            _entered.notify();
            _open.wait();
        }));
    }
    void waitEntered() { _entered.wait(); }
    void release() { _open.notify(); }

private:
    TessalSemaphore _entered;
    TessalSemaphore _open;
};

void drain(TaskExecutor& te) {
    ASSERT_TRUE(te.submitAndWait(
        "drain", [] {}, TaskExecutor::LowPriority));
}

class TaskExecutorTest : public ::testing::Test {
protected:
    void SetUp() override {
        te.setName("teTest");
        te.start();
    }
    LogCapture log;
    TaskExecutor te;
};

TEST_F(TaskExecutorTest, FiftyNormalTasksRunBetweenTwoLowPriorityTasks) {
    std::vector<char> order;  // touched only by the worker
    Gate gate;
    gate.block(te);
    for (int k = 0; k < 160; ++k) {
        ASSERT_TRUE(te.submit("normal", [&] { order.push_back('n'); }));
    }
    for (int k = 0; k < 5; ++k) {
        ASSERT_TRUE(te.submit(
            "low", [&] { order.push_back('L'); }, TaskExecutor::LowPriority));
    }
    gate.release();
    ASSERT_TRUE(te.submitAndWait(
        "end", [] {}, TaskExecutor::LowPriority));

    std::vector<size_t> lows;
    for (size_t k = 0; k < order.size(); ++k) {
        if (order[k] == 'L') {
            lows.push_back(k);
        }
    }
    ASSERT_EQ(lows.size(), 5u);
    // While both queues hold tasks: exactly 50 normal ones between two lows.
    EXPECT_EQ(lows[1] - lows[0] - 1, 50u);
    EXPECT_EQ(lows[2] - lows[1] - 1, 50u);
    // 160 normal tasks are used up after the third low one; the rest of the
    // low queue then runs back to back.
    EXPECT_EQ(lows[4] - lows[3], 1u);
    EXPECT_EQ(lows[4], order.size() - 1);
}

TEST_F(TaskExecutorTest, RefuseWhenFullRefusesAndCountsPerQueue) {
    Gate gate;
    gate.block(te);
    struct Case {
        unsigned flags;
        uint64_t TaskExecutor::Statistics::*failures;
    };
    for (const Case& c : {Case{0, &TaskExecutor::Statistics::normalPriorityQueueFailures},
                          Case{TaskExecutor::LowPriority, &TaskExecutor::Statistics::lowPriorityQueueFailures}}) {
        for (int k = 0; k < 512; ++k) {
            ASSERT_TRUE(te.submit(
                "fill", [] {}, c.flags | TaskExecutor::RefuseWhenFull));
        }
        EXPECT_FALSE(te.submit(
            "513th", [] {}, c.flags | TaskExecutor::RefuseWhenFull));
        EXPECT_EQ(te.getStatistics().*(c.failures), 1u);
        // Without the flag the queue takes it however long it is.
        EXPECT_TRUE(te.submit(
            "unbounded", [] {}, c.flags));
    }
    EXPECT_EQ(te.getNormalQueueSize(), 513u);
    EXPECT_EQ(te.getLowPriorityQueueSize(), 513u);
    gate.release();
    drain(te);
}

TEST_F(TaskExecutorTest, SubmitAndWaitNeedsRoomForTaskAndMarker) {
    Gate gate;
    gate.block(te);
    for (int k = 0; k < 511; ++k) {
        ASSERT_TRUE(te.submit("fill", [] {}));
    }
    EXPECT_FALSE(te.submitAndWait(
        "wait", [] {}, TaskExecutor::RefuseWhenFull));
    EXPECT_EQ(te.getStatistics().normalPriorityQueueFailures, 1u);
    gate.release();
    drain(te);
}

TEST_F(TaskExecutorTest, AtHeadRunsFirstAndInReverseOrder) {
    std::vector<std::string> order;
    Gate gate;
    gate.block(te);
    te.submit("a", [&] { order.push_back("a"); });
    te.submit("b", [&] { order.push_back("b"); });
    te.submit(
        "head1", [&] { order.push_back("head1"); }, TaskExecutor::AtHead);
    te.submit(
        "head2", [&] { order.push_back("head2"); }, TaskExecutor::AtHead);
    gate.release();
    drain(te);
    EXPECT_EQ(order, (std::vector<std::string>{"head2", "head1", "a", "b"}));
}

// The worker takes the ready tasks together, in one lock hold. Until a task
// starts it still counts as queued: cancelling removes it, a head post runs
// before it, the queue size counts it, and stop() drops it and wakes its
// waiter.
TEST_F(TaskExecutorTest, TasksTakenTogetherStayQueuedUntilTheyStart) {
    int owner = 0;
    std::vector<std::string> order;  // touched only by the worker
    Gate first;
    Gate blocker;
    first.block(te);
    blocker.post(te);
    ASSERT_TRUE(te.submit(
        "owned", [&] { order.push_back("owned"); }, 0, &owner));
    ASSERT_TRUE(te.submit("tail", [&] { order.push_back("tail"); }));
    first.release();
    blocker.waitEntered();  // owned and tail were taken with it
    EXPECT_EQ(te.getNormalQueueSize(), 2u);
    EXPECT_FALSE(te.isIdle());
    te.cancelTasksForOwner(&owner);
    EXPECT_EQ(te.getNormalQueueSize(), 1u);
    ASSERT_TRUE(te.submit(
        "head1", [&] { order.push_back("head1"); }, TaskExecutor::AtHead));
    ASSERT_TRUE(te.submit(
        "head2", [&] { order.push_back("head2"); }, TaskExecutor::AtHead));
    EXPECT_EQ(te.getNormalQueueSize(), 3u);
    blocker.release();
    drain(te);
    EXPECT_EQ(order, (std::vector<std::string>{"head2", "head1", "tail"}));

    // stop() while tasks taken together wait behind a running one.
    Gate second;
    Gate stopBlocker;
    second.block(te);
    stopBlocker.post(te);
    std::atomic<bool> droppedRan{false};
    ASSERT_TRUE(te.submit("dropped", [&] { droppedRan = true; }));
    bool waitResult = false;
    std::thread caller([&] { waitResult = te.submitAndWait("waiter", [&] { droppedRan = true; }); });
    ASSERT_TRUE(TimingForTests::waitUntil([&] { return te.getNormalQueueSize() == 4; }, 60000));
    second.release();
    stopBlocker.waitEntered();
    std::thread stopper([&] { te.stop(); });
    ASSERT_TRUE(TimingForTests::waitUntil([&] { return !te.isRunning(); }, 60000));
    stopBlocker.release();
    stopper.join();
    caller.join();
    EXPECT_TRUE(waitResult);
    EXPECT_FALSE(droppedRan.load());
}

// A low-priority task posted while the worker runs tasks it took together
// still runs as soon as the countdown allows, not after the rest of them.
TEST_F(TaskExecutorTest, LowPriorityPostKeepsTheCountdownWhileTasksRunTogether) {
    std::vector<std::string> order;  // touched only by the worker
    Gate gate;
    gate.block(te);  // one normal task: 49 more before a low one is due
    for (int k = 1; k <= 60; ++k) {
        ASSERT_TRUE(te.submit("normal", [&, k] {
            order.push_back("n" + std::to_string(k));
            if (k == 1) {
                te.submit(
                    "low", [&] { order.push_back("low"); }, TaskExecutor::LowPriority);
            }
        }));
    }
    gate.release();
    // Normal priority: it runs after the 60, and by then the low task has run.
    ASSERT_TRUE(te.submitAndWait("end", [] {}));
    ASSERT_EQ(order.size(), 61u);
    EXPECT_EQ(order[48], "n49");
    EXPECT_EQ(order[49], "low");
    EXPECT_EQ(order[50], "n50");
}

// Four threads post while the tasks they post post more: every task runs
// exactly once, and the tasks of one poster run in the order it posted them,
// also when it mixes plain posts with posts that go through the queue lock.
TEST_F(TaskExecutorTest, ConcurrentPostersKeepTheirOrder) {
    te.setMaxQueueDepth(0);  // RefuseWhenFull then refuses nothing
    constexpr int kPosters = 4;
    constexpr int kPerPoster = 20000;
    // Touched only by the worker.
    std::vector<std::vector<int>> seen(kPosters + 1);
    int followUps = 0;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int k = 0; k < kPerPoster; ++k) {
                // The last poster uses the low-priority queue; the second
                // alternates between plain and flagged posts.
                unsigned flags = 0;
                if (p == kPosters - 1) {
                    flags = TaskExecutor::LowPriority;
                } else if (p == 1 && k % 2 == 1) {
                    flags = TaskExecutor::RefuseWhenFull;
                }
                ASSERT_TRUE(te.submit(
                    "posted",
                    [&, p, k] {
                        seen[p].push_back(k);
                        if (k % 16 == 0) {
                            // Posted by the worker itself, in the order it runs these.
                            const int n = followUps++;
                            te.submit("followUp", [&, n] { seen[kPosters].push_back(n); });
                        }
                    },
                    flags));
            }
        });
    }
    for (auto& t : posters) {
        t.join();
    }
    // Follow-ups may still be posting follow-ups' predecessors: drain until
    // everything is in, then check.
    const int expectedFollowUps = kPosters * ((kPerPoster + 15) / 16);
    ASSERT_TRUE(TimingForTests::waitUntil(
        [&] {
            bool complete = false;
            te.submitAndWait("check", [&] { complete = static_cast<int>(seen[kPosters].size()) == expectedFollowUps; });
            return complete;
        },
        120000));
    for (int p = 0; p <= kPosters; ++p) {
        const int expected = (p < kPosters) ? kPerPoster : expectedFollowUps;
        ASSERT_EQ(static_cast<int>(seen[p].size()), expected) << "poster " << p;
        for (int k = 0; k < expected; ++k) {
            ASSERT_EQ(seen[p][k], k) << "poster " << p;
        }
    }
}

// A post that races start() must still wake the new worker: threads keep
// posting while the executor is restarted over and over, and after every
// restart a task posted then runs.
TEST_F(TaskExecutorTest, PostsRacingRestartsAreNotLost) {
    std::atomic<bool> stopPosting{false};
    std::atomic<uint64_t> ran{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < 3; ++p) {
        posters.emplace_back([&] {
            for (uint64_t k = 0; !stopPosting.load(); ++k) {
                // Posters outrun the worker: keep the backlog short, so each
                // restart has little to discard.
                while (k % 64 == 0 && !stopPosting.load() && te.getNormalQueueSize() > 1000) {
                    std::this_thread::yield();
                }
                te.submit("racer", [&] { ran++; });
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        te.restart();
        auto ranHere = std::make_shared<std::atomic<bool>>(false);
        // At the head, so that it does not wait behind the racers' backlog.
        ASSERT_TRUE(te.submit(
            "afterRestart", [ranHere] { *ranHere = true; }, TaskExecutor::AtHead));
        // Generous: a lost wake-up never comes, however long one waits.
        ASSERT_TRUE(TimingForTests::waitUntil([&] { return ranHere->load(); }, 60000)) << "round " << round;
    }
    stopPosting = true;
    for (auto& t : posters) {
        t.join();
    }
    EXPECT_GT(ran.load(), 0u);
}

// A worker that runs out of work watches for posts a little while before it
// sleeps. Posts timed all around the end of that watch must each be run: a
// post that slips in after the watch and before the sleep finds no sleeper to
// wake, so the worker must look at the queues again before it sleeps.
TEST_F(TaskExecutorTest, PostsAsTheWorkerGoesIdleAreNotLost) {
    std::atomic<uint64_t> ran{0};
    // Gaps from half the watch to one and a half times it, in fine steps.
    const int64_t sweep = TaskExecutor::kIdleWatchNanos;
    for (uint64_t k = 1; k <= 20000; ++k) {
        ASSERT_TRUE(te.submit("idleRacer", [&] { ran.fetch_add(1); }));
        // Generous: a lost post never runs, however long one waits.
        const int64_t deadline = Utils::steadyNowNs() + 60'000'000'000LL;
        while (ran.load() < k) {
            ASSERT_LT(Utils::steadyNowNs(), deadline) << "post " << k << " never ran";
            std::this_thread::yield();
        }
        const int64_t gapEnd = Utils::steadyNowNs() + sweep / 2 + static_cast<int64_t>(k * 13) % sweep;
        while (Utils::steadyNowNs() < gapEnd) {
        }
    }
}

TEST_F(TaskExecutorTest, DisabledExecutorDropsPostsAndReportsSuccess) {
    drain(te);
    const uint64_t opsBefore = te.getStatistics().ops;
    te.setEnabled(false);
    std::atomic<int> ran{0};
    EXPECT_TRUE(te.submit("dropped", [&] { ran++; }));
    EXPECT_TRUE(te.submitAndWait("droppedWait", [&] { ran++; }));  // returns at once
    EXPECT_TRUE(te.submitDelayed("droppedDelayed", 1, [&] { ran++; }));
    std::this_thread::sleep_for(100ms);
    te.setEnabled(true);
    drain(te);
    EXPECT_EQ(ran.load(), 0);
    const auto stats = te.getStatistics();
    EXPECT_EQ(stats.ops, opsBefore + 2);  // only the two drain tasks (task and marker)
    EXPECT_EQ(stats.normalPriorityQueueFailures + stats.lowPriorityQueueFailures, 0u);
}

TEST_F(TaskExecutorTest, CancelTasksForOwnerWakesSubmitAndWaitCaller) {
    int owner = 0;
    int other = 0;
    std::atomic<bool> ownedRan{false};
    std::atomic<bool> otherRan{false};
    Gate gate;
    gate.block(te);
    te.submit(
        "otherOwner", [&] { otherRan = true; }, 0, &other);
    std::atomic<bool> returned{false};
    bool result = false;
    std::thread caller([&] {
        result = te.submitAndWait(
            "owned", [&] { ownedRan = true; }, 0, &owner);
        returned = true;
    });
    while (te.getNormalQueueSize() < 3) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(returned.load());
    te.cancelTasksForOwner(&owner);
    caller.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(te.getNormalQueueSize(), 1u);  // the other owner's task stays
    gate.release();
    drain(te);
    EXPECT_FALSE(ownedRan.load());
    EXPECT_TRUE(otherRan.load());
}

TEST_F(TaskExecutorTest, StopRefusesUntilRestartedAndWakesWaiters) {
    Gate gate;
    gate.block(te);
    std::atomic<bool> queuedRan{false};
    te.submit("queued", [&] { queuedRan = true; });
    bool waitResult = false;
    std::thread caller([&] { waitResult = te.submitAndWait("waiter", [] {}); });
    while (te.getNormalQueueSize() < 3) {
        std::this_thread::sleep_for(1ms);
    }
    std::thread stopper([&] { te.stop(); });
    // Only once stop() has marked the executor stopped may the running task
    // finish; a fixed sleep here lost the race on a loaded machine.
    while (te.isRunning()) {
        std::this_thread::sleep_for(1ms);
    }
    gate.release();  // the running task finishes; queued ones are discarded
    stopper.join();
    caller.join();
    EXPECT_TRUE(waitResult);
    EXPECT_FALSE(queuedRan.load());

    EXPECT_FALSE(te.isRunning());
    EXPECT_FALSE(te.submit("late", [] {}));
    EXPECT_FALSE(te.submit(
        "lateLow", [] {}, TaskExecutor::LowPriority));
    EXPECT_FALSE(te.submitAndWait("lateWait", [] {}));
    EXPECT_FALSE(te.submitDelayed("lateDelayed", 1, [] {}));
    auto stats = te.getStatistics();
    EXPECT_EQ(stats.normalPriorityQueueFailures, 2u);
    EXPECT_EQ(stats.lowPriorityQueueFailures, 1u);

    te.start();
    stats = te.getStatistics();
    EXPECT_EQ(stats.ops, 0u);
    EXPECT_EQ(stats.normalPriorityQueueFailures, 0u);
    EXPECT_TRUE(te.submitAndWait("again", [] {}));
}

TEST_F(TaskExecutorTest, DelayedTaskRunsOnWorkerAfterDelayAndStopDiscardsPending) {
    TessalSemaphore ran;
    TaskExecutor* ranOn = nullptr;
    const int64_t postedAt = Utils::steadyNowMs();
    int64_t ranAt = 0;
    ASSERT_TRUE(te.submitDelayed("delayed", 100, [&] {
        ranOn = TaskExecutor::current();
        ranAt = Utils::steadyNowMs();
        ran.notify();
    }));
    ran.waitFor(10000);
    EXPECT_EQ(ranOn, &te);
    EXPECT_GE(ranAt - postedAt, 100);

    std::atomic<bool> lateRan{false};
    ASSERT_TRUE(te.submitDelayed("pending", 60000, [&] { lateRan = true; }));
    const int64_t stopAt = Utils::steadyNowMs();
    te.stop();
    // A generous deadline, far below the minute of the pending task.
    EXPECT_LT(Utils::steadyNowMs() - stopAt, 30000);
    EXPECT_FALSE(lateRan.load());
}

TEST_F(TaskExecutorTest, SlowTaskIsReported) {
    te.setSlowExecutionThresholdMs(100);
    ASSERT_TRUE(te.submitAndWait("quickTask", [] {}));
    ASSERT_TRUE(te.submitAndWait("slowTask", [] { std::this_thread::sleep_for(150ms); }));
    const auto lines = log.matching("exceeded slow execution threshold");
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[0], m,
                                  std::regex(R"(W/TE: execution of 'slowTask' for (\d+)ms exceeded slow execution )"
                                             R"(threshold of 100ms by (\d+)ms$)")))
        << lines[0];
    const long ms = std::stol(m[1]);
    EXPECT_GE(ms, 150);
    EXPECT_EQ(std::stol(m[2]), ms - 100);
}

TEST_F(TaskExecutorTest, StatisticsFollowTheWork) {
    for (int k = 0; k < 10; ++k) {
        te.submit("sleepy", [] { std::this_thread::sleep_for(2ms); });
    }
    drain(te);
    const auto s = te.getStatistics();
    EXPECT_EQ(s.ops, 12u);
    EXPECT_GE(s.maxExecNanos, 2000000u);
    EXPECT_LE(s.minExecNanos, s.avgExecNanos);
    EXPECT_LE(s.avgExecNanos, s.maxExecNanos);
    // A worker that found work each time it looked never had to wait, so a
    // wake-up is counted only once a post reaches a waiting worker: post
    // again, after the poll's pause (far longer than the worker's idle
    // watch), until one does.
    uint64_t wakeUps = s.wakeUps;
    bool nudgeRefused = false;
    TimingForTests::waitUntil(
        [&] {
            if (wakeUps == 0) {
                nudgeRefused = nudgeRefused || !te.submitAndWait("nudge", [] {});
                wakeUps = te.getStatistics().wakeUps;
            }
            return wakeUps != 0 || nudgeRefused;
        },
        60000);
    ASSERT_FALSE(nudgeRefused);
    EXPECT_GE(wakeUps, 1u);
    // The waiter wakes while the marker is still the running task.
    TimingForTests::waitUntil([&] { return te.isIdle(); }, 60000);
    EXPECT_TRUE(te.isIdle());
    EXPECT_EQ(te.getActiveTaskName(), "");
}

TEST_F(TaskExecutorTest, TasksMayPostToTheirOwnExecutor) {
    TessalSemaphore done;
    te.submit("outer", [&] { te.submit("inner", [&] { done.notify(); }); });
    done.waitFor(10000);
    EXPECT_EQ(te.getStatistics().ops, 2u);
}

// ---------------------------------------------------------------------------
// Tasks run on the poster's thread

// Where and in what order tasks ran: (name, thread), from any thread.
class RunLog {
public:
    TaskExecutor::Task note(const std::string& name) {
        return [this, name] { add(name); };
    }
    void add(const std::string& name) {
        std::lock_guard<std::mutex> guard(_lock);
        _entries.emplace_back(name, std::this_thread::get_id());
    }
    std::vector<std::pair<std::string, std::thread::id>> entries() {
        std::lock_guard<std::mutex> guard(_lock);
        return _entries;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& entry : entries()) {
            out.push_back(entry.first);
        }
        return out;
    }
    std::thread::id threadOf(const std::string& name) {
        for (const auto& entry : entries()) {
            if (entry.first == name) {
                return entry.second;
            }
        }
        return {};
    }

private:
    std::mutex _lock;
    std::vector<std::pair<std::string, std::thread::id>> _entries;
};

std::thread::id workerThreadOf(TaskExecutor& te) {
    std::thread::id id;
    EXPECT_TRUE(te.submitAndWait("whoIsWorker", [&] { id = std::this_thread::get_id(); }));
    return id;
}

// A submitAndWait caller may wake before the worker has put its batch away.
bool becomesIdle(TaskExecutor& te) {
    return TimingForTests::waitUntil([&] { return te.isIdle(); }, 60000);
}

// An idle executor lets the poster run the task, as its own; a busy one, a
// worker of another executor, a disabled or a stopped one get a plain post.
TEST_F(TaskExecutorTest, RunHereOnlyWhenIdleAndOffOtherWorkers) {
    const std::thread::id worker = workerThreadOf(te);
    const std::thread::id self = std::this_thread::get_id();
    RunLog log;
    const uint64_t opsBefore = te.getStatistics().ops;

    TaskExecutor* seenCurrent = nullptr;
    ASSERT_TRUE(becomesIdle(te));
    ASSERT_TRUE(te.submitOrRunHere("idle", [&] {
        seenCurrent = TaskExecutor::current();
        log.add("idle");
    }));
    EXPECT_EQ(log.names(), std::vector<std::string>{"idle"});  // ran before the call returned
    EXPECT_EQ(log.threadOf("idle"), self);
    EXPECT_EQ(seenCurrent, &te);
    EXPECT_EQ(TaskExecutor::current(), nullptr);
    EXPECT_EQ(te.getStatistics().ops, opsBefore + 1);

    // Behind what is running and queued, on the worker.
    Gate gate;
    gate.block(te);
    te.submit("queued", log.note("queued"));
    ASSERT_TRUE(te.submitOrRunHere("busy", log.note("busy")));
    gate.release();
    drain(te);
    EXPECT_EQ(log.names(), (std::vector<std::string>{"idle", "queued", "busy"}));
    EXPECT_EQ(log.threadOf("busy"), worker);

    TaskExecutor other;
    other.setName("teOther");
    other.start();
    ASSERT_TRUE(other.submitAndWait("fromWorker", [&] { te.submitOrRunHere("fromWorker", log.note("fromWorker")); }));
    drain(te);
    EXPECT_EQ(log.threadOf("fromWorker"), worker);
    other.stop();

    te.setEnabled(false);
    EXPECT_TRUE(te.submitOrRunHere("disabled", log.note("disabled")));
    te.setEnabled(true);
    te.stop();
    EXPECT_FALSE(te.submitOrRunHere("stopped", log.note("stopped")));
    EXPECT_EQ(log.names().size(), 4u);
}

// What the task posts runs after it on the same thread while it comes first
// and no low-priority task waits; from a post of another thread on (or once
// a low-priority one waits), the worker takes over, and everything keeps its
// posting order. The poster runs at most kBatchLimit tasks in all.
TEST_F(TaskExecutorTest, RunHereTakesItsOwnFollowUpsInOrder) {
    const std::thread::id worker = workerThreadOf(te);
    const std::thread::id self = std::this_thread::get_id();
    struct Case {
        const char* what;
        int followUps;       // posted by the task
        int foreignAfter;    // another thread posts after this many (-1: never)
        int lowAfter;        // a low-priority post after this many (-1: never)
        size_t expectedHere;  // tasks run on the poster's thread, the first included
    };
    const int many = static_cast<int>(TaskExecutor::kBatchLimit) + 10;
    for (const Case& c : std::vector<Case>{{"own only", 5, -1, -1, 6},
                                           {"foreign post between", 5, 2, -1, 3},
                                           {"low-priority post between", 5, -1, 3, 1},
                                           {"more than a batch", many, -1, -1, TaskExecutor::kBatchLimit}}) {
        SCOPED_TRACE(c.what);
        RunLog log;
        std::vector<std::string> expected{"first"};
        ASSERT_TRUE(becomesIdle(te));
        ASSERT_TRUE(te.submitOrRunHere("first", [&] {
            log.add("first");
            for (int k = 0; k < c.followUps; ++k) {
                if (k == c.foreignAfter) {
                    std::thread([&] { te.submit("foreign", log.note("foreign")); }).join();
                }
                if (k == c.lowAfter) {
                    te.submit("low", log.note("low"), TaskExecutor::LowPriority);
                }
                te.submit("followUp", log.note("f" + std::to_string(k)));
            }
        }));
        for (int k = 0; k < c.followUps; ++k) {
            if (k == c.foreignAfter) {
                expected.push_back("foreign");
            }
            expected.push_back("f" + std::to_string(k));
        }
        if (c.lowAfter >= 0) {
            expected.push_back("low");  // normal ones first while the countdown lasts
        }
        drain(te);
        const auto entries = log.entries();
        EXPECT_EQ(log.names(), expected);
        size_t here = 0;
        while (here < entries.size() && entries[here].second == self) {
            ++here;
        }
        EXPECT_EQ(here, c.expectedHere);
        for (size_t k = here; k < entries.size(); ++k) {
            EXPECT_EQ(entries[k].second, worker) << entries[k].first;
        }
    }
}

// While a poster runs a task here, the worker starts nothing, and stop()
// returns only once that task has ended.
TEST_F(TaskExecutorTest, RunHereHoldsTheWorkerAndStopWaitsForIt) {
    TessalSemaphore entered, release, posted;
    std::atomic<bool> queuedRan{false};
    std::atomic<bool> hereEnded{false};
    ASSERT_TRUE(becomesIdle(te));
    std::thread poster([&] {
        te.submitOrRunHere("here", [&] {
            entered.notify();
            release.wait();
            hereEnded = true;
        });
    });
    entered.wait();
    te.submit("queued", [&] { queuedRan = true; });
    EXPECT_EQ(te.getActiveTaskName(), "here");
    EXPECT_FALSE(te.isIdle());
    // A worker that ignored the claim would run it now: give it the time.
    EXPECT_FALSE(TimingForTests::waitUntil([&] { return queuedRan.load(); }, 200));

    bool endedWhenStopped = false;
    std::thread stopper([&] {
        te.stop();
        endedWhenStopped = hereEnded.load();
    });
    EXPECT_TRUE(TimingForTests::waitUntil([&] { return !te.isRunning(); }, 30000)) << "the stop never began";
    release.notify();
    stopper.join();
    poster.join();
    EXPECT_TRUE(endedWhenStopped);
    EXPECT_FALSE(queuedRan.load());  // discarded by the stop
}

TEST_F(TaskExecutorTest, CapturedStateIsReleasedOnceTheTaskHasRun) {
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    te.submit("holder", [held] { (void)held; });
    held.reset();
    drain(te);
    EXPECT_TRUE(watch.expired());
}

TEST_F(TaskExecutorTest, ActiveTaskNameAndOperationStack) {
    TaskExecutor::setOperationTracking(true);
    Gate gate;
    std::vector<const char*> seen;
    te.submit("tracked", [&] {
        TaskExecutor::trackOperation("Group.cpp:10");
        TaskExecutor::trackOperation("Group.cpp:20");
        const auto stack = te.getOperations();
        seen.assign(stack.begin(), stack.end());
        TaskExecutor::untrackOperation();
    });
    gate.block(te);
    EXPECT_EQ(te.getActiveTaskName(), "gate");
    gate.release();
    drain(te);
    TaskExecutor::setOperationTracking(false);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_STREQ(seen[0], "Group.cpp:20");  // newest first
    EXPECT_EQ(te.getOperations().size(), 1u);
    // Off the executor's thread nothing is pushed.
    TaskExecutor::setOperationTracking(true);
    TaskExecutor::trackOperation("main.cpp:1");
    TaskExecutor::setOperationTracking(false);
    EXPECT_EQ(te.getOperations().size(), 1u);
}

std::string countLine(const std::string& name, int count) {
    return "    " + std::string(32 - name.size(), ' ') + name + ": " + std::to_string(count);
}

TEST_F(TaskExecutorTest, DumpsListCountsAndQueue) {
    te.stop();
    te.setFunctionCounting(true);
    te.start();
    Gate gate;
    gate.block(te);
    te.submit("alpha", [] {});
    te.submit("alpha", [] {});
    te.submit(
        "beta", [] {}, TaskExecutor::LowPriority);
    te.dumpQueue();
    gate.release();
    drain(te);
    te.dumpFunctionCounts();

    std::vector<std::string> texts;
    for (const auto& l : log.lines()) {
        texts.push_back(l.level == ILogger::Info && l.tag == "TE" ? l.text : l.joined());
    }
    const std::string sep(63, '-');
    const std::vector<std::string> expected = {
        sep,
        "Dumping Queue: teTest",
        sep,
        "Active Lambda: gate",
        "Normal Priority Queue",
        "    alpha",
        "    alpha",
        "Low Priority Queue",
        "    beta",
        sep,
        sep,
        "Dumping Function Counts: teTest",
        sep,
        countLine("alpha", 2),
        countLine("beta", 1),
        countLine("drain", 1),
        countLine("drain.submitAndWait", 1),
        countLine("gate", 1),
        sep,
    };
    EXPECT_EQ(texts, expected);
}

// ---------------------------------------------------------------------------
// Watchdog
// ---------------------------------------------------------------------------

TEST_F(TaskExecutorTest, WatchdogCorrectsPoorSettings) {
    struct Case {
        int32_t hang, interval;
        int32_t expectHang, expectInterval;
        size_t lines;
    };
    for (const Case& c : {Case{1000, 3000, 2000, 4000, 1}, Case{1000, 5000, 2000, 5000, 0},
                          Case{3000, 5000, 3000, 6000, 1}, Case{2000, 5000, 2000, 5000, 0}}) {
        LogCapture capture;
        TaskExecutor w;
        w.setName("wdCfg");
        ConfigurationObjects::WatchdogSettings s;
        s.hangDetectionMs = c.hang;
        s.intervalMs = c.interval;
        w.startWatchdog(&s);
        EXPECT_EQ(w.getWatchdogSettings().hangDetectionMs, c.expectHang);
        EXPECT_EQ(w.getWatchdogSettings().intervalMs, c.expectInterval);
        const auto poor = capture.matching("configured poorly");
        ASSERT_EQ(poor.size(), c.lines) << c.hang << "/" << c.interval;
        if (c.lines == 1) {
            EXPECT_NE(poor[0].find("W/TE: watchdog('wdCfg') configured poorly, changing to interval of " +
                                   std::to_string(c.expectInterval) + "ms with detection of " +
                                   std::to_string(c.expectHang) + "ms"),
                      std::string::npos)
                << poor[0];
        }
        w.stopWatchdog();
    }
}

TEST_F(TaskExecutorTest, StopWatchdogReturnsPromptlyAndNamesThread) {
    TaskExecutor w;
    w.setName("engineMainQ");
    w.start();
    // An hour between probes: stopping must cut the wait short.
    ConfigurationObjects::WatchdogSettings settings;
    settings.intervalMs = 3600000;
    w.startWatchdog(&settings);
    ASSERT_TRUE(TimingForTests::waitUntil([&] { return !log.matching("starting watchdog").empty(); }, 60000));
    auto stopped = std::async(std::launch::async, [&w] { w.stopWatchdog(); });
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(log.matching("starting watchdog('engineMainQ')").size(), 1u);
    EXPECT_EQ(log.matching("watchdog('engineMainQ') stopped").size(), 1u);
    for (const auto& line : log.lines()) {
        if (line.text == "starting watchdog('engineMainQ')") {
            EXPECT_EQ(line.thread, "engineMainQ-WD");
            EXPECT_EQ(line.joined(), "D/TE: starting watchdog('engineMainQ')");
        }
    }
}

ConfigurationObjects::WatchdogSettings fastWatchdog(bool abortOnHang) {
    ConfigurationObjects::WatchdogSettings s;
    s.hangDetectionMs = 2000;  // the shortest allowed: probes at 4 s
    s.intervalMs = 4000;
    s.abortOnHang = abortOnHang;
    return s;
}

// Whether the log holds a line with the text, waiting for it up to a minute.
bool waitForLine(LogCapture& log, const std::string& text) {
    return TimingForTests::waitUntil([&] { return !log.matching(text).empty(); }, 60000);
}

TEST_F(TaskExecutorTest, WatchdogReportsHangAndCarriesOnWithoutAbort) {
    TaskExecutor w;
    w.setName("wdHang");
    w.start();
    const auto settings = fastWatchdog(false);
    w.startWatchdog(&settings);
    // Stuck from before the first probe until the hang has been reported.
    w.submit("stuckTask", [this] { waitForLine(log, "detected hang"); });
    ASSERT_TRUE(waitForLine(log, "detected hang"));
    ASSERT_TRUE(w.submitAndWait("after", [] {}));
    w.stop();

    const auto hang = log.matching("detected hang");
    ASSERT_EQ(hang.size(), 1u);
    EXPECT_NE(hang[0].find("F/TE: watchdog('wdHang') detected hang - depth=1, ops=1, activeOpName='stuckTask'!"),
              std::string::npos)
        << hang[0];
    EXPECT_EQ(log.matching("F/TE:     No operations on the stack").size(), 1u);
    EXPECT_EQ(log.matching("F/TE: " + std::string(63, '-')).size(), 1u);
}

TEST_F(TaskExecutorTest, WatchdogSkipsCyclesWhoseProbeWasNotPosted) {
    // abortOnHang is on: a false hang would end the test program.
    TaskExecutor disabled;
    disabled.setName("wdDisabled");
    disabled.start();
    disabled.setEnabled(false);
    TaskExecutor stopped;
    stopped.setName("wdStopped");
    const auto settings = fastWatchdog(true);
    disabled.startWatchdog(&settings);
    stopped.startWatchdog(&settings);
    // Each refused probe is counted; two of them are two cycles over, either
    // of which would have ended in a hang report by now.
    ASSERT_TRUE(
        TimingForTests::waitUntil([&] { return stopped.getStatistics().normalPriorityQueueFailures >= 2; }, 60000));
    disabled.stopWatchdog();
    stopped.stopWatchdog();
    EXPECT_TRUE(log.matching("detected hang").empty());
}

TEST_F(TaskExecutorTest, DisabledWatchdogSaysSoEachInterval) {
    TaskExecutor w;
    w.setName("wdOff");
    w.start();
    const auto settings = fastWatchdog(true);
    w.startWatchdog(&settings);
    w.setWatchdogEnabled(false);
    TessalSemaphore release;
    w.submit("stuckTask", [&release] { release.waitFor(60000); });
    ASSERT_TRUE(waitForLine(log, "W/TE: watchdog('wdOff') is currently disabled"));
    w.stopWatchdog();
    release.notify();
    EXPECT_TRUE(log.matching("detected hang").empty());
    w.stop();
}

TEST(TaskExecutorDeathTest, WatchdogAbortsOnHang) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            LogCapture logger(LogCapture::EchoToStderr);
            TaskExecutor w;
            w.setName("wdAbort");
            w.start();
            const auto settings = fastWatchdog(true);
            w.startWatchdog(&settings);
            TessalSemaphore never;
            w.submit("stuckTask", [&never] { never.wait(); });
            for (;;) {
                std::this_thread::sleep_for(1s);  // until the watchdog aborts
            }
        },
        "watchdog\\('wdAbort'\\) detected hang - depth=1, ops=1, activeOpName='stuckTask'!");
}

}  // namespace
