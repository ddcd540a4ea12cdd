/*
 * Sends a buffer back to its creating pool once its last reference drops.
 */
#include "common/pools/ReferencedBuffer.h"

#include "common/pools/BufferPool.h"

void ReferencedBuffer::onLastRelease() {
    _pool->release(this);
}
