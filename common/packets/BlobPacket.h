#pragma once

#include "common/base/SmartBuffer.h"
#include "common/packets/IPooledPacket.h"
#include "common/pools/PoolMember.h"

// An opaque pooled message: a group's presence messages, raw payloads and
// ranger packets. Its bytes survive a trip through the pool and stay until the
// next setData.
class BlobPacket : public PoolMember<IPooledPacket> {
public:
    BlobPacket() = default;

    uint8_t* getData() override { return _buffer.data(); }
    size_t getSize() override { return static_cast<size_t>(_buffer.length()); }

    // No bytes or a count of 0 frees the storage (also an adopted one);
    // otherwise the bytes are copied under the growth rule of SmartBuffer.
    void setData(const uint8_t* data, size_t count) override;

    bool encryptInto(Crypto::Transformer* transformer, SmartBuffer<uint8_t>& scratch) override;

    void resetForReuse() override {}

    uint64_t getFootprintBytes() override { return _buffer.capacity() + sizeof(BlobPacket); }

    SmartBuffer<uint8_t>& buffer() { return _buffer; }

private:
    SmartBuffer<uint8_t> _buffer;
};
