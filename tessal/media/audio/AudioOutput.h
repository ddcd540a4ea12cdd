#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "common/base/ReferenceCountedObject.h"
#include "common/base/SmartBuffer.h"
#include "config/EnginePolicyAudio.h"
#include "tessal/media/processing/AudioEntity.h"
#include "tessal/media/audio/IAcousticEchoCanceller.h"
#include "tessal/media/audio/IAudioSource.h"
#include "tessal/media/audio/IMediaEngine.h"

// The speaker side of the audio entities and the base of every speaker. It
// keeps the registered sources (the talkers' jitter buffers), runs the mixing
// poll that pulls one block from every source and mixes them with their
// levels, hands the block to the device, and owns the device's start, stop
// and inactivity rules: the first source starts the device, and the device
// stops once it has had no source for more than 5000 ms (checkInactivity,
// run by the engine's housekeeping) or when its owner stops it.
//
// Because sources are pulled only when their speaker polls, the speaker is the
// clock of the receive path.
//
// Threads: everything runs on "engineMainQ" (the source list, the mix buffer,
// the counters and the processing components need no lock), except
// pollIntoV2, which devices call from their own threads, and the pending
// queue, which a wrapping speaker fills on "engineMainQ" while the wrapped
// device's thread drains it, under _pendingMutex. Every task posted here goes
// to "engineMainQ" tagged with this output as owner and holds a reference on
// it until it has run or is cancelled; the stop sequence cancels them first,
// so no poll task of a stopped output runs after its stop has begun there.
//
// The virtual operations continue the order of AudioEntity; keep it.
class AudioOutput : public AudioEntity, public ReferenceCountedObject {
public:
    // Direction 2 (output), 2 channels.
    AudioOutput();
    // Frees the queues and buffers; does not stop the device (speakers stop
    // themselves in their own destructors).
    ~AudioOutput() override;

    // Start preparation, run by every device at the beginning of its own
    // startDevice: clears the counters and the pending queue, sizes the
    // pending limit from the engine format, clears a fault and marks the
    // output as starting. True.
    bool start() override;
    // Warns when sources are still registered, then runs the stop sequence.
    void stop() override;
    // Refused on a plain output: a fatal-level line and nothing else.
    void mute() override;
    void unmute() override;

    // Stops the device when no source has been registered for more than
    // 5000 ms since the last one went.
    virtual void checkInactivity();
    virtual void setEngine(IMediaEngine* engine) { _engine = engine; }
    virtual IMediaEngine* getEngine() { return _engine; }
    // Tells a canceller (not null) that this output is its speaker.
    virtual void setEchoCanceller(AudioUtils::IAcousticEchoCanceller* canceller);
    virtual AudioUtils::IAcousticEchoCanceller* getEchoCanceller() { return _echoCanceller; }
    // A source already registered is ignored. The first source brings the
    // device to life: the noise suppressor when denoising is enabled, then
    // startDevice (its result is not used).
    virtual void registerSource(IAudioSource* source);
    // Never stops the device directly; see checkInactivity.
    virtual void unregisterSource(IAudioSource* source);
    virtual void unregisterAllSources();
    // Refused on a plain output: a fatal-level line and false.
    virtual bool setVolumeLevels(int32_t leftPercent, int32_t rightPercent);
    virtual void setReservedFlag(bool flag) { _reservedFlag = flag; }
    // Called after every poll with the number of valid samples and the two
    // context pointers the poll was given. Every device overrides it.
    virtual void onAudioPolled(size_t count, void* context1, void* context2);
    // Opens and starts the real device.
    virtual bool startDevice() = 0;
    virtual void stopDevice() = 0;
    // stopDevice, then startDevice.
    virtual void restartDevice();
    virtual int32_t getQueuedSampleCount() { return _queuedSamples; }
    virtual int32_t getQueuedMs() { return _queuedMs; }
    // The engine's; the policy defaults without an engine.
    virtual const ConfigurationObjects::EnginePolicyAudio& getEngineAudioSettings();
    // Asks for one buffer of mixed audio, from any thread. A wrapped output
    // answers at once from its pending queue. Otherwise the task "pollIntoV2"
    // runs pollInto on "engineMainQ"; the caller keeps the buffer alive until
    // onAudioPolled. A refused post is answered at once on the caller's thread
    // with a zeroed buffer and the full count, so no device waits for a poll
    // that will not come.
    virtual void pollIntoV2(int16_t* buffer, size_t count, void* context1, void* context2);
    // The mixing poll (on "engineMainQ"): fills out with count samples of the
    // engine format mixed from every source, runs the power meter, raw dump,
    // noise suppressor and gain control over it, calls onAudioPolled and
    // returns the number of valid samples (count, or what the gain control had
    // ready, never more than count).
    virtual size_t pollInto(int16_t* out, size_t count, void* context1, void* context2);

    // For platform devices that count their own queue: each posts a task that
    // sets, adds or subtracts, then derives the milliseconds from the device
    // format. A result below 1 zeroes both counters.
    void setQueuedSampleCount(int32_t samples);
    void onBufferSubmitted(size_t samples);
    void onBufferReturned(size_t samples);
    // The same update as setQueuedSampleCount, done at once on the caller's
    // thread.
    void setQueuedSampleCountNow(int32_t samples);

    // Posts "requestAsyncDeviceRestart": stopDevice then startDevice, only
    // while restarts are enabled.
    void requestAsyncDeviceRestart();

    // The pending queue of a wrapped output. Queuing keeps at most the pending
    // limit: the oldest samples go first, and a block larger than the limit
    // keeps only its newest samples. Taking removes from the head.
    void queuePendingSamples(const int16_t* samples, size_t count);
    size_t takePendingSamples(int16_t* destination, size_t count);
    void clearPendingSamples();
    size_t getPendingSampleCount();
    size_t getPendingLimit() const { return _pendingLimit; }

    // Set by the engine (through AbstractedSpeaker::setInner) when a wrapper
    // feeds this output: it then plays from its pending queue.
    void setFedByWrapper(bool fed) { _fedByWrapper = fed; }
    bool isFedByWrapper() const { return _fedByWrapper; }

    // Start state. Device threads read these: both are atomics.
    bool isStarting() const { return _starting.load(); }
    int64_t getFaultedAtMs() const { return _faultedAtMs.load(); }
    void setFaultedAtMs(int64_t ms) { _faultedAtMs.store(ms); }

    size_t getSourceCount() const { return _sources.size(); }
    bool hasSource(IAudioSource* source) const;
    int64_t getStartedAtMs() const { return _startedAtMs; }
    int64_t getLastSourceGoneMs() const { return _lastSourceGoneMs; }

protected:
    // The engine's clock; the steady clock without an engine.
    int64_t nowMs();
    // Posts a task to "engineMainQ" tagged with this output, holding a
    // reference on it for the task's life. False (the reference already
    // released) when there is no engine or the executor refuses.
    bool postOwned(const char* name, std::function<void(AudioOutput*)> body);

    // Cancels the owned tasks, stops the device, clears the times and the
    // pending queue.
    void runStopSequence();

    IMediaEngine* _engine = nullptr;      // not owned
    std::vector<IAudioSource*> _sources;  // not owned, registration order
    bool _reservedFlag = false;
    int64_t _startedAtMs = 0;
    int64_t _lastSourceGoneMs = 0;                                 // 0 when no removal is pending
    AudioUtils::IAcousticEchoCanceller* _echoCanceller = nullptr;  // not owned; never used by the poll
    SmartBuffer<int16_t> _mixBuffer;                               // grows, never shrinks
    int32_t _queuedSamples = 0;
    int32_t _queuedMs = 0;
    bool _fedByWrapper = false;

    std::mutex _pendingMutex;
    std::vector<int16_t> _pendingSamples;  // guarded by _pendingMutex; oldest first
    size_t _pendingLimit = 0;              // rate x channels / 2 of the engine format, set at start

private:
    void applyQueuedCount(int64_t samples);
};
