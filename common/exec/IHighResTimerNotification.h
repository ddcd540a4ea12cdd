#pragma once

#include <cstdint>

// An object ticked by a high-resolution timer of a given interval. On every
// tick each registrant of the interval gets its pre-tick call, then each its
// tick call, then each its post-tick call. The counter is the registrant's own,
// kept by whoever fans the tick out and 0 when the interval's timer starts.
class IHighResTimerNotification {
public:
    virtual ~IHighResTimerNotification() = default;

    virtual void onHighResTimerPreTick(uint64_t intervalNs, uint64_t nextCounter, uint64_t counter) = 0;
    virtual void onHighResTimerTick(uint64_t intervalNs, uint64_t counter) = 0;
    virtual void onHighResTimerPostTick(uint64_t intervalNs, uint64_t nextCounter, uint64_t counter) = 0;

    // Once when registered (the registry holds a reference from then on) and
    // once when unregistered.
    virtual void addHighResTimerRef() = 0;
    virtual void releaseHighResTimerRef() = 0;
};
