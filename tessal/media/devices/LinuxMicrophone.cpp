/*
 * Captures mono audio from an ALSA PCM at the descriptor's rate and hands it to the subscribers
 * from a dedicated thread. start loads the binding, sizes the buffers, opens the PCM and then
 * spawns captureLoop; the loop reads one block at a time, widens it to the descriptor's channel
 * count and passes it to notifyTargets. The thread and the owner share only the atomic _open flag.
 * stop clears the flag, joins the thread and only then closes the PCM, so no read can be in
 * progress on a closed handle.
 */
#include "tessal/media/devices/LinuxMicrophone.h"

#include <chrono>
#include <memory>

#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "tessal/media/devices/AlsaPcmSetup.h"
#include "tessal/media/processing/AudioUtils.h"

namespace {
const char* const kLinuxMicrophoneTag = "LinuxMicrophone";
}  // namespace

LinuxMicrophone::~LinuxMicrophone() {
    // The binding is unloaded only after stop has joined the thread and closed the PCM, because
    // both of those go through the binding's function pointers.
    if (_open.load()) {
        LinuxMicrophone::stop();
    }
    _binding.unload();
}

bool LinuxMicrophone::start() {
    // A second start returns true and opens no second PCM or thread.
    if (_open.load()) {
        return true;
    }
    if (!AudioInput::start()) {
        return false;
    }
    // _open is still false here, so a later stop returns at once.
    if (!_binding.load()) {
        TESSAL_LOGE(kLinuxMicrophoneTag, "alsa binding failed");
        return false;
    }
    const int32_t deviceRate = _descriptor.samplingRate;
    // The source block is sized for one channel at the device rate: 16000 Hz, mono and 50 ms give
    // 800 samples, the figure the test checks.
    _targetBufferSamples = AudioUtils::msToSamples(static_cast<int32_t>(_engineSamplingRate),
                                                   static_cast<int32_t>(_engineChannels), _bufferingMs);
    _sourceBufferSamples = AudioUtils::msToSamples(deviceRate, 1, _bufferingMs);
    // _open is set before the PCM is opened, so the failure path's stop() does not return early
    // and still runs its cleanup. The thread also sees true on its first check.
    _open = true;

    AlsaPcmRequest request;
    request.stream = AlsaBinding::kStreamCapture;
    request.hardwareId = _descriptor.hardwareId;
    request.defaultHardwareId = kDefaultInputHardwareId;
    request.configuredDevice = PlatformGetAlsaInputDeviceName();
    request.deviceKind = "microphone";
    request.channels = 1;  // the device side is always mono
    _pcm = AlsaPcmSetup::open(_binding, kLinuxMicrophoneTag, request, _descriptor.samplingRate);
    // A null handle means the PCM could not be opened or configured. At this point no thread
    // exists yet, so stop skips the join.
    if (_pcm == nullptr) {
        stop();
        return false;
    }
    // The reset clears any earlier notify, so the wait below returns only after this thread has
    // signalled.
    _threadStarted.reset();
    _thread = std::thread([this] { captureLoop(); });
    // Returns once captureLoop has named its thread and logged, before its first read.
    _threadStarted.wait();
    TESSAL_LOGD(kLinuxMicrophoneTag, "opened microphone {%p} rate=%d, channels=%d, bufferms=%d",
                static_cast<void*>(this), _descriptor.samplingRate, 1, static_cast<int32_t>(_bufferingMs));
    return true;
}

void LinuxMicrophone::stop() {
    // Repeated stops do nothing.
    if (!_open.load()) {
        return;
    }
    // Clearing the flag first lets both capture loop conditions end the thread. The join then
    // waits out at most the read in progress.
    _open = false;
    AudioInput::stop();
    if (_thread.joinable()) {
        _thread.join();
        TESSAL_LOGD(kLinuxMicrophoneTag, "closed microphone {%p}", static_cast<void*>(this));
    }
    // The close comes after the join, so the capture thread can no longer be inside snd_pcm_readi
    // on this handle.
    AlsaPcmSetup::close(_binding, _pcm);
}

void LinuxMicrophone::captureLoop() {
    PlatformSetThreadName("linuxMicrophone");
    TESSAL_LOGD(kLinuxMicrophoneTag, "{%p} starting", static_cast<void*>(this));
    _threadStarted.notify();

    // On the mono device, samples and frames are the same thing, so the block holds
    // _sourceBufferSamples frames, for example 800 frames for 50 ms at 16000 Hz. A zero size still
    // allocates one element so that block is never empty.
    const size_t blockSamples = _sourceBufferSamples;
    std::unique_ptr<int16_t[]> block(new int16_t[blockSamples > 0 ? blockSamples : 1]);
    const auto channels = static_cast<int32_t>(_descriptor.channels);
    while (_open.load()) {
        AlsaBinding::SignedFrames got = 0;
        // Reads repeat while each one returns frames. A zero or negative result, or a stop, leaves
        // the inner loop.
        while (_open.load() &&
               (got = _binding.snd_pcm_readi(_pcm, block.get(), static_cast<AlsaBinding::Frames>(blockSamples))) > 0) {
            size_t count = static_cast<size_t>(got);
            const int16_t* samples = toDeviceChannels(channels, block.get(), count);
            notifyTargets(samples, count);
        }
        // Once a stop has happened, the loop exits without recovering or sleeping.
        if (!_open.load()) {
            break;
        }
        // An overrun leaves the PCM in its error state until recovered;
        // without this no read would succeed again.
        if (got < 0) {
            (void)_binding.snd_pcm_recover(_pcm, static_cast<int>(got), 1);
        }
        // This pause also follows a zero-frame read, so a PCM that keeps returning nothing or
        // failing does not spin the thread.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    TESSAL_LOGD(kLinuxMicrophoneTag, "{%p} done", static_cast<void*>(this));
}
