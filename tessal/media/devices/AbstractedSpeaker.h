#pragma once

#include <cstdint>
#include <vector>

#include "common/exec/IHighResTimerNotification.h"
#include "tessal/media/audio/AudioOutput.h"
#include "tessal/media/audio/IAudioSource.h"

// The speaker the engine files for every output that is not an application
// device: it wraps the real device (an ALSA speaker or the null speaker),
// runs the mixing poll of its own sources on the engine's 100 ms core timer
// and queues each tick's mix into the wrapped device's pending queue, which
// that device plays from. It registers itself as the wrapped device's only
// source, so its start starts that device; a wrapped device that has failed
// is restarted from the tick at most about every 500 ms, and while it is
// faulted the ticks' audio is dropped (the sources are still polled).
//
// Per tick: internalRate x internalChannels / 10 samples of the engine format.
// The staging buffer is sized from the format at each start.
//
// As a source of the wrapped device it writes no mix parameters and delivers
// nothing. It takes no timer reference of its own: the engine's map holds it.
//
// Threads: everything, the ticks included, runs on "engineMainQ"; the queue
// into the wrapped device takes that device's pending lock.
class AbstractedSpeaker : public AudioOutput, public IHighResTimerNotification, public IAudioSource {
public:
    static constexpr uint64_t kTickIntervalNs = 100000000;
    static constexpr int64_t kRestartAfterFaultMs = 500;

    AbstractedSpeaker() = default;
    // Stops (which also stops the wrapped device), then lets the wrapped
    // device go.
    ~AbstractedSpeaker() override;

    // Wraps inner: takes a reference on it for this wrapper and marks it as fed
    // by a wrapper. Set once, right after construction.
    void setInner(AudioOutput* inner);
    AudioOutput* getInner() const { return _inner; }

    void onAudioPolled(size_t, void*, void*) override {}
    // Registers as the wrapped device's source (starting it), tries a failed
    // first start of it once more, then registers with the 100 ms timer.
    // True: a failing wrapped device shows only as its fault time.
    bool startDevice() override;
    // Leaves the wrapped device and stops it (running or not), then
    // unregisters from the timer when running.
    void stopDevice() override;

    void onHighResTimerPreTick(uint64_t, uint64_t, uint64_t) override {}
    void onHighResTimerTick(uint64_t intervalNs, uint64_t counter) override;
    void onHighResTimerPostTick(uint64_t, uint64_t, uint64_t) override {}
    void addHighResTimerRef() override {}
    void releaseHighResTimerRef() override {}

    bool getSourceMixParameters(bool&, int32_t&, int32_t&, int32_t&) override { return false; }
    size_t pollSourceAudio(int16_t*, size_t, bool) override { return 0; }

    bool isRunning() const { return _running; }
    size_t getSamplesPerTick() const { return _samplesPerTick; }

private:
    bool _running = false;
    AudioOutput* _inner = nullptr;  // one reference held
    std::vector<int16_t> _stagingBuffer;
    size_t _samplesPerTick = 0;
};
