#pragma once

#include <cstdint>

#include "common/exec/IHighResTimerNotification.h"
#include "tessal/media/audio/AudioOutput.h"

// A speaker without sound hardware: while started it runs the mixing poll on
// the engine's 100 ms core timer and throws the result away, so that its
// sources are pulled at the audio clock. Inside an AbstractedSpeaker (as in
// the bridge daemon) its only source is the wrapper, which delivers nothing.
//
// Always 800 samples per tick (100 ms of the daemon's 8000 Hz mono format),
// whatever the engine format. While registered with the timer, the timer
// holds a reference on it.
//
// Threads: everything, the ticks included, runs on "engineMainQ".
class NullSpeaker : public AudioOutput, public IHighResTimerNotification {
public:
    static constexpr uint64_t kTickIntervalNs = 100000000;
    static constexpr size_t kSamplesPerTick = 800;

    NullSpeaker() = default;
    // Stops the device when it still runs.
    ~NullSpeaker() override;

    void onAudioPolled(size_t, void*, void*) override {}
    // Registers with the 100 ms timer; true. Nothing when running.
    bool startDevice() override;
    // Unregisters; nothing when not running.
    void stopDevice() override;

    void onHighResTimerPreTick(uint64_t, uint64_t, uint64_t) override {}
    void onHighResTimerTick(uint64_t intervalNs, uint64_t counter) override;
    void onHighResTimerPostTick(uint64_t, uint64_t, uint64_t) override {}
    void addHighResTimerRef() override { addRef(); }
    void releaseHighResTimerRef() override { release(); }

    bool isRunning() const { return _running; }

private:
    bool _running = false;
};
