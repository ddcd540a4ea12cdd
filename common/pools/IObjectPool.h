#pragma once

#include "common/pools/IPoolBase.h"
#include "common/pools/IPooledObject.h"

// A pool of IPooledObjects with the common limits and counters.
class IObjectPool : public IPoolBase {
public:
    // Deletes every object held; pooled objects and bytes become 0, the other
    // counters stay.
    virtual void clear() = 0;

    // An object ready for use (reset), or null when the active limit is reached.
    virtual IPooledObject* allocate() = 0;

    // Takes an object back from IPooledObject::release; null is ignored.
    virtual void release(IPooledObject* object) = 0;
};
