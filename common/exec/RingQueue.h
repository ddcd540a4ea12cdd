#pragma once

#include <cstddef>
#include <utility>
#include <vector>

// A double-ended queue over one circular array that grows by doubling. Unlike
// std::deque it allocates nothing while it stays within its capacity, so a
// steady producer/consumer pair never meets in the allocator; it gives its
// memory back when it empties after having grown past kKeptCapacity.
//
// T must be default-constructible and move-assignable; a slot that is not in
// use holds a default-constructed T. Not thread-safe: the owner locks.
template <typename T>
class RingQueue {
public:
    static constexpr size_t kInitialCapacity = 64;
    static constexpr size_t kKeptCapacity = 4096;

    size_t size() const { return _size; }
    bool empty() const { return _size == 0; }

    // Elements by position from the front.
    T& operator[](size_t index) { return _slots[slotOf(index)]; }
    const T& operator[](size_t index) const { return _slots[slotOf(index)]; }
    T& front() { return _slots[_head]; }

    void push_back(T&& value) {
        reserveOneMore();
        _slots[slotOf(_size)] = std::move(value);
        ++_size;
    }

    void push_front(T&& value) {
        reserveOneMore();
        _head = (_head + _slots.size() - 1) & mask();
        _slots[_head] = std::move(value);
        ++_size;
    }

    void pop_front() {
        _slots[_head] = T();
        _head = (_head + 1) & mask();
        --_size;
        releaseWhenEmpty();
    }

    // Puts value at position index (0 is the front), moving the elements from
    // there on one place back.
    void insert(size_t index, T&& value) {
        if (index == 0) {
            push_front(std::move(value));
            return;
        }
        reserveOneMore();
        for (size_t i = _size; i > index; --i) {
            _slots[slotOf(i)] = std::move(_slots[slotOf(i - 1)]);
        }
        _slots[slotOf(index)] = std::move(value);
        ++_size;
    }

    // Exchanges contents and storage with another queue, allocating nothing.
    void swap(RingQueue& other) noexcept {
        _slots.swap(other._slots);
        std::swap(_head, other._head);
        std::swap(_size, other._size);
    }

    // Drops the elements from position count on.
    void truncate(size_t count) {
        while (_size > count) {
            --_size;
            _slots[slotOf(_size)] = T();
        }
        releaseWhenEmpty();
    }

private:
    size_t mask() const { return _slots.size() - 1; }
    size_t slotOf(size_t index) const { return (_head + index) & mask(); }

    void reserveOneMore() {
        if (_size < _slots.size()) {
            return;
        }
        std::vector<T> grown(_slots.empty() ? kInitialCapacity : _slots.size() * 2);
        for (size_t i = 0; i < _size; ++i) {
            grown[i] = std::move(_slots[slotOf(i)]);
        }
        _slots.swap(grown);
        _head = 0;
    }

    void releaseWhenEmpty() {
        if (_size == 0 && _slots.size() > kKeptCapacity) {
            std::vector<T>().swap(_slots);
            _head = 0;
        }
    }

    std::vector<T> _slots;  // capacity: 0 or a power of two
    size_t _head = 0;
    size_t _size = 0;
};
