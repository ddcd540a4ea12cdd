/*
 * Plays engine audio on Linux through ALSA. startDevice loads the ALSA binding, opens the
 * configured or default PCM for interleaved 16-bit little-endian playback, negotiates rate and
 * buffer size, and then starts a playback thread. That thread repeatedly asks the base output for
 * one device buffer (pollIntoV2), waits on _pollDone, and writes the buffer with snd_pcm_writei.
 * _pollDone is released by onAudioPolled or by stopDevice. stopDevice clears _open, wakes and
 * joins the thread, and only then drops, drains and closes the PCM, because the thread writes to
 * _pcm until it exits.
 */
#include "tessal/media/LinuxSpeaker.h"

#include <cstring>
#include <string>

#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "tessal/media/AudioUtils.h"

namespace {
const char* const TAG = "LinuxSpeaker";
}  // namespace

// The device is stopped before the binding is unloaded, because stopDevice still calls into the
// binding to close the PCM.
LinuxSpeaker::~LinuxSpeaker() {
    if (_open.load()) {
        LinuxSpeaker::stopDevice();
    }
    _binding.unload();
}

// Releases the playback thread waiting in playbackLoop only while the output should run; the size
// and pointer arguments are unused here.
void LinuxSpeaker::onAudioPolled(size_t, void*, void*) {
    if (shouldRun()) {
        _pollDone.notify();
    }
}

// Returns true at once if the device is already open. Any failure records the fault time and
// returns false. Success is judged only by the playback thread having been started.
bool LinuxSpeaker::startDevice() {
    if (_open.load()) {
        return true;
    }
    if (!_binding.load()) {
        TESSAL_LOGE(TAG, "alsa binding failed");
        setFaultedAtMs(nowMs());
        return false;
    }
    AudioOutput::start();

    const int32_t deviceRate = _descriptor.samplingRate;
    const int32_t deviceChannels = _descriptor.channels;
    // Both counts cover _bufferingMs of audio: the source count in the engine's rate and channels,
    // the target count in the device's.
    _sourceBufferSamples = AudioUtils::msToSamples(static_cast<int32_t>(_engineSamplingRate),
                                                   static_cast<int32_t>(_engineChannels), _bufferingMs);
    _targetBufferSamples = AudioUtils::msToSamples(deviceRate, deviceChannels, _bufferingMs);

    AlsaBinding& a = _binding;
    AlsaBinding::HwParams* hw = nullptr;
    AlsaBinding::SwParams* sw = nullptr;
    const char* failed = nullptr;  // the message of the failing call
    int rc = 0;
    std::string hardwareId = _descriptor.hardwareId;
    // The loop runs once. Every failing step breaks out to the shared cleanup below, so the hw and
    // sw parameter blocks are freed on every path.
    do {
        if (!hardwareId.empty()) {
            // The platform's record of the default output names the
            // configured ALSA device, not a device of its own.
            const char* device =
                (hardwareId == kDefaultOutputHardwareId) ? PlatformGetAlsaOutputDeviceName() : hardwareId.c_str();
            TESSAL_LOGI(TAG, "using specified hardware id '%s'", hardwareId.c_str());
            // On failure this branch logs its own message and leaves failed null, so the error is
            // not logged a second time below.
            if ((rc = a.snd_pcm_open(&_pcm, device, AlsaBinding::kStreamPlayback, 0)) < 0) {
                _pcm = nullptr;
                TESSAL_LOGE(TAG, "failed to set hardware id '%s' for speaker [rc=%d, %s]", hardwareId.c_str(), rc,
                            a.snd_strerror(rc));
                break;
            }
        } else if ((rc = a.snd_pcm_open(&_pcm, "default", AlsaBinding::kStreamPlayback, 0)) < 0) {
            _pcm = nullptr;
            failed = "snd_pcm_open failed [rc=%d, %s]";
            break;
        }
        if ((rc = a.snd_pcm_hw_params_malloc(&hw)) < 0) {
            hw = nullptr;
            failed = "snd_pcm_hw_params_malloc failed [rc=%d, %s]";
            break;
        }
        if ((rc = a.snd_pcm_hw_params_any(_pcm, hw)) < 0) {
            failed = "snd_pcm_hw_params_any failed [rc=%d, %s]";
            break;
        }
        if ((rc = a.snd_pcm_hw_params_set_access(_pcm, hw, AlsaBinding::kAccessReadWriteInterleaved)) < 0) {
            failed = "snd_pcm_hw_params_set_access failed [rc=%d, %s]";
            break;
        }
        if ((rc = a.snd_pcm_hw_params_set_format(_pcm, hw, AlsaBinding::kFormatS16LE)) < 0) {
            failed = "snd_pcm_hw_params_set_format failed [rc=%d, %s]";
            break;
        }
        if ((rc = a.snd_pcm_hw_params_set_channels(_pcm, hw, static_cast<unsigned int>(deviceChannels))) < 0) {
            failed = "snd_pcm_hw_params_set_channels failed [rc=%d, %s]";
            break;
        }
        unsigned int rate = static_cast<unsigned int>(deviceRate);
        int direction = 0;
        // ALSA may pick a different rate; rate then holds the one actually set.
        if ((rc = a.snd_pcm_hw_params_set_rate_near(_pcm, hw, &rate, &direction)) < 0) {
            failed = "snd_pcm_hw_params_set_rate_near failed [rc=%d, %s]";
            break;
        }
        if (static_cast<int32_t>(rate) != deviceRate) {
            TESSAL_LOGW(TAG, "the rate %d Hz is not supported by this hardware - using %d Hz instead", deviceRate,
                        static_cast<int32_t>(rate));
            _descriptor.samplingRate = static_cast<int32_t>(rate);
        }
        // The requested ALSA buffer is _bufferCount target buffers, e.g. 4 x 960 = 3840. ALSA may
        // round it, and the rounded value is also used as the start threshold.
        AlsaBinding::Frames bufferFrames = static_cast<AlsaBinding::Frames>(_bufferCount) * _targetBufferSamples;
        if ((rc = a.snd_pcm_hw_params_set_buffer_size_near(_pcm, hw, &bufferFrames)) < 0) {
            failed = "snd_pcm_hw_params snd_pcm_hw_params_set_buffer_size_near [rc=%d, %s]";
            break;
        }
        if ((rc = a.snd_pcm_hw_params(_pcm, hw)) < 0) {
            failed = "snd_pcm_hw_params failed [rc=%d, %s]";
            break;
        }
        if ((rc = a.snd_pcm_sw_params_malloc(&sw)) < 0) {
            sw = nullptr;
            failed = "snd_pcm_sw_params_malloc failed [rc=%d, %s]";
            break;
        }
        if ((rc = a.snd_pcm_sw_params_current(_pcm, sw)) < 0) {
            failed = "snd_pcm_sw_params_current failed [rc=%d, %s]";
            break;
        }
        // Playback begins once the whole ALSA buffer is full.
        if ((rc = a.snd_pcm_sw_params_set_start_threshold(_pcm, sw, bufferFrames)) < 0) {
            failed = "snd_pcm_sw_params_set_start_threshold failed [rc=%d, %s]";
            break;
        }
        if ((rc = a.snd_pcm_sw_params(_pcm, sw)) < 0) {
            failed = "snd_pcm_sw_params failed [rc=%d, %s]";
            break;
        }
        // The event is reset before the thread is spawned, so the wait returns only on this
        // thread's notify from playbackLoop. A joinable thread then marks success.
        _threadStarted.reset();
        _thread = std::thread([this] { playbackLoop(); });
        _threadStarted.wait();
    } while (false);

    if (hw != nullptr) {
        a.snd_pcm_hw_params_free(hw);
    }
    if (sw != nullptr) {
        a.snd_pcm_sw_params_free(sw);
    }
    // Only the last step of the loop makes the thread joinable, so reaching here means every ALSA
    // call succeeded.
    if (_thread.joinable()) {
        TESSAL_LOGD(TAG, "opened speaker {%p} rate=%d, channels=%d, bufferms=%d", static_cast<void*>(this),
                    _descriptor.samplingRate, _descriptor.channels, static_cast<int32_t>(_bufferingMs));
        _open = true;
        _starting = false;
        return true;
    }

    // The stored message is the format string, filled with the return code and ALSA's text for it.
    if (failed != nullptr) {
        TESSAL_LOGE(TAG, failed, rc, a.snd_strerror(rc));
    }
    // The PCM is closed here because stopDevice returns at once while _open is still false.
    if (_pcm != nullptr) {
        a.snd_pcm_close(_pcm);
        _pcm = nullptr;
    }
    _starting = false;
    setFaultedAtMs(nowMs());
    stopDevice();
    return false;
}

// Does nothing unless the device is open. The notify wakes a thread blocked on _pollDone so that
// the join can return. The PCM is closed only after the join, since the thread writes to it.
// snd_pcm_drop discards frames still pending in ALSA.
void LinuxSpeaker::stopDevice() {
    if (!_open.load()) {
        return;
    }
    _open = false;
    _pollDone.notify();
    if (_thread.joinable()) {
        _thread.join();
        TESSAL_LOGD(TAG, "closed speaker {%p}", static_cast<void*>(this));
    }
    if (_pcm != nullptr) {
        _binding.snd_pcm_drop(_pcm);
        _binding.snd_pcm_drain(_pcm);
        _binding.snd_pcm_close(_pcm);
        _pcm = nullptr;
    }
}

void LinuxSpeaker::playbackLoop() {
    PlatformSetThreadName("linuxSpeaker");
    TESSAL_LOGD(TAG, "{%p} starting", static_cast<void*>(this));
    // The notify comes before any audio work, so startDevice's wait does not last for the first
    // buffer.
    _threadStarted.notify();

    if (_writeBuffer.capacity() < _targetBufferSamples) {
        _writeBuffer.append(nullptr, _targetBufferSamples);
    }
    // A channel count of zero or less is treated as mono to keep the division valid; e.g. 1920
    // samples in stereo give 960 frames per write.
    const int32_t channels = (_descriptor.channels > 0) ? _descriptor.channels : 1;
    const auto frames = static_cast<AlsaBinding::Frames>(_targetBufferSamples / static_cast<size_t>(channels));
    while (shouldRun()) {
        // Resetting first keeps a notify left over from the previous round from satisfying this
        // round's wait.
        _pollDone.reset();
        // A stop whose wake-up the reset just cleared shows here.
        if (!shouldRun()) {
            break;
        }
        pollIntoV2(_writeBuffer.data(), _targetBufferSamples, nullptr, nullptr);
        _pollDone.wait();
        // Rechecked after waking so that a stop does not lead to one more write into a PCM about
        // to be closed.
        if (!shouldRun()) {
            break;
        }
        const AlsaBinding::SignedFrames written = _binding.snd_pcm_writei(_pcm, _writeBuffer.data(), frames);
        if (written < 0) {
            // The failed buffer is not written again; the next one follows.
            if (_binding.snd_pcm_recover(_pcm, static_cast<int>(written), 1) < 0) {
                TESSAL_LOGE(TAG, "{%p} XRUN recovery failed - abandon", static_cast<void*>(this));
            } else {
                TESSAL_LOGD(TAG, "{%p} XRUN recovered from XRUN", static_cast<void*>(this));
            }
        } else if (static_cast<AlsaBinding::Frames>(written) != frames) {
            TESSAL_LOGD(TAG, "{%p} short write of %ld instead of %ld", static_cast<void*>(this),
                        static_cast<long>(written), static_cast<long>(frames));
        }
    }
    TESSAL_LOGD(TAG, "{%p} done", static_cast<void*>(this));
}
