#pragma once

#include <cstddef>
#include <cstdint>

// A packet's bytes as its users see them.
class IBuffer {
public:
    virtual ~IBuffer() = default;

    // Null when the buffer holds no storage.
    virtual uint8_t* getData() = 0;
    virtual size_t getSize() = 0;
    // Replaces the contents with a copy of count bytes.
    virtual void setData(const uint8_t* data, size_t count) = 0;
};
