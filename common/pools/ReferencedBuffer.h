#pragma once

#include <cstdint>

#include "common/base/ReferenceCountedObject.h"
#include "common/base/SmartBuffer.h"

class BufferPool;

// A reference-counted packet buffer: the bytes of a datagram, stream message or
// audio block, and a second area for side data (the sender's socket address of
// a received datagram). It comes from a BufferPool and goes back to it when its
// last reference is released, on the releasing thread.
//
// The contents are not locked: a holder writes only while no other thread
// reads, and buffers pass between threads through task queues.
class ReferencedBuffer final : public ReferenceCountedObject {
public:
    // Hands the buffer back to its pool instead of deleting it.
    void onLastRelease() override;

    // Replaces the data part (SmartBuffer::assign rules) and clears the writer
    // flags.
    void assign(const uint8_t* source, uint64_t count) {
        _data.assign(source, count);
        _writerFlags = 0;
    }

    SmartBuffer<uint8_t>& data() { return _data; }
    SmartBuffer<uint8_t>& sideData() { return _sideData; }

    // Interpreted by whoever consumes the buffer.
    uint32_t getWriterFlags() const { return _writerFlags; }
    void setWriterFlags(uint32_t flags) { _writerFlags = flags; }

    BufferPool* getPool() const { return _pool; }

    // What the buffer holds, for the pool's byte accounting.
    uint64_t getFootprintBytes() const { return _data.capacity() + _sideData.capacity() + sizeof(ReferencedBuffer); }

private:
    friend class BufferPool;

    explicit ReferencedBuffer(BufferPool* pool) : _pool(pool) {}
    ~ReferencedBuffer() override = default;

    BufferPool* const _pool;  // the pool that created it, never null
    SmartBuffer<uint8_t> _data;
    uint32_t _writerFlags = 0;
    SmartBuffer<uint8_t> _sideData;
};
