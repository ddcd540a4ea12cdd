#pragma once

#include <atomic>
#include <thread>

#include "common/base/SmartBuffer.h"
#include "common/base/TessalSemaphore.h"
#include "tessal/media/devices/AlsaBinding.h"
#include "tessal/media/audio/AudioOutput.h"

// An ALSA playback device. Its thread ("linuxSpeaker") asks for one buffer
// of bufferingMs at a time (pollIntoV2; the engine always wraps the speaker
// in an AbstractedSpeaker, so the buffer comes at once from the pending
// queue) and writes it to the PCM, which paces the thread to the sound card.
// ALSA keeps bufferCount buffers and starts playing once they are full. A
// failed write goes through ALSA's recovery and the loop goes on; a failed
// start leaves the fault time set for the wrapper to retry.
//
// The hardware id "linux_default_output" opens the configured ALSA output
// (TESSAL_ALSA_AUDIO_OUTPUT_DEVICE_NAME, "default" when unset); an empty id
// opens "default"; any other id is opened by that name.
//
// The samples are played in the device format unconverted: the pending queue
// holds the engine format, so the two should agree.
//
// Threads: start and stop on the owner's thread ("engineMainQ"); the flags
// the playback thread reads are atomics. The stop clears open, wakes the
// thread and joins it before it closes the PCM, so the PCM is never closed
// under a write.
class LinuxSpeaker : public AudioOutput {
public:
    static constexpr const char* kDefaultOutputHardwareId = "linux_default_output";

    LinuxSpeaker() = default;
    // Stops when open, then unloads the binding.
    ~LinuxSpeaker() override;

    // Wakes the playback thread when a buffer is ready.
    void onAudioPolled(size_t count, void* context1, void* context2) override;
    // Opens and configures the PCM and starts the thread; true when already
    // open.
    bool startDevice() override;
    void stopDevice() override;

    // Tests name another library or wrap calls after loading it.
    AlsaBinding& binding() { return _binding; }
    bool isOpen() const { return _open.load(); }
    size_t getTargetBufferSamples() const { return _targetBufferSamples; }

private:
    void playbackLoop();
    bool shouldRun() const { return _starting.load() || (_open.load() && _faultedAtMs.load() == 0); }

    std::atomic<bool> _open{false};
    AlsaBinding::Pcm* _pcm = nullptr;
    SmartBuffer<int16_t> _writeBuffer;  // the thread's own
    AlsaBinding _binding;
    TessalSemaphore _threadStarted;
    std::thread _thread;
    TessalSemaphore _pollDone;
};
