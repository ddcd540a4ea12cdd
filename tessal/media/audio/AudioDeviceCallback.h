#pragma once

#include <cstdint>

// The device-control function an application supplies when it registers an
// audio device of its own. The engine and the application devices call it
// with the device id, the instance id and an operation; the last argument is
// always 0.
//   1 create a native instance (instance id 0): the new instance id, 1 or more
//   2 destroy the instance (result ignored)
//   3 start the instance: 0 means success
//   4 stop the instance (result ignored)
using TessalAudioDeviceCallback = int32_t (*)(int16_t deviceId, int16_t instanceId, int32_t operation, intptr_t value);

namespace AudioDeviceOperation {
constexpr int32_t kCreate = 1;
constexpr int32_t kDestroy = 2;
constexpr int32_t kStart = 3;
constexpr int32_t kStop = 4;
}  // namespace AudioDeviceOperation
