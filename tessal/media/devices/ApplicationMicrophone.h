#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tessal/media/audio/AudioDeviceCallback.h"
#include "tessal/media/audio/AudioInput.h"

// A microphone that the application feeds itself: the engine's
// "audioDeviceWriteBuffer" task hands each block to writeBuffer. The engine
// starts and stops the application's native device through the
// device-control function (operations 3 and 4; 2 when destroyed with an
// instance) as subscribers come and go.
//
// The application writes in the device's format (its sampling rate and
// channels); when that differs from the engine's, each block is converted
// before it enters the capture path, the converter keeping its state from
// block to block.
//
// Threads: everything on "engineMainQ".
class ApplicationMicrophone : public AudioInput {
public:
    ApplicationMicrophone() = default;
    // Stops, then destroys the native instance (operation 2) when both the
    // device id and the instance id are above 0.
    ~ApplicationMicrophone() override;

    void setDeviceCtlFunc(TessalAudioDeviceCallback function);

    // False without a device-control function or when the input's start
    // fails; otherwise whether the application answers 0 to operation 3.
    bool start() override;
    // The input's stop, then operation 4.
    void stop() override;

    // Hands the block, converted to the engine format where needed, to the
    // capture path (notifyTargets); returns count.
    uint32_t writeBuffer(const int16_t* samples, size_t count);

private:
    TessalAudioDeviceCallback _deviceCtlFunc = nullptr;
    std::unique_ptr<AudioUtils::Resampler> _writeConverter;
    std::vector<int16_t> _converted;
};
