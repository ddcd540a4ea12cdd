#pragma once

#include <cstddef>
#include <cstdint>

#include "common/pools/IPooledObject.h"
#include "common/pools/PoolMember.h"

class ReferencedBuffer;

// Datagrams of one connection that a transport reader handed to the group
// together, carried to the group's queue by one task. Filled on the reader
// thread, emptied by that task on "engineMainQ"; the group's pool recycles
// it, so a batch costs no allocation once enough are in circulation. The
// batch holds one reference on each buffer until the task has processed it.
class ReceiveBatch : public PoolMember<IPooledObject> {
public:
    static constexpr size_t kCapacity = 64;

    uint64_t connectionId = 0;
    uint64_t arrivedAtMs = 0;  // the group's steady clock when the reader handed the first one over
    size_t count = 0;
    ReferencedBuffer* buffers[kCapacity] = {};

    void resetForReuse() override {
        connectionId = 0;
        arrivedAtMs = 0;
        count = 0;
    }
    uint64_t getFootprintBytes() override { return sizeof(*this); }
};
