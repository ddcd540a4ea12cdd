// Throughput of one TaskExecutor against a bare mutex + deque + condition
// variable worker measured in the same run: tasks posted from one and from
// four threads, and submit-and-wait round trips.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "common/exec/TaskExecutor.h"

namespace {

// Tasks per iteration in the Post cases; the closing wait task is not counted as an item.
constexpr int kBatch = 1000;

// The simplest serial queue that does the same job: the baseline.
class BareQueue {
public:
    // Members are initialised in declaration order with _worker last, so the lock, condition,
    // queue and _stop exist before run() starts using them.
    BareQueue() : _worker([this] { run(); }) {}
    ~BareQueue() {
        {
            std::lock_guard<std::mutex> guard(_lock);
            // Setting _stop under the lock means the worker's wait predicate cannot miss it; run()
            // still empties the queue before returning.
            _stop = true;
        }
        _cond.notify_one();
        _worker.join();
    }
    void post(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> guard(_lock);
            _queue.push_back(std::move(fn));
        }
        _cond.notify_one();
    }
    // The posted lambda captures these locals by reference, which holds only because this call
    // does not return until done is set.
    void postAndWait(std::function<void()> fn) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        post([&] {
            fn();
            std::lock_guard<std::mutex> guard(m);
            done = true;
            cv.notify_one();
        });
        std::unique_lock<std::mutex> guard(m);
        cv.wait(guard, [&] { return done; });
    }

private:
    // The lock is held while waiting and popping, then released while the task runs, so posters
    // are not blocked during execution.
    void run() {
        std::unique_lock<std::mutex> guard(_lock);
        for (;;) {
            _cond.wait(guard, [this] { return _stop || !_queue.empty(); });
            // Reached empty only when _stop is set, so every task queued before destruction still
            // runs.
            if (_queue.empty()) {
                return;
            }
            std::function<void()> fn = std::move(_queue.front());
            _queue.pop_front();
            guard.unlock();
            fn();
            guard.lock();
        }
    }

    std::mutex _lock;
    std::condition_variable _cond;
    std::deque<std::function<void()>> _queue;
    bool _stop = false;
    std::thread _worker;
};

// A relaxed atomic add gives each task a side effect the compiler must keep.
std::atomic<uint64_t> g_sink{0};

TaskExecutor* g_executor = nullptr;
BareQueue* g_bare = nullptr;

void setUpExecutor(const benchmark::State& state) {
    // Only thread 0 creates the executor, so every poster thread of a case shares one.
    if (state.thread_index() == 0) {
        g_executor = new TaskExecutor();
        g_executor->setName("benchQ");
        g_executor->start();
    }
}
void tearDownExecutor(const benchmark::State& state) {
    if (state.thread_index() == 0) {
        delete g_executor;
        g_executor = nullptr;
    }
}
void setUpBare(const benchmark::State& state) {
    if (state.thread_index() == 0) {
        g_bare = new BareQueue();
    }
}
void tearDownBare(const benchmark::State& state) {
    if (state.thread_index() == 0) {
        delete g_bare;
        g_bare = nullptr;
    }
}

// Each iteration posts a batch and waits for the poster's last task, so the
// figure is tasks run per second, not merely tasks queued.
void BM_Executor_Post(benchmark::State& state) {
    for (auto _ : state) {
        for (int k = 0; k < kBatch; ++k) {
            g_executor->submit("benchTask", [] { g_sink.fetch_add(1, std::memory_order_relaxed); });
        }
        g_executor->submitAndWait("benchEnd", [] {});
    }
    // With 20 iterations this reports 20000 tasks; for four threads the library adds up the items
    // of each thread.
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Bare_Post(benchmark::State& state) {
    for (auto _ : state) {
        for (int k = 0; k < kBatch; ++k) {
            g_bare->post([] { g_sink.fetch_add(1, std::memory_order_relaxed); });
        }
        // The worker runs tasks one at a time in FIFO order, so once this returns, every task this
        // poster queued before it has run.
        g_bare->postAndWait([] {});
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Executor_SubmitAndWait(benchmark::State& state) {
    for (auto _ : state) {
        g_executor->submitAndWait("benchRoundTrip", [] { g_sink.fetch_add(1, std::memory_order_relaxed); });
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Bare_PostAndWait(benchmark::State& state) {
    for (auto _ : state) {
        g_bare->postAndWait([] { g_sink.fetch_add(1, std::memory_order_relaxed); });
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Real time is used because the tasks run on the worker thread, where the posting thread's CPU
// time would not count them.
BENCHMARK(BM_Bare_Post)->Setup(setUpBare)->Teardown(tearDownBare)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_Executor_Post)->Setup(setUpExecutor)->Teardown(tearDownExecutor)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_Bare_PostAndWait)->Setup(setUpBare)->Teardown(tearDownBare)->UseRealTime();
BENCHMARK(BM_Executor_SubmitAndWait)->Setup(setUpExecutor)->Teardown(tearDownExecutor)->UseRealTime();
