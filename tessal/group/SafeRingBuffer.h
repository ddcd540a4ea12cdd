#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <type_traits>

// A fixed ring of N plain elements (a bridged talker's PCM: one second of
// 8000 Hz mono samples) with its own mutex, shared between whoever queues
// audio and whoever plays it out.
//
// Every plain operation takes the mutex for itself. A caller that must decide
// on the count and then take in one step holds lock() and uses the *Locked
// operations meanwhile.
//
// Writing never fails: when the items do not fit the free room the oldest
// items are overwritten, so the ring keeps the newest N.
template <typename T, size_t N>
class SafeRingBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "SafeRingBuffer holds plain elements only");
    static_assert(N > 0, "SafeRingBuffer needs room");

public:
    static constexpr size_t kCapacity = N;

    SafeRingBuffer() = default;
    SafeRingBuffer(const SafeRingBuffer&) = delete;
    SafeRingBuffer& operator=(const SafeRingBuffer&) = delete;

    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(_lock); }

    void write(const T* items, size_t count) {
        std::lock_guard<std::mutex> guard(_lock);
        writeLocked(items, count);
    }
    // Copies count items into out and removes them when at least count are
    // held; false (and nothing taken) otherwise.
    bool read(T* out, size_t count) {
        std::lock_guard<std::mutex> guard(_lock);
        return readLocked(out, count);
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(_lock);
        return _count;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(_lock);
        clearLocked();
    }

    // ---- With lock() held ----

    void writeLocked(const T* items, size_t count) {
        if (items == nullptr || count == 0) {
            return;
        }
        if (count > N) {
            // Only the newest N can stay.
            items += count - N;
            count = N;
        }
        const size_t room = N - _count;
        if (count > room) {
            _readIndex = (_readIndex + (count - room)) % N;
            _count = N;
        } else {
            _count += count;
        }
        const size_t first = std::min(count, N - _writeIndex);
        std::memcpy(_items + _writeIndex, items, first * sizeof(T));
        std::memcpy(_items, items + first, (count - first) * sizeof(T));
        _writeIndex = (_writeIndex + count) % N;
    }

    bool readLocked(T* out, size_t count) {
        if (count > _count || out == nullptr) {
            return false;
        }
        const size_t first = std::min(count, N - _readIndex);
        std::memcpy(out, _items + _readIndex, first * sizeof(T));
        std::memcpy(out + first, _items, (count - first) * sizeof(T));
        _readIndex = (_readIndex + count) % N;
        _count -= count;
        return true;
    }

    size_t countLocked() const { return _count; }

    // Removes the oldest count items (all when fewer are held); the number
    // removed.
    size_t discardLocked(size_t count) {
        count = std::min(count, _count);
        _readIndex = (_readIndex + count) % N;
        _count -= count;
        return count;
    }

    void clearLocked() {
        _count = 0;
        _readIndex = 0;
        _writeIndex = 0;
    }

private:
    std::mutex _lock;
    T _items[N] = {};        // guarded by _lock
    size_t _writeIndex = 0;  // guarded by _lock
    size_t _readIndex = 0;   // guarded by _lock
    size_t _count = 0;       // guarded by _lock
};
