#pragma once

// A growable byte array that grows to exactly the size it needs: appending
// n bytes to an empty array allocates n bytes, appending to a full one
// reallocates to length + n. Used for key material and encoded blobs, where
// the exact size matters more than the cost of growing.

#include <cstddef>
#include <cstdint>

class ByteArray {
public:
    ByteArray() = default;
    ByteArray(const void* bytes, size_t count) { append(bytes, count); }
    ByteArray(const ByteArray&) = delete;
    ByteArray& operator=(const ByteArray&) = delete;
    ByteArray(ByteArray&& other) noexcept;
    ByteArray& operator=(ByteArray&& other) noexcept;
    ~ByteArray();

    // Appends count bytes; null bytes or a count of 0 change nothing.
    void append(const void* bytes, size_t count);

    // Frees the storage; capacity and length become 0.
    void reset();

    const uint8_t* data() const { return _data; }
    size_t capacity() const { return _capacity; }
    size_t length() const { return _length; }

private:
    uint8_t* _data = nullptr;
    size_t _capacity = 0;
    size_t _length = 0;
};
