#pragma once

#include "common/pools/IObjectPool.h"

// The pool membership of a pooled object: Base is IPooledObject or an
// interface built on it (IPooledPacket). release() hands the object back to
// the pool that made it, or deletes it when it belongs to no pool.
template <class Base>
class PoolMember : public Base {
public:
    PoolMember() = default;
    PoolMember(const PoolMember&) = delete;
    PoolMember& operator=(const PoolMember&) = delete;

    void setPool(IObjectPool* pool) override { _pool = pool; }

    void release() override {
        if (_pool != nullptr) {
            _pool->release(this);
        } else {
            delete this;
        }
    }

private:
    IObjectPool* _pool = nullptr;
};
