/*
 * Tests SignalListener against real named semaphores. Child processes post to show delivery across
 * processes, and Counter collects the callbacks under a mutex so a test can wait for a given
 * number of them. The tests check one callback per post, delivery of a count left pending before
 * start, listening that continues after a wait is interrupted by a signal, and that the name is
 * removed at stop, at restart and when a start fails.
 */
#include "common/sys/SignalListener.h"

#include "common/base/Logging.h"
#include "common/testing/LogCaptureForTests.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace {

// The pid and a running counter keep names apart between concurrent test processes and between
// tests; the leading '/' is the form named semaphores take.
std::string uniqueName() {
    static int n = 0;
    return "/tessal-test-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// Counts callbacks and lets the test wait for a number of them.
struct Counter {
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
    void* lastUserData = nullptr;
    // Records which thread ran the callback, so a test can send a signal to the listening thread.
    pthread_t thread{};

    Sys::SignalListener::Callback callback() {
        return [this](void* userData) {
            std::lock_guard<std::mutex> guard(lock);
            ++calls;
            lastUserData = userData;
            thread = pthread_self();
            changed.notify_all();
        };
    }
    bool waitFor(int count) {
        std::unique_lock<std::mutex> guard(lock);
        // Waits at most 5 s and returns false if the count has not been reached by then.
        return changed.wait_for(guard, std::chrono::seconds(5), [&] { return calls >= count; });
    }
    int get() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
};

// Posts the named semaphore from another process.
void postFromChild(const std::string& name, int times) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Flag 0 opens the semaphore only if it already exists; a missing one gives exit status 1,
        // which the assertions below catch.
        sem_t* s = sem_open(name.c_str(), 0);
        if (s == SEM_FAILED) {
            _exit(1);
        }
        for (int i = 0; i < times; ++i) {
            sem_post(s);
        }
        sem_close(s);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
}

bool semaphoreExists(const std::string& name) {
    // Without O_CREAT this succeeds only while the name exists, which is how the tests see the
    // unlink done at stop.
    sem_t* s = sem_open(name.c_str(), 0);
    if (s == SEM_FAILED) {
        return false;
    }
    sem_close(s);
    return true;
}

TEST(SignalListener, EveryPostGivesOneCallback) {
    TestSupport::LogCapture logger;
    std::string name = uniqueName();
    Counter counter;
    int userData = 0;
    Sys::SignalListener listener;
    ASSERT_TRUE(listener.start(name, counter.callback(), &userData));

    postFromChild(name, 3);
    ASSERT_TRUE(counter.waitFor(3));
    // The pause gives any extra callback time to show up before the count is checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(3, counter.get());
    EXPECT_EQ(&userData, counter.lastUserData);

    listener.stop();
    // The logger is detached before counting, so no further lines arrive during the check.
    Logging::setLogger(nullptr);
    EXPECT_EQ(3u, logger.countContaining(ILogger::Debug, "semaphore '" + name + "' signalled"));
    EXPECT_FALSE(semaphoreExists(name));
    EXPECT_EQ(3, counter.get());
}

TEST(SignalListener, PendingCountIsDeliveredAtStart) {
    std::string name = uniqueName();
    // Two posts before start leave a count of 2, which start opens as it is.
    sem_t* s = sem_open(name.c_str(), O_CREAT, 0660, 0);
    ASSERT_NE(SEM_FAILED, s);
    sem_post(s);
    sem_post(s);
    sem_close(s);

    Counter counter;
    Sys::SignalListener listener;
    ASSERT_TRUE(listener.start(name, counter.callback(), nullptr));
    ASSERT_TRUE(counter.waitFor(2));
    listener.stop();
    EXPECT_EQ(2, counter.get());
    EXPECT_FALSE(semaphoreExists(name));

    Sys::SignalListener never;
    // stop on a listener that never started does nothing.
    never.stop();
}

void onSignal(int) {}

TEST(SignalListener, KeepsListeningAfterAnInterruptedWait) {
    // The handler only interrupts the wait; the earlier action is kept so it can be restored at
    // the end.
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = onSignal;  // no SA_RESTART: sem_wait fails with EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR2, &action, &previous));

    std::string name = uniqueName();
    Counter counter;
    Sys::SignalListener listener;
    ASSERT_TRUE(listener.start(name, counter.callback(), nullptr));
    postFromChild(name, 1);
    ASSERT_TRUE(counter.waitFor(1));
    pthread_t listening;
    {
        std::lock_guard<std::mutex> guard(counter.lock);
        listening = counter.thread;
    }
    // The pause lets the thread return from the callback into its wait, so the signal interrupts
    // the wait itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // back in sem_wait
    ASSERT_EQ(0, pthread_kill(listening, SIGUSR2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A callback for this post shows that the loop went on after the interrupted wait.
    postFromChild(name, 1);
    EXPECT_TRUE(counter.waitFor(2));
    listener.stop();
    sigaction(SIGUSR2, &previous, nullptr);
}

TEST(SignalListener, RestartReplacesThePreviousSemaphore) {
    TestSupport::LogCapture logger;
    std::string first = uniqueName();
    std::string second = uniqueName();
    Counter counter;
    Sys::SignalListener listener;
    ASSERT_TRUE(listener.start(first, counter.callback(), nullptr));
    // The second start stops the first listener, which unlinks the first name.
    ASSERT_TRUE(listener.start(second, counter.callback(), nullptr));
    EXPECT_FALSE(semaphoreExists(first));
    EXPECT_TRUE(semaphoreExists(second));

    // A name the system refuses.
    EXPECT_FALSE(listener.start("/bad/name", counter.callback(), nullptr));
    EXPECT_FALSE(semaphoreExists(second));
    Logging::setLogger(nullptr);
    EXPECT_EQ(1u, logger.countContaining(ILogger::Error, "sem_open failed with errno="));
    EXPECT_EQ("Sys", logger.lines().back().tag);
    listener.stop();
}

}  // namespace
