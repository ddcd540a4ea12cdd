/*
 * Hands the object back to its pool when it has one; otherwise it deletes it.
 */
#include "common/IPooledObject.h"

#include "common/IObjectPool.h"

void IPooledObject::release() {
    if (_pool != nullptr) {
        _pool->release(this);
    } else {
        delete this;
    }
}
