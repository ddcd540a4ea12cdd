/*
 * Captures 16-bit mono audio from an ALSA device through a dynamically loaded binding and hands
 * each block to the input's targets. start loads the binding, sizes the buffers from the buffering
 * time, then opens and configures the PCM. It then starts a capture thread and waits until that
 * thread signals it is running. The thread reads blocks while _open is set, passes each through
 * toDeviceChannels with the descriptor's channel count, and recovers the PCM after a failed read.
 * stop clears _open first so the thread can exit, joins it, then drops, drains and closes the PCM.
 */
#include "tessal/media/LinuxMicrophone.h"

#include <chrono>
#include <memory>
#include <string>

#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "tessal/media/AudioUtils.h"

namespace {
const char* const TAG = "LinuxMicrophone";
}  // namespace

LinuxMicrophone::~LinuxMicrophone() {
    if (_open.load()) {
        // Qualified so this class's own stop runs even during destruction; the thread and PCM must
        // be gone before the binding whose functions they call is unloaded.
        LinuxMicrophone::stop();
    }
    _binding.unload();
}

bool LinuxMicrophone::start() {
    // A second start on an open microphone succeeds without reopening anything.
    if (_open.load()) {
        return true;
    }
    if (!AudioInput::start()) {
        return false;
    }
    if (!_binding.load()) {
        TESSAL_LOGE(TAG, "alsa binding failed");
        return false;
    }
    const int32_t deviceRate = _descriptor.samplingRate;
    // The target size uses the engine's rate and channels; the source size uses the device rate
    // with one channel and is the block length each read asks for.
    _targetBufferSamples = AudioUtils::msToSamples(static_cast<int32_t>(_engineSamplingRate),
                                                   static_cast<int32_t>(_engineChannels), _bufferingMs);
    _sourceBufferSamples = AudioUtils::msToSamples(deviceRate, 1, _bufferingMs);
    // Set before the device opens so the capture thread's loop runs once launched; every failure
    // path below reaches stop(), which clears it again.
    _open = true;

    AlsaBinding& a = _binding;
    AlsaBinding::HwParams* hw = nullptr;
    const char* failed = nullptr;
    int rc = 0;
    bool started = false;
    const std::string hardwareId = _descriptor.hardwareId;
    // A single-pass loop: each failed step breaks out to one cleanup path, with rc and failed
    // holding the code and message to log.
    do {
        if (!hardwareId.empty()) {
            // The platform's record of the default input names the
            // configured ALSA device, not a device of its own.
            const char* device =
                (hardwareId == kDefaultInputHardwareId) ? PlatformGetAlsaInputDeviceName() : hardwareId.c_str();
            TESSAL_LOGI(TAG, "using specified hardware id '%s'", hardwareId.c_str());
            if ((rc = a.snd_pcm_open(&_pcm, device, AlsaBinding::kStreamCapture, 0)) < 0) {
                _pcm = nullptr;
                TESSAL_LOGE(TAG, "failed to set hardware id '%s' for microphone [rc=%d, %s]", hardwareId.c_str(), rc,
                            a.snd_strerror(rc));
                // failed stays null here because this case has already been logged with the
                // hardware id.
                break;
            }
        } else if ((rc = a.snd_pcm_open(&_pcm, "default", AlsaBinding::kStreamCapture, 0)) < 0) {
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
        // The device side is always mono.
        if ((rc = a.snd_pcm_hw_params_set_channels(_pcm, hw, 1)) < 0) {
            failed = "snd_pcm_hw_params_set_channels failed [rc=%d, %s]";
            break;
        }
        unsigned int rate = static_cast<unsigned int>(deviceRate);
        int direction = 0;
        if ((rc = a.snd_pcm_hw_params_set_rate_near(_pcm, hw, &rate, &direction)) < 0) {
            failed = "snd_pcm_hw_params_set_rate_near failed [rc=%d, %s]";
            break;
        }
        // set_rate_near may settle on a different rate; the descriptor is updated so the log below
        // and later users see the rate actually in effect.
        if (static_cast<int32_t>(rate) != deviceRate) {
            TESSAL_LOGW(TAG, "the rate %d Hz is not supported by this hardware - using %d Hz instead", deviceRate,
                        static_cast<int32_t>(rate));
            _descriptor.samplingRate = static_cast<int32_t>(rate);
        }
        if ((rc = a.snd_pcm_hw_params(_pcm, hw)) < 0) {
            failed = "snd_pcm_hw_params failed [rc=%d, %s]";
            break;
        }
        // Reset before the thread exists so wait() only returns after this thread's notify, and
        // start returns with capture already running.
        _threadStarted.reset();
        _thread = std::thread([this] { captureLoop(); });
        _threadStarted.wait();
        started = true;
    } while (false);

    // The parameter block is only needed during configuration, so it is freed on success and on
    // failure alike.
    if (hw != nullptr) {
        a.snd_pcm_hw_params_free(hw);
    }
    if (started) {
        TESSAL_LOGD(TAG, "opened microphone {%p} rate=%d, channels=%d, bufferms=%d", static_cast<void*>(this),
                    _descriptor.samplingRate, 1, static_cast<int32_t>(_bufferingMs));
        return true;
    }
    if (failed != nullptr) {
        TESSAL_LOGE(TAG, failed, rc, a.snd_strerror(rc));
    }
    // Closed and nulled here so the stop() below does not drop or drain a PCM that was never fully
    // configured.
    if (_pcm != nullptr) {
        a.snd_pcm_close(_pcm);
        _pcm = nullptr;
    }
    stop();
    return false;
}

void LinuxMicrophone::stop() {
    if (!_open.load()) {
        return;
    }
    // Cleared before joining so both loop conditions in captureLoop turn false and the join can
    // finish.
    _open = false;
    AudioInput::stop();
    if (_thread.joinable()) {
        _thread.join();
        TESSAL_LOGD(TAG, "closed microphone {%p}", static_cast<void*>(this));
    }
    if (_pcm != nullptr) {
        _binding.snd_pcm_drop(_pcm);
        _binding.snd_pcm_drain(_pcm);
        _binding.snd_pcm_close(_pcm);
        _pcm = nullptr;
    }
}

void LinuxMicrophone::captureLoop() {
    PlatformSetThreadName("linuxMicrophone");
    TESSAL_LOGD(TAG, "{%p} starting", static_cast<void*>(this));
    _threadStarted.notify();

    const size_t blockSamples = _sourceBufferSamples;
    // At least one element, so the block is never zero-length even if the source size came out as
    // zero.
    std::unique_ptr<int16_t[]> block(new int16_t[blockSamples > 0 ? blockSamples : 1]);
    const auto channels = static_cast<int32_t>(_descriptor.channels);
    while (_open.load()) {
        AlsaBinding::SignedFrames got = 0;
        // Reads keep going while each returns frames; a zero or negative result ends the burst,
        // and _open is checked before every read.
        while (_open.load() &&
               (got = _binding.snd_pcm_readi(_pcm, block.get(), static_cast<AlsaBinding::Frames>(blockSamples))) > 0) {
            size_t count = static_cast<size_t>(got);
            const int16_t* samples = toDeviceChannels(channels, block.get(), count);
            notifyTargets(samples, count);
        }
        if (!_open.load()) {
            break;
        }
        // An overrun leaves the PCM in its error state until recovered;
        // without this no read would succeed again.
        if (got < 0) {
            (void)_binding.snd_pcm_recover(_pcm, static_cast<int>(got), 1);
        }
        // A short pause so a device with nothing to give does not spin the thread.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    TESSAL_LOGD(TAG, "{%p} done", static_cast<void*>(this));
}
