#include "common/sys/HeapMemory.h"

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESSAL_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TESSAL_SANITIZER_ALLOCATOR 1
#endif
#endif

#ifdef TESSAL_SANITIZER_ALLOCATOR
// The sanitizer runtimes' own count (their public allocator interface).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace Sys {

uint64_t heapBytesInUse() {
#ifdef TESSAL_SANITIZER_ALLOCATOR
    return static_cast<uint64_t>(__sanitizer_get_current_allocated_bytes());
#else
    // Every arena's chunks in use, and the blocks mapped for large requests.
    const struct mallinfo2 info = mallinfo2();
    return static_cast<uint64_t>(info.uordblks) + static_cast<uint64_t>(info.hblkhd);
#endif
}

void returnFreeHeapToSystem() {
#ifndef TESSAL_SANITIZER_ALLOCATOR
    malloc_trim(0);
#endif
}

}  // namespace Sys
