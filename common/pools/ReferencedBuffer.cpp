#include "common/pools/ReferencedBuffer.h"

#include "common/pools/BufferPool.h"

void ReferencedBuffer::onLastRelease() {
    _pool->release(this);
}

void ReferencedBuffer::assign(const uint8_t* source, uint64_t count) {
    _data.assign(source, count);
    _writerFlags = 0;
}
