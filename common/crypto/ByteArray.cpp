/*
 * Implements ByteArray's move-only ownership of a single heap buffer and its exact-size growth. A
 * move takes the pointer and both sizes and leaves the source empty; reset and the destructor
 * release the buffer with delete[].
 */
#include "common/crypto/ByteArray.h"

#include <cstring>
#include <utility>

ByteArray::ByteArray(ByteArray&& other) noexcept
    : _data(std::exchange(other._data, nullptr)),
      _capacity(std::exchange(other._capacity, 0)),
      _length(std::exchange(other._length, 0)) {}

ByteArray& ByteArray::operator=(ByteArray&& other) noexcept {
    // The self-check stops a self-move from freeing the buffer it is about to take.
    if (this != &other) {
        reset();
        _data = std::exchange(other._data, nullptr);
        _capacity = std::exchange(other._capacity, 0);
        _length = std::exchange(other._length, 0);
    }
    return *this;
}

ByteArray::~ByteArray() {
    reset();
}

void ByteArray::append(const void* bytes, size_t count) {
    if (bytes == nullptr || count == 0) {
        return;
    }
    // With capacity 10 and length 10, appending 3 allocates exactly 13 bytes. An empty array has 0
    // - 0 < count, so its first append allocates exactly count bytes.
    if (_capacity - _length < count) {
        uint8_t* grown = new uint8_t[_length + count];
        if (_length > 0) {
            memcpy(grown, _data, _length);
        }
        delete[] _data;
        _data = grown;
        _capacity = _length + count;
    }
    memcpy(_data + _length, bytes, count);
    _length += count;
}

void ByteArray::reset() {
    delete[] _data;
    _data = nullptr;
    _capacity = 0;
    _length = 0;
}
