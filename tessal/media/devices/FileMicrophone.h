#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/exec/IHighResTimerNotification.h"
#include "tessal/media/audio/AudioInput.h"
#include "tessal/media/devices/CachedAudioResource.h"

// A microphone that plays an audio file into the capture pipeline, so that a
// group can transmit the file like live audio. Its thread ("fileMicrophone")
// loads the file (RIFF/WAVE, else raw 16-bit PCM of the engine format),
// converts it once to the engine format, then registers with the engine's
// 10 ms core timer; every ticksPerDelivery ticks the tick hands the next
// block of streamingIntervalMs to notifyTargets. A last partial block is
// never delivered. At the end of the file it rewinds (forever, or while
// repeats are left) or stops delivering and reports end of file.
//
// Events to the listener (IAudioEntityNotification): 1 start failed (the
// input, loading or converting), 2 streaming started, 3 stopped, 4 end of
// file. They reach the listener on "engineMainQ": the loading thread posts
// its own.
//
// Threads: start and stop run on "engineMainQ" (the caller holds a
// reference); the ticks run there too. The loading thread writes the
// delivery state before it registers with the timer and touches nothing
// after, so the ticks read it without a lock. The stop joins the thread, so
// the thread needs no reference; while registered, the timer holds one.
class FileMicrophone : public AudioInput, public IHighResTimerNotification {
public:
    static constexpr uint64_t kTickIntervalNs = 10000000;

    FileMicrophone() = default;
    // Stops when a thread or a timer registration is still there.
    ~FileMicrophone() override;

    // Takes the path from a "file://" address (the prefix compared without
    // regard to case), or a plain path as it is.
    void setFileName(const char* address);
    const std::string& getFileName() const { return _fileName; }
    // A negative count plays the file forever; otherwise the number of
    // further passes after the first.
    void setRepeatCount(int32_t repeats);
    // The engine policy's uriStreamingIntervalMs: milliseconds of audio per
    // delivery, in 10 ms ticks (below 10 nothing is ever delivered).
    void setStreamingIntervalMs(int32_t ms) { _streamingIntervalMs = ms; }

    // Starts the input and the loading thread; true when already running. A
    // run that ended at the end of the file (never stopped) is wound up
    // first: its thread joined, its timer registration left.
    bool start() override;
    // Ends the thread, leaves the timer, then reports event 3.
    void stop() override;

    void onHighResTimerPreTick(uint64_t, uint64_t, uint64_t) override {}
    void onHighResTimerTick(uint64_t intervalNs, uint64_t counter) override;
    void onHighResTimerPostTick(uint64_t, uint64_t, uint64_t) override {}
    void addHighResTimerRef() override { addRef(); }
    void releaseHighResTimerRef() override { release(); }

    bool isRunning() const { return _running.load(); }
    bool isRegistered() const { return _registered.load(); }
    int64_t getTicksPerDelivery() const { return _ticksPerDelivery; }
    int64_t getSamplesPerDelivery() const { return _samplesPerDelivery; }
    int32_t getRepeatsLeft() const { return _repeatsLeft; }
    const CachedAudioResource& getResource() const { return _resource; }

private:
    void loadAndWait();
    // Posts the event to "engineMainQ", where the listener is called.
    void postEvent(IAudioEntityNotification::NotificationEvent_t event);
    void sendEvent(IAudioEntityNotification::NotificationEvent_t event);
    // Drops the events posted by the current run that have not run yet.
    void closeEventGate();

    // Shared by the microphone and its posted events; set for one run.
    struct EventGate {
        std::mutex lock;
        FileMicrophone* microphone = nullptr;  // guarded by lock; null once the run is over
    };

    std::thread _thread;
    std::atomic<bool> _running{false};
    std::string _fileName;
    int64_t _ticksPerDelivery = 0;
    int64_t _tickCountdown = 0;
    int64_t _samplesPerDelivery = 0;
    int64_t _position = 0;
    int32_t _repeatsLeft = 0;
    bool _loopForever = false;
    CachedAudioResource _resource;
    int32_t _streamingIntervalMs = 60;
    std::shared_ptr<EventGate> _eventGate;  // set by start, touched on the owner's thread
    std::atomic<bool> _registered{false};   // set by the thread, cleared by stop after the join
};
