#pragma once

// The process's heap as its allocator counts it: how much is handed out, and
// giving back to the system the pages it holds free.
//
// Any thread. A build with AddressSanitizer or ThreadSanitizer allocates
// through the sanitizer's allocator; the count is then that allocator's own.

#include <cstdint>

namespace Sys {

// Bytes handed out by the allocator and not yet freed, every thread's
// together. Other threads allocate meanwhile, so a difference between two
// readings is exact only while nothing else runs.
uint64_t heapBytesInUse();

// Asks the allocator to give the free pages it keeps back to the system (the
// C library keeps freed memory for reuse, and in the middle of its heap it
// never returns it by itself). Costs a walk over the heap: for after a large
// release, not for the packet path.
void returnFreeHeapToSystem();

}  // namespace Sys
