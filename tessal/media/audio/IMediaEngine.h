#pragma once

#include <cstddef>
#include <cstdint>

#include "config/EnginePolicyAudio.h"

class IHighResTimerNotification;
class ReferencedBuffer;
class RtpPayloadManager;
class TaskExecutor;

// What the audio devices of the media layer use of the engine that owns them:
// its main executor, the audio section of its policy, its core
// high-resolution timers, its input-audio pool, its codec payload table and
// its clock. The engine implements it; media tests stand a double in its
// place (tessal/media/testing/MediaEngineForTests.h).
//
// Every operation may be called from any thread unless it says otherwise.
class IMediaEngine {
public:
    virtual ~IMediaEngine() = default;

    // "engineMainQ": every device posts its tasks here, tagged with itself as
    // owner where it must be able to cancel them
    // (TaskExecutor::cancelTasksForOwner). Never null while devices exist.
    virtual TaskExecutor* getMainExecutor() = 0;

    // The audio section of the engine policy; unchanged while devices exist.
    virtual const ConfigurationObjects::EnginePolicyAudio& getEngineAudioSettings() = 0;

    // One core timer per distinct interval; each tick runs as the task
    // "notifyHighResTimerRegistrants" on the main executor and calls pre-tick,
    // tick and post-tick of every registrant of the interval. The first
    // registration of a registrant for an interval calls its
    // addHighResTimerRef, a repeated one does nothing, and registrations made
    // while the engine is not started are dropped. Unregistering calls
    // releaseHighResTimerRef of a registered registrant and stops the timer
    // with its last registrant; it works whether or not the engine runs.
    virtual void registerForHighResTimer(IHighResTimerNotification* registrant, uint64_t intervalNs) = 0;
    virtual void unregisterFromHighResTimer(IHighResTimerNotification* registrant, uint64_t intervalNs) = 0;

    // A buffer of the input-audio pool with one reference for the caller,
    // holding a copy of count samples (2 x count bytes); null when the pool
    // refuses.
    virtual ReferencedBuffer* allocateInputAudioBuffer(const int16_t* samples, size_t count) = 0;

    // The engine's codec payload table; used on the main executor only.
    virtual RtpPayloadManager* getRtpPayloadManager() = 0;

    // The steady clock in milliseconds that the devices measure their ages
    // against (Utils::steadyNowMs in the engine).
    virtual int64_t steadyNowMs() = 0;
};
