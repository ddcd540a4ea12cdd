/*
 * Hands out pooled ReferencedBuffers, making a new one on a miss.
 */
#include "common/pools/BufferPool.h"

BufferPool::BufferPool() : PoolImpl(kHooks) {}

ReferencedBuffer* BufferPool::allocate(const uint8_t* source, uint64_t count) {
    PoolCore::Outcome_t outcome;
    auto* buffer = static_cast<ReferencedBuffer*>(_core.take(outcome));
    if (outcome == PoolCore::ocDenied) {
        return nullptr;
    }
    if (outcome == PoolCore::ocMiss) {
        buffer = new ReferencedBuffer(this);
    }
    // Side data keeps its array for reuse and only its length is cleared; an adopted fixed area is
    // left untouched.
    if (!buffer->_sideData.isFixed()) {
        buffer->_sideData.setLength(0);
    }
    buffer->assign(source, count);
    // Fresh or back from the pool, nobody else holds it.
    buffer->takeFirstReference();
    return buffer;
}
