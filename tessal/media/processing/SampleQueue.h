#pragma once

// Removal from the front of a SmartBuffer used as a sample queue by the voice
// processing classes: the remaining elements move to the front, the array
// stays. A fixed buffer is left as it is.

#include <cstdint>
#include <cstring>

#include "common/base/SmartBuffer.h"

namespace AudioUtils {

template <typename T>
void consumeFront(SmartBuffer<T>& buffer, uint64_t count) {
    if (buffer.isFixed() || count == 0) {
        return;
    }
    const uint64_t length = buffer.length();
    const uint64_t removed = (count < length) ? count : length;
    if (removed < length) {
        std::memmove(buffer.data(), buffer.data() + removed, (length - removed) * sizeof(T));
    }
    buffer.setLength(length - removed);
}

}  // namespace AudioUtils
