#include "tessal/media/devices/ApplicationMicrophone.h"

#include "common/base/Logging.h"

namespace {
const char* const kApplicationMicrophoneTag = "ApplicationMicrophone";
}  // namespace

ApplicationMicrophone::~ApplicationMicrophone() {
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
    notifyTargets(samples, count);
    return static_cast<uint32_t>(count);
}
