#include "common/exec/TimerQueue.h"

#include <algorithm>
#include <chrono>

#include "common/base/Platform.h"
#include "common/base/UtilsTime.h"

namespace {
// Keeps due times representable when a caller asks for an absurd delay.
constexpr uint64_t kLongestDelayMs = 100ull * 365 * 24 * 3600 * 1000;
}  // namespace

TimerQueue::TimerQueue(const std::string& name) : _name(name), _thread([this] { threadBody(); }) {}

TimerQueue::~TimerQueue() {
    {
        std::lock_guard<std::mutex> guard(_lock);
        // Every pending entry becomes due at once, cancelled; equal keys keep
        // the heap valid.
        for (auto& e : _heap) {
            e.due = 0;
            e.id = 0;
        }
        _wakeCount++;
        _wake.notify_one();
    }
    // Due now, hence after all the cancelled entries (due 0).
    schedule(0, [this](bool) { _finished = true; });
    if (_thread.joinable()) {
        _thread.join();
    }
}

uint64_t TimerQueue::schedule(uint64_t delayMs, Callable callable) {
    const int64_t due = Utils::steadyNowNs() + static_cast<int64_t>(std::min(delayMs, kLongestDelayMs)) * 1000000;
    std::lock_guard<std::mutex> guard(_lock);
    const uint64_t id = ++_lastId;
    _heap.push_back(Entry{due, id, std::move(callable)});
    std::push_heap(_heap.begin(), _heap.end(), Later());
    _wakeCount++;
    _wake.notify_one();
    return id;
}

void TimerQueue::threadBody() {
    PlatformSetThreadName(_name.c_str());
    std::unique_lock<std::mutex> guard(_lock);
    while (!_finished) {
        while (!_heap.empty() && !_heap.front().callable) {
            std::pop_heap(_heap.begin(), _heap.end(), Later());
            _heap.pop_back();
        }
        if (_heap.empty()) {
            _wake.wait(guard, [this] { return _wakeCount > 0; });
        } else {
            // The deadline is on the steady clock, so stepping the wall clock
            // neither fires entries early nor holds them back.
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::nanoseconds(_heap.front().due - Utils::steadyNowNs());
            _wake.wait_until(guard, deadline, [this] { return _wakeCount > 0; });
        }
        if (_wakeCount > 0) {
            _wakeCount--;
        }

        while (!_heap.empty() && _heap.front().due <= Utils::steadyNowNs()) {
            std::pop_heap(_heap.begin(), _heap.end(), Later());
            Entry entry = std::move(_heap.back());
            _heap.pop_back();
            guard.unlock();
            if (entry.callable) {
                entry.callable(entry.id == 0);
            }
            entry.callable = nullptr;  // what it captured goes now, not under the lock
            guard.lock();
        }
    }
}
