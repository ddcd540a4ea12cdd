/*
 * Plays audio through an ALSA PCM opened at the descriptor's rate and channel count. startDevice
 * sizes the buffers, opens the PCM with room for bufferCount device buffers and spawns
 * playbackLoop. The loop asks for one buffer with pollIntoV2, waits on _pollDone until
 * onAudioPolled or a stop signals it, and then writes the buffer. shouldRun combines the
 * _starting, _open and fault-time atomics. The thread keeps going while starting, or while open
 * with no fault. stopDevice clears _open and signals _pollDone before the join, so a thread
 * blocked in its wait can exit.
 */
#include "tessal/media/devices/LinuxSpeaker.h"

#include <cstring>

#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "tessal/media/devices/AlsaPcmSetup.h"
#include "tessal/media/processing/AudioUtils.h"

namespace {
const char* const kLinuxSpeakerTag = "LinuxSpeaker";
}  // namespace

LinuxSpeaker::~LinuxSpeaker() {
    // The binding is unloaded only after stopDevice has joined the thread and closed the PCM that
    // use it.
    if (_open.load()) {
        LinuxSpeaker::stopDevice();
    }
    _binding.unload();
}

void LinuxSpeaker::onAudioPolled(size_t, void*, void*) {
    if (shouldRun()) {
        _pollDone.notify();
    }
}

bool LinuxSpeaker::startDevice() {
    if (_open.load()) {
        return true;
    }
    // A non-zero fault time makes shouldRun false once _starting is false.
    if (!_binding.load()) {
        TESSAL_LOGE(kLinuxSpeakerTag, "alsa binding failed");
        setFaultedAtMs(nowMs());
        return false;
    }
    AudioOutput::start();

    const int32_t deviceRate = _descriptor.samplingRate;
    const int32_t deviceChannels = _descriptor.channels;
    // The source size uses the engine format and the target size uses the device format. At 16000
    // Hz mono with 50 ms buffering both are 800, and bufferFrames is 3 × 800 = 2400, the request
    // the test checks.
    _sourceBufferSamples = AudioUtils::msToSamples(static_cast<int32_t>(_engineSamplingRate),
                                                   static_cast<int32_t>(_engineChannels), _bufferingMs);
    _targetBufferSamples = AudioUtils::msToSamples(deviceRate, deviceChannels, _bufferingMs);

    AlsaPcmRequest request;
    request.stream = AlsaBinding::kStreamPlayback;
    request.hardwareId = _descriptor.hardwareId;
    request.defaultHardwareId = kDefaultOutputHardwareId;
    request.configuredDevice = PlatformGetAlsaOutputDeviceName();
    request.deviceKind = "speaker";
    request.channels = static_cast<unsigned int>(deviceChannels);
    request.bufferFrames = static_cast<AlsaBinding::Frames>(_bufferCount) * _targetBufferSamples;
    // The open may replace _descriptor.samplingRate with the rate the hardware grants. The
    // GrantedRate test sees 44100 become 48000.
    _pcm = AlsaPcmSetup::open(_binding, kLinuxSpeakerTag, request, _descriptor.samplingRate);
    if (_pcm == nullptr) {
        // _starting is cleared and the fault time set, so shouldRun is false for anything that
        // checks it after this failure.
        _starting = false;
        setFaultedAtMs(nowMs());
        stopDevice();
        return false;
    }
    _threadStarted.reset();
    // _open is still false here. The thread keeps running only because _starting is true.
    _thread = std::thread([this] { playbackLoop(); });
    _threadStarted.wait();
    TESSAL_LOGD(kLinuxSpeakerTag, "opened speaker {%p} rate=%d, channels=%d, bufferms=%d", static_cast<void*>(this),
                _descriptor.samplingRate, _descriptor.channels, static_cast<int32_t>(_bufferingMs));
    // _open is set before _starting is cleared, so shouldRun never sees both flags false while the
    // thread runs.
    _open = true;
    _starting = false;
    return true;
}

void LinuxSpeaker::stopDevice() {
    if (!_open.load()) {
        return;
    }
    _open = false;
    // Wakes a thread blocked in _pollDone.wait. It then sees shouldRun false and leaves without
    // writing.
    _pollDone.notify();
    if (_thread.joinable()) {
        _thread.join();
        TESSAL_LOGD(kLinuxSpeakerTag, "closed speaker {%p}", static_cast<void*>(this));
    }
    // The close comes after the join, so no write can be in progress on the handle.
    AlsaPcmSetup::close(_binding, _pcm);
}

void LinuxSpeaker::playbackLoop() {
    PlatformSetThreadName("linuxSpeaker");
    TESSAL_LOGD(kLinuxSpeakerTag, "{%p} starting", static_cast<void*>(this));
    _threadStarted.notify();

    // Grows the buffer before the first poll when it cannot hold a full target buffer.
    if (_writeBuffer.capacity() < _targetBufferSamples) {
        _writeBuffer.append(nullptr, _targetBufferSamples);
    }
    // A channel count of zero is treated as one, which avoids a division by zero. 800 mono samples
    // give 800 frames.
    const int32_t channels = (_descriptor.channels > 0) ? _descriptor.channels : 1;
    const auto frames = static_cast<AlsaBinding::Frames>(_targetBufferSamples / static_cast<size_t>(channels));
    while (shouldRun()) {
        // The reset comes before the poll, so the wait returns only for this poll's onAudioPolled
        // or for a stop.
        _pollDone.reset();
        // A stop whose wake-up the reset just cleared shows here.
        if (!shouldRun()) {
            break;
        }
        pollIntoV2(_writeBuffer.data(), _targetBufferSamples, nullptr, nullptr);
        _pollDone.wait();
        // A stop during the wait skips the write, so whatever is in the buffer is not played.
        if (!shouldRun()) {
            break;
        }
        // The PCM blocks this call once its buffer is full, and that is what paces the loop.
        const AlsaBinding::SignedFrames written = _binding.snd_pcm_writei(_pcm, _writeBuffer.data(), frames);
        if (written < 0) {
            // The failed buffer is not written again; the next one follows.
            if (_binding.snd_pcm_recover(_pcm, static_cast<int>(written), 1) < 0) {
                TESSAL_LOGE(kLinuxSpeakerTag, "{%p} XRUN recovery failed - abandon", static_cast<void*>(this));
            } else {
                TESSAL_LOGD(kLinuxSpeakerTag, "{%p} XRUN recovered from XRUN", static_cast<void*>(this));
            }
        } else if (static_cast<AlsaBinding::Frames>(written) != frames) {
            TESSAL_LOGD(kLinuxSpeakerTag, "{%p} short write of %ld instead of %ld", static_cast<void*>(this),
                        static_cast<long>(written), static_cast<long>(frames));
        }
    }
    TESSAL_LOGD(kLinuxSpeakerTag, "{%p} done", static_cast<void*>(this));
}
