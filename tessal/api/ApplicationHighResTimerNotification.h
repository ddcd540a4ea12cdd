#pragma once

#include <cstdint>

#include "common/base/ReferenceCountedObject.h"
#include "common/exec/IHighResTimerNotification.h"
#include "tessal/api/TessalApi.h"

// The core-timer registrant that stands for the application's native timer.
// Its three tick operations go through the dispatcher with the event code (1
// before the tick, 2 the tick, 3 after it) and the counter it was given; the
// library's dispatcher calls the callback of whichever native timer is
// registered at that moment, so a tick of a timer already unregistered
// reaches nobody. The interval and the callback are fixed at construction.
//
// References: the library holds one while the timer is registered with it,
// the engine one while the registrant is in its timer table; the last release
// deletes it. The ticks run on "engineMainQ".
class ApplicationHighResTimerNotification : public IHighResTimerNotification, public ReferenceCountedObject {
public:
    using Dispatcher = void (*)(int32_t eventCode, uint64_t counter);

    ApplicationHighResTimerNotification(Dispatcher dispatcher, TessalNativeTimerCallback callback,
                                        uint64_t intervalNs)
        : _intervalNs(intervalNs), _dispatcher(dispatcher), _callback(callback) {}

    void onHighResTimerPreTick(uint64_t, uint64_t nextCounter, uint64_t) override { dispatch(1, nextCounter); }
    void onHighResTimerTick(uint64_t, uint64_t counter) override { dispatch(2, counter); }
    void onHighResTimerPostTick(uint64_t, uint64_t nextCounter, uint64_t) override { dispatch(3, nextCounter); }
    void addHighResTimerRef() override { addRef(); }
    void releaseHighResTimerRef() override { release(); }

    uint64_t getIntervalNs() const { return _intervalNs; }
    TessalNativeTimerCallback getCallback() const { return _callback; }

private:
    void dispatch(int32_t eventCode, uint64_t counter) {
        if (_dispatcher != nullptr) {
            _dispatcher(eventCode, counter);
        }
    }

    const uint64_t _intervalNs;
    const Dispatcher _dispatcher;
    const TessalNativeTimerCallback _callback;
};
