#pragma once

#include <atomic>
#include <thread>

#include "common/base/TessalSemaphore.h"
#include "tessal/media/devices/AlsaBinding.h"
#include "tessal/media/audio/AudioInput.h"

// An ALSA capture device. It always captures mono; its thread
// ("linuxMicrophone") reads blocks of bufferingMs and hands each, widened to
// the descriptor's channel count (toDeviceChannels), to notifyTargets, which
// posts it to "engineMainQ". A failed read goes through ALSA's recovery and
// is retried after 100 us, so capture goes on after an overrun.
//
// The hardware id "linux_default_input" opens the configured ALSA input
// (TESSAL_ALSA_AUDIO_INPUT_DEVICE_NAME, "default" when unset); an empty id
// opens "default"; any other id is opened by that name.
//
// Threads: start and stop on the owner's thread ("engineMainQ"); the thread
// reads only the atomic open flag. The stop joins the thread before it
// closes the PCM.
class LinuxMicrophone : public AudioInput {
public:
    static constexpr const char* kDefaultInputHardwareId = "linux_default_input";

    LinuxMicrophone() = default;
    // Stops when open, then unloads the binding.
    ~LinuxMicrophone() override;

    // True when already open.
    bool start() override;
    void stop() override;

    AlsaBinding& binding() { return _binding; }
    bool isOpen() const { return _open.load(); }
    size_t getSourceBufferSamples() const { return _sourceBufferSamples; }

private:
    void captureLoop();

    std::atomic<bool> _open{false};
    AlsaBinding::Pcm* _pcm = nullptr;
    AlsaBinding _binding;
    TessalSemaphore _threadStarted;
    std::thread _thread;
};
