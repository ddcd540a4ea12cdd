/*
 * Ends an object's use: returns it to its pool, or deletes it when it has none.
 */
#include "common/pools/IPooledObject.h"

#include "common/pools/IObjectPool.h"

void IPooledObject::release() {
    if (_pool != nullptr) {
        _pool->release(this);
    } else {
        delete this;
    }
}
