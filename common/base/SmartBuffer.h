#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

// A growable array of plain elements (bytes, 16-bit samples, floats): the
// storage of every packet buffer, pooled packet and audio block.
//
// Growth rule, shared by every writer: an empty buffer gets exactly the needed
// count + 1 elements; a buffer too small for a write gets 2.5 x the needed count
// + 1. Arrays only grow; a pooled buffer keeps its array between uses, so steady
// traffic allocates nothing.
//
// A fixed buffer holds an array adopted from its owner (a loaded audio resource,
// for instance): assign and append leave it as it is; only reset() drops it.
//
// Not locked: one thread at a time owns a buffer.
template <typename T>
class SmartBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "SmartBuffer holds plain elements only");

public:
    SmartBuffer() = default;
    SmartBuffer(const SmartBuffer&) = delete;
    SmartBuffer& operator=(const SmartBuffer&) = delete;
    ~SmartBuffer() { delete[] _data; }

    // Replaces the contents with count elements of source.
    //   source, count 0: empty, the array stays.
    //   no source, count 0: the array is freed.
    //   no source, count > 0: makes room for count elements (a new array of
    //     exactly count + 1 when the current one is smaller, old contents lost)
    //     and sets the length to count; the caller fills the elements.
    void assign(const T* source, uint64_t count) {
        if (_fixed) {
            return;
        }
        _length = 0;
        if (count == 0) {
            if (source == nullptr) {
                freeArray();
            }
            return;
        }
        if (source == nullptr) {
            if (_capacity < count) {
                replaceArray(count + 1, 0);
            }
            _length = count;
            return;
        }
        if (_capacity == 0) {
            replaceArray(count + 1, 0);
            copyIn(0, source, count);
        } else if (_capacity < count) {
            // The source may lie inside the old array: copy before freeing it.
            T* grown = allocateArray(grownCapacity(count));
            std::memcpy(grown, source, count * sizeof(T));
            adoptGrown(grown, grownCapacity(count));
        } else {
            _inPlaceCount++;
            copyIn(0, source, count);
        }
        _length = count;
    }

    // Appends count elements of source behind the current ones.
    //   no source, count 0: same as reset().
    //   no source, count > 0: makes sure the array holds count elements (a new
    //     array of count + 1, emptied, when it is smaller); copies nothing.
    void append(const T* source, uint64_t count) {
        if (_fixed || (source != nullptr && count == 0)) {
            return;
        }
        if (source == nullptr) {
            if (count == 0) {
                reset();
            } else if (_capacity < count) {
                replaceArray(count + 1, 0);
            }
            return;
        }
        const uint64_t needed = _length + count;
        if (_capacity == 0) {
            replaceArray(count + 1, 0);
        } else if (_capacity >= needed) {
            _inPlaceCount++;
        } else {
            const uint64_t capacity = grownCapacity(needed);
            T* grown = allocateArray(capacity);
            std::memcpy(grown, _data, _length * sizeof(T));
            // The source may lie inside the old array: copy before freeing it.
            std::memcpy(grown + _length, source, count * sizeof(T));
            adoptGrown(grown, capacity);
            _length = needed;
            return;
        }
        copyIn(_length, source, count);
        _length = needed;
    }

    // Frees the array, fixed or not, and leaves an empty, unfixed buffer.
    void reset() {
        freeArray();
        _fixed = false;
    }

    // Takes over an array allocated with new T[capacity] holding length
    // elements; the buffer becomes fixed and frees the array when reset or
    // destroyed.
    void adoptFixed(T* data, uint64_t capacity, uint64_t length) {
        delete[] _data;
        _data = data;
        _capacity = (data != nullptr) ? capacity : 0;
        _length = (length <= _capacity) ? length : _capacity;
        _fixed = true;
    }

    // For writers that filled the array themselves; never beyond the capacity.
    void setLength(uint64_t length) { _length = (length <= _capacity) ? length : _capacity; }

    T* data() { return _data; }
    const T* data() const { return _data; }
    uint64_t length() const { return _length; }
    uint64_t capacity() const { return _capacity; }
    bool isFixed() const { return _fixed; }
    uint64_t inPlaceCount() const { return _inPlaceCount; }
    uint64_t allocationCount() const { return _allocationCount; }

    // 2.5 x count + 1, computed in double precision and truncated.
    static uint64_t grownCapacity(uint64_t count) {
        return static_cast<uint64_t>(2.5 * static_cast<double>(count) + 1.0);
    }

private:
    T* allocateArray(uint64_t capacity) {
        _allocationCount++;
        return new T[capacity];
    }

    void replaceArray(uint64_t capacity, uint64_t length) {
        delete[] _data;
        _data = nullptr;
        _capacity = 0;
        _data = allocateArray(capacity);
        _capacity = capacity;
        _length = length;
    }

    void adoptGrown(T* grown, uint64_t capacity) {
        delete[] _data;
        _data = grown;
        _capacity = capacity;
    }

    void copyIn(uint64_t offset, const T* source, uint64_t count) {
        std::memmove(_data + offset, source, count * sizeof(T));
    }

    void freeArray() {
        delete[] _data;
        _data = nullptr;
        _capacity = 0;
        _length = 0;
    }

    T* _data = nullptr;
    uint64_t _capacity = 0;
    uint64_t _length = 0;
    bool _fixed = false;
    uint64_t _inPlaceCount = 0;     // writes that fitted in the existing array
    uint64_t _allocationCount = 0;  // arrays allocated over the buffer's life
};
