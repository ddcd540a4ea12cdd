#pragma once

#include <cstdint>

// A memory budget that recording buffers take their bytes from and give them
// back to. It has a lock of its own; callers never hold theirs across a call
// that could wait on it for long.
class IQuotaManager {
public:
    virtual ~IQuotaManager() = default;

    // Grants between 0 and bytes bytes; returns the grant.
    virtual uint64_t allocateQuotaBytes(uint64_t bytes) = 0;
    // Gives back bytes granted earlier.
    virtual void releaseQuotaBytes(uint64_t bytes) = 0;
};
