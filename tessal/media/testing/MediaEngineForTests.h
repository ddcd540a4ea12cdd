#pragma once

// Test double of the engine as the media devices see it (IMediaEngine), built
// from the real runtime parts: a TaskExecutor named "engineMainQ", one
// HighResolutionTimer per distinct interval whose ticks post
// "notifyHighResTimerRegistrants" to it, a BufferPool for captured audio and
// a codec payload table with the built-in map. The engine format starts at
// 8000 Hz mono, as in the bridge daemon.
//
// Two ways to tick: with runTimers the core timers run as in the engine;
// without (the default) registrations are kept but no timer thread runs, and
// a test ticks an interval itself with tick(), which runs the same task on
// "engineMainQ" and returns when it has run. The clock is the steady clock
// until a test sets it (setNowMs), from then on it moves only when told.
//
// Destroy the devices (release their references) before the double.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base/UtilsTime.h"
#include "common/exec/HighResolutionTimer.h"
#include "common/exec/IHighResTimerNotification.h"
#include "common/exec/TaskExecutor.h"
#include "common/pools/BufferPool.h"
#include "config/EnginePolicyAudio.h"
#include "tessal/media/audio/IMediaEngine.h"
#include "tessal/media/codecs/RtpPayloadManager.h"

namespace TestSupport {

class MediaEngineForTests : public IMediaEngine {
public:
    explicit MediaEngineForTests(bool runTimers = false) : _runTimers(runTimers) {
        _executor.setName("engineMainQ");
        _executor.start();
        setEngineFormat(8000, 1);
    }

    ~MediaEngineForTests() override {
        {
            std::lock_guard<std::recursive_mutex> guard(_timerLock);
            for (auto& [interval, entry] : _timers) {
                if (entry->timer) {
                    entry->timer->stop();
                }
            }
        }
        _executor.stop();
        std::lock_guard<std::recursive_mutex> guard(_timerLock);
        _timers.clear();
    }

    MediaEngineForTests(const MediaEngineForTests&) = delete;
    MediaEngineForTests& operator=(const MediaEngineForTests&) = delete;

    // ---- IMediaEngine ---------------------------------------------------------

    TaskExecutor* getMainExecutor() override { return &_executor; }

    const ConfigurationObjects::EnginePolicyAudio& getEngineAudioSettings() override { return _audio; }

    void registerForHighResTimer(IHighResTimerNotification* registrant, uint64_t intervalNs) override {
        if (!_started.load()) {
            return;
        }
        std::lock_guard<std::recursive_mutex> guard(_timerLock);
        auto& entry = _timers[intervalNs];
        if (!entry) {
            entry = std::make_unique<Entry>();
        }
        for (const auto& r : entry->registrants) {
            if (r.registrant == registrant) {
                return;
            }
        }
        registrant->addHighResTimerRef();
        entry->registrants.push_back({registrant, 0});
        _registrations++;
        if (entry->registrants.size() == 1 && _runTimers) {
            entry->timer = std::make_unique<HighResolutionTimer>();
            entry->timer->start(&MediaEngineForTests::onTimer, intervalNs, this);
        }
    }

    void unregisterFromHighResTimer(IHighResTimerNotification* registrant, uint64_t intervalNs) override {
        std::unique_ptr<Entry> gone;
        {
            std::lock_guard<std::recursive_mutex> guard(_timerLock);
            auto found = _timers.find(intervalNs);
            if (found == _timers.end()) {
                return;
            }
            auto& list = found->second->registrants;
            auto it = std::find_if(list.begin(), list.end(),
                                   [registrant](const Registrant& r) { return r.registrant == registrant; });
            if (it == list.end()) {
                return;
            }
            list.erase(it);
            if (list.empty()) {
                gone = std::move(found->second);
                _timers.erase(found);
            }
            registrant->releaseHighResTimerRef();
        }
        // The timer thread only posts, so joining it here cannot wait on
        // anything this thread holds.
        if (gone && gone->timer) {
            gone->timer->stop();
        }
    }

    ReferencedBuffer* allocateInputAudioBuffer(const int16_t* samples, size_t count) override {
        if (_refuseBuffers.load()) {
            return nullptr;
        }
        return _inputAudioPool.allocate(reinterpret_cast<const uint8_t*>(samples), count * sizeof(int16_t));
    }

    RtpPayloadManager* getRtpPayloadManager() override { return &_payloads; }

    int64_t steadyNowMs() override { return _manualClock.load() ? _nowMs.load() : Utils::steadyNowMs(); }

    // ---- Test controls ------------------------------------------------------

    TaskExecutor& executor() { return _executor; }

    // Changes the policy's internal format and the payload table's engine
    // format (which the table's encoders take). Call before devices start.
    void setEngineFormat(int32_t rate, int32_t channels) {
        _audio.internalRate = rate;
        _audio.internalChannels = channels;
        _payloads.setEngineFormat(rate, channels);
        _payloads.setRtpMap(RtpPayloadManager::defaultRtpMap());
    }
    ConfigurationObjects::EnginePolicyAudio& audioSettings() { return _audio; }

    // While not started, registrations are dropped (no reference taken).
    void setStarted(bool started) { _started = started; }

    // The clock stands at ms from now on, until set or advanced again.
    void setNowMs(int64_t ms) {
        _nowMs = ms;
        _manualClock = true;
    }
    void advanceMs(int64_t ms) { setNowMs(_nowMs.load() + ms); }

    // allocateInputAudioBuffer answers null while set.
    void setRefuseInputAudioBuffers(bool refuse) { _refuseBuffers = refuse; }
    BufferPool& inputAudioPool() { return _inputAudioPool; }

    // Runs fn on "engineMainQ" and returns when it has run.
    void runOnMain(const std::function<void()>& fn) { (void)_executor.submitAndWait("testRunOnMain", fn); }
    // Returns once everything queued before the call has run.
    void drain() {
        (void)_executor.submitAndWait("testDrain", [] {});
    }

    // One tick of the interval, as its timer would give it, run on
    // "engineMainQ"; returns when it has run.
    void tick(uint64_t intervalNs) {
        (void)_executor.submitAndWait("notifyHighResTimerRegistrants", [this, intervalNs] { notify(intervalNs); });
    }

    bool isRegistered(IHighResTimerNotification* registrant, uint64_t intervalNs) {
        std::lock_guard<std::recursive_mutex> guard(_timerLock);
        auto found = _timers.find(intervalNs);
        if (found == _timers.end()) {
            return false;
        }
        for (const auto& r : found->second->registrants) {
            if (r.registrant == registrant) {
                return true;
            }
        }
        return false;
    }
    size_t registrantCount(uint64_t intervalNs) {
        std::lock_guard<std::recursive_mutex> guard(_timerLock);
        auto found = _timers.find(intervalNs);
        return (found == _timers.end()) ? 0 : found->second->registrants.size();
    }
    // Registrations that took a reference, over the double's life.
    uint64_t registrationCount() {
        std::lock_guard<std::recursive_mutex> guard(_timerLock);
        return _registrations;
    }

private:
    struct Registrant {
        IHighResTimerNotification* registrant;
        uint64_t count;
    };
    struct Entry {
        std::vector<Registrant> registrants;
        std::unique_ptr<HighResolutionTimer> timer;
    };

    static bool onTimer(void* context, uint64_t intervalNs) {
        auto* self = static_cast<MediaEngineForTests*>(context);
        (void)self->_executor.submit("notifyHighResTimerRegistrants", [self, intervalNs] { self->notify(intervalNs); });
        return true;
    }

    // The tick task: pre-tick, tick and post-tick of every registrant, each
    // pass over the list as it stands when the pass begins. A registrant that
    // leaves during a pass is not called after it has left.
    void notify(uint64_t intervalNs) {
        std::lock_guard<std::recursive_mutex> guard(_timerLock);
        for (int pass = 0; pass < 3; pass++) {
            auto found = _timers.find(intervalNs);
            if (found == _timers.end()) {
                return;
            }
            const std::vector<Registrant> snapshot = found->second->registrants;
            for (const auto& r : snapshot) {
                Registrant* current = find(intervalNs, r.registrant);
                if (current == nullptr) {
                    continue;
                }
                const uint64_t count = current->count;
                if (pass == 0) {
                    r.registrant->onHighResTimerPreTick(intervalNs, count + 1, count);
                } else if (pass == 1) {
                    r.registrant->onHighResTimerTick(intervalNs, count);
                } else {
                    r.registrant->onHighResTimerPostTick(intervalNs, count + 1, count);
                    if (Registrant* after = find(intervalNs, r.registrant)) {
                        after->count++;
                    }
                }
            }
        }
    }

    Registrant* find(uint64_t intervalNs, IHighResTimerNotification* registrant) {
        auto found = _timers.find(intervalNs);
        if (found == _timers.end()) {
            return nullptr;
        }
        for (auto& r : found->second->registrants) {
            if (r.registrant == registrant) {
                return &r;
            }
        }
        return nullptr;
    }

    const bool _runTimers;
    TaskExecutor _executor;
    ConfigurationObjects::EnginePolicyAudio _audio;
    RtpPayloadManager _payloads;
    BufferPool _inputAudioPool;
    std::atomic<bool> _started{true};
    std::atomic<bool> _manualClock{false};
    std::atomic<int64_t> _nowMs{0};
    std::atomic<bool> _refuseBuffers{false};
    std::recursive_mutex _timerLock;
    std::map<uint64_t, std::unique_ptr<Entry>> _timers;  // guarded by _timerLock
    uint64_t _registrations = 0;                         // guarded by _timerLock
};

// Blocks "engineMainQ" until released, so tests can queue tasks behind it;
// then, still in the blocking task, runs `then`.
class MainExecutorGate {
public:
    explicit MainExecutorGate(TaskExecutor& executor, std::function<void()> then = {}) {
        auto state = _state;
        executor.submit("testGate", [state, then] {
            state->entered = true;
            while (!state->open.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (then) {
                then();
            }
        });
        // Generous: a loaded machine may be slow to reach the task.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!state->entered.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~MainExecutorGate() { open(); }
    void open() { _state->open = true; }

private:
    struct State {
        std::atomic<bool> entered{false};
        std::atomic<bool> open{false};
    };
    std::shared_ptr<State> _state = std::make_shared<State>();
};

}  // namespace TestSupport
