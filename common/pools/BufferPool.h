#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/pools/IPoolBase.h"
#include "common/pools/ReferencedBuffer.h"

// A pool of ReferencedBuffers. Returned buffers are kept on a LIFO stack (the
// most recently used, cache-warm one is reused first) within a limit on the
// bytes held or, only when no byte limit is set, on the count held; a limit on
// the buffers handed out makes allocation refuse once it is reached. With no
// limits the pool keeps every buffer it ever handed out.
//
// Any thread may allocate, and a buffer comes back on whichever thread drops
// its last reference. One mutex guards the counters, limits and stack; new
// buffers are constructed, and surplus ones freed, outside it.
//
// The pool must outlive every buffer it handed out.
class BufferPool : public IPoolBase {
public:
    BufferPool() = default;
    ~BufferPool() override;

    // A buffer holding one reference with the data part assigned from source
    // (SmartBuffer::assign rules: no source and a count only makes room), empty
    // side data and writer flags 0; null when the active limit is reached.
    ReferencedBuffer* allocate(const uint8_t* source, uint64_t count);

    std::string getStatsText() override;
    void setMaxPooledBytes(uint64_t value) override;
    void setMaxPooledObjects(uint64_t value) override;
    void setMaxActiveObjects(uint64_t value) override;
    void getStats(PoolStats& stats) override;
    void performHousekeeping() override {}

private:
    friend class ReferencedBuffer;

    // Called by the buffer's last release.
    void release(ReferencedBuffer* buffer);

    std::mutex _lock;
    std::vector<ReferencedBuffer*> _held;  // guarded by _lock; the back is the top
};
