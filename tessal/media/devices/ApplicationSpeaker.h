#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/base/TessalSemaphore.h"
#include "tessal/media/audio/AudioDeviceCallback.h"
#include "tessal/media/audio/AudioOutput.h"

// A speaker that the application drains itself: the application's thread
// calls readBuffer, which runs one mixing poll on "engineMainQ" and waits for
// it. The engine starts and stops the application's native device through
// the device-control function (operations 3 and 4; 2 when destroyed with an
// instance).
//
// States: stopped (reads return 0 at once) and started (each read runs one
// poll and returns its count). A start the application refuses leaves the
// speaker stopped.
//
// Each read's poll mixes into the speaker's own buffer and hands its result
// to that read only, while the read still waits: a poll that runs after its
// reader has gone (the reader was woken by a stop while its poll was still
// queued) writes nothing the reader owns and wakes no later reader.
//
// The application reads in the device's format (its sampling rate and
// channels); when that differs from the engine's, each read polls the
// matching amount of engine audio and converts it, the converter keeping its
// state from read to read.
//
// Threads: readBuffer on the application's thread, one reader at a time (the
// conversion state is the reader's); the rest on "engineMainQ".
class ApplicationSpeaker : public AudioOutput {
public:
    ApplicationSpeaker() = default;
    // Stops the device, then destroys the native instance (operation 2) when
    // both the device id and the instance id are above 0.
    ~ApplicationSpeaker() override;

    void setDeviceCtlFunc(TessalAudioDeviceCallback function);

    // Mixes count samples of the device format into buffer and returns how
    // many are valid (count, or fewer with gain control or while a format
    // converter fills); 0 at once when stopped or faulted, and 0 when the
    // speaker stops while the read waits. Blocks until the poll has run.
    int32_t readBuffer(int16_t* buffer, size_t count);

    void onAudioPolled(size_t count, void* context1, void* context2) override;
    // Prepares the start and asks the application to start its instance; true
    // only when it answers 0. False without a device-control function.
    bool startDevice() override;
    // Marks the speaker stopped, wakes a waiting reader (which gets 0) and
    // asks the application to stop its instance.
    void stopDevice() override;

    bool isDeviceStarted() const { return _deviceStarted.load(); }

private:
    struct Read {
        uint64_t id = 0;  // 0: no read waiting
        int16_t* buffer = nullptr;
        size_t count = 0;
    };

    // One poll of count samples of the engine format into buffer.
    int32_t readEngineFormat(int16_t* buffer, size_t count);
    // Room for count samples in the poll buffer. A smaller buffer is retired,
    // not freed: a poll still queued for an earlier read may write into it.
    int16_t* pollBufferFor(size_t count);

    TessalAudioDeviceCallback _deviceCtlFunc = nullptr;
    size_t _polledSamples = 0;  // guarded by _readLock
    TessalSemaphore _pollDone;
    std::atomic<bool> _deviceStarted{false};

    std::mutex _readLock;
    Read _read;                              // guarded by _readLock
    uint64_t _lastReadId = 0;                // guarded by _readLock
    std::unique_ptr<int16_t[]> _pollBuffer;  // written only by polls
    size_t _pollBufferSize = 0;
    std::vector<std::unique_ptr<int16_t[]>> _retiredPollBuffers;

    // The reader's own: engine audio to convert and its converter.
    std::vector<int16_t> _engineFormatBlock;
    std::unique_ptr<AudioUtils::Resampler> _readConverter;
};
