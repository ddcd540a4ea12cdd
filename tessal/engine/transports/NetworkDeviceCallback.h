#pragma once

#include <cstddef>
#include <cstdint>

// The function an application supplies with each network device it
// registers: the engine carries a group's datagrams through it instead of
// opening sockets. Arguments: the device id (a signed 16-bit id, widened), the
// operation, a parameters text (always "{}"), the buffer and its size (the
// bytes to write, or the space to read into; none for start and stop), a
// value (the read's time-out in milliseconds, the write's value, 0 otherwise)
// and two further values, always 0. Result: start 0 for success; read the
// number of bytes placed in the buffer (0 or less: none); ignored otherwise.
// Identical to the type of the flat API's header.
typedef int32_t (*TessalNetworkDeviceCallback)(int32_t deviceId, int32_t operation, const char* parameters,
                                                uint8_t* buffer, size_t size, int64_t value, int64_t reserved1,
                                                int64_t reserved2);

namespace NetworkDeviceOperation {
constexpr int32_t kStart = 0;
constexpr int32_t kStop = 1;
constexpr int32_t kWrite = 2;
constexpr int32_t kRead = 3;
}  // namespace NetworkDeviceOperation

// The four calls an application transport makes through a device's callback,
// each passing its arguments on as the operation expects them (a null
// callback does nothing and gives 0).
// (deviceId, 0, parameters, no buffer, 0, 0, 0, 0); the callback's result.
int32_t internal_startNetworkDevice(int16_t deviceId, const char* parameters, TessalNetworkDeviceCallback callback);
// (deviceId, 1, parameters, no buffer, 0, 0, 0, 0).
void internal_stopNetworkDevice(int16_t deviceId, const char* parameters, TessalNetworkDeviceCallback callback);
// (deviceId, 2, parameters, bytes, size, value, 0, 0); the callback's result.
int32_t internal_writeNetworkDevice(int16_t deviceId, const uint8_t* bytes, size_t size, int32_t value,
                                    const char* parameters, TessalNetworkDeviceCallback callback);
// (deviceId, 3, parameters, buffer, capacity, timeoutMs, 0, 0); the callback's
// result: the bytes read.
int32_t internal_readNetworkDevice(int16_t deviceId, uint8_t* buffer, size_t capacity, int32_t timeoutMs,
                                   const char* parameters, TessalNetworkDeviceCallback callback);
