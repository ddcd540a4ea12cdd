/*
 * Each of the four device operations becomes one call of the application's callback, with the
 * operation code and the buffer, size and value slots that operation uses, and zeros in the slots
 * it does not use.
 */
#include "tessal/engine/transports/NetworkDeviceCallback.h"

int32_t internal_startNetworkDevice(int16_t deviceId, const char* parameters, TessalNetworkDeviceCallback callback) {
    // With no callback, start returns 0, the same value a successful start gives.
    if (callback == nullptr) {
        return 0;
    }
    return callback(deviceId, NetworkDeviceOperation::kStart, parameters, nullptr, 0, 0, 0, 0);
}

void internal_stopNetworkDevice(int16_t deviceId, const char* parameters, TessalNetworkDeviceCallback callback) {
    // Stop has no result to pass on, so the callback's return value is discarded.
    if (callback != nullptr) {
        (void)callback(deviceId, NetworkDeviceOperation::kStop, parameters, nullptr, 0, 0, 0, 0);
    }
}

int32_t internal_writeNetworkDevice(int16_t deviceId, const uint8_t* bytes, size_t size, int32_t value,
                                    const char* parameters, TessalNetworkDeviceCallback callback) {
    if (callback == nullptr) {
        return 0;
    }
    // The application only reads the bytes of a write; the one buffer
    // argument serves both directions.
    return callback(deviceId, NetworkDeviceOperation::kWrite, parameters, const_cast<uint8_t*>(bytes), size, value, 0,
                    0);
}

int32_t internal_readNetworkDevice(int16_t deviceId, uint8_t* buffer, size_t capacity, int32_t timeoutMs,
                                   const char* parameters, TessalNetworkDeviceCallback callback) {
    if (callback == nullptr) {
        return 0;
    }
    // timeoutMs is widened into the 64-bit value slot. The callback's result is the number of
    // bytes placed in buffer; 0 or less means none.
    return callback(deviceId, NetworkDeviceOperation::kRead, parameters, buffer, capacity, timeoutMs, 0, 0);
}
