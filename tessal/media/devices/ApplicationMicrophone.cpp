/*
 * Application-fed microphone: the destructor, start and stop pair the AudioInput base's own start
 * and stop with calls to the application's device-control function. writeBuffer passes each
 * written block to notifyTargets, converting it first to the engine's rate and channels when the
 * device format differs. The converter and its output vector are created on the first block that
 * needs them and then reused, so the filter state carries from block to block.
 */
#include "tessal/media/devices/ApplicationMicrophone.h"

#include "common/base/Logging.h"

namespace {
const char* const kApplicationMicrophoneTag = "ApplicationMicrophone";
}  // namespace

ApplicationMicrophone::~ApplicationMicrophone() {
    // Qualified call. stop sends operation 4 whenever a device-control function is set, so a
    // destroyed microphone always reports the stop before any destroy.
    ApplicationMicrophone::stop();
    if (_deviceCtlFunc != nullptr && getDeviceId() > 0 && getInstanceId() > 0) {
        (void)_deviceCtlFunc(static_cast<int16_t>(getDeviceId()), static_cast<int16_t>(getInstanceId()),
                             AudioDeviceOperation::kDestroy, 0);
    }
}

void ApplicationMicrophone::setDeviceCtlFunc(TessalAudioDeviceCallback function) {
    TESSAL_LOGD(kApplicationMicrophoneTag, "setDeviceCtlFunc");
    _deviceCtlFunc = function;
}

bool ApplicationMicrophone::start() {
    TESSAL_LOGD(kApplicationMicrophoneTag, "start %d", getDeviceId());
    // The function is checked first, so without one the input's start is never tried.
    if (_deviceCtlFunc == nullptr || !AudioInput::start()) {
        return false;
    }
    return _deviceCtlFunc(static_cast<int16_t>(getDeviceId()), static_cast<int16_t>(getInstanceId()),
                          AudioDeviceOperation::kStart, 0) == 0;
}

void ApplicationMicrophone::stop() {
    TESSAL_LOGD(kApplicationMicrophoneTag, "stop %d", getDeviceId());
    AudioInput::stop();
    if (_deviceCtlFunc != nullptr) {
        (void)_deviceCtlFunc(static_cast<int16_t>(getDeviceId()), static_cast<int16_t>(getInstanceId()),
                             AudioDeviceOperation::kStop, 0);
    }
}

uint32_t ApplicationMicrophone::writeBuffer(const int16_t* samples, size_t count) {
    const int64_t engineRate = getEngineSamplingRate();
    const int64_t engineChannels = getEngineChannels();
    const int32_t rate = getSamplingRate();
    const int32_t channels = getChannels();
    if (samples == nullptr || engineRate <= 0 || engineChannels <= 0 || rate <= 0 || channels <= 0 ||
        (engineRate == rate && engineChannels == channels)) {
        notifyTargets(samples, count);
        return static_cast<uint32_t>(count);
    }
    if (!_writeConverter) {
        _writeConverter = std::make_unique<AudioUtils::Resampler>(rate, channels, static_cast<int32_t>(engineRate),
                                                                  static_cast<int32_t>(engineChannels));
    }
    // The block's engine length, with room for what the converter held back.
    const size_t room = static_cast<size_t>(static_cast<int64_t>(count) * engineRate * engineChannels /
                                            (static_cast<int64_t>(rate) * channels)) +
                        64;
    // Example: 320 samples of 16000 Hz mono going to 8000 Hz mono need 320*8000/16000 = 160
    // samples, plus 64, giving 224. The vector only grows.
    if (_converted.size() < room) {
        _converted.resize(room);
    }
    // n can be 0 while the converter's filter fills; count is returned regardless of n.
    const size_t n = _writeConverter->process(samples, count, _converted.data(), _converted.size());
    if (n > 0) {
        notifyTargets(_converted.data(), n);
    }
    return static_cast<uint32_t>(count);
}
