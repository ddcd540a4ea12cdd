#pragma once

#include <cstdint>

#include "common/pools/PoolCore.h"
#include "common/pools/ReferencedBuffer.h"

// A pool of ReferencedBuffers. Returned buffers are kept on a LIFO stack (the
// most recently used, cache-warm one is reused first) within a limit on the
// bytes held or, only when no byte limit is set, on the count held; a limit on
// the buffers handed out makes allocation refuse once it is reached. With no
// limits the pool keeps every buffer it ever handed out. Limits, counters and
// stacks are the PoolCore's: allocate and release are on the packet path and
// go through the calling thread's own cache, taking no lock shared by the
// threads unless that cache must be refilled, spilled, or given more of the
// limits (PoolCore.h says why the limits still hold).
//
// Any thread may allocate, and a buffer comes back on whichever thread drops
// its last reference. The pool must outlive every buffer it handed out.
class BufferPool : public PoolImpl<IPoolBase> {
public:
    BufferPool();

    // A buffer holding one reference with the data part assigned from source
    // (SmartBuffer::assign rules: no source and a count only makes room), empty
    // side data and writer flags 0; null when the active limit is reached.
    ReferencedBuffer* allocate(const uint8_t* source, uint64_t count);

private:
    friend class ReferencedBuffer;

    static void destroyBuffer(void* object) { delete static_cast<ReferencedBuffer*>(object); }
    static uint64_t footprintOf(void* object) { return static_cast<ReferencedBuffer*>(object)->getFootprintBytes(); }
    static constexpr PoolCore::ObjectHooks kHooks{&destroyBuffer, &footprintOf, nullptr};

    // Called by the buffer's last release.
    void release(ReferencedBuffer* buffer) { _core.giveBack(buffer, kHooks); }
};
