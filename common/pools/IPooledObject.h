#pragma once

#include <cstdint>

class IObjectPool;

// An object that may belong to a pool. Its user ends its use with release()
// exactly once: the object then goes back to its pool, which keeps it for the
// next user or frees it, or, when it belongs to no pool, deletes itself.
// PoolMember (PoolMember.h) gives the membership part.
class IPooledObject {
public:
    virtual ~IPooledObject() = default;

    // Prepares the object for its next user.
    virtual void resetForReuse() = 0;

    // Set by the pool that created the object.
    virtual void setPool(IObjectPool* pool) = 0;

    virtual void release() = 0;

    // Memory the object holds, for the pool's byte accounting.
    virtual uint64_t getFootprintBytes() = 0;
};
