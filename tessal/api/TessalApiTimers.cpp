// The flat API's native high-resolution timer and group-by-group PCM power
// tracking. The calls check the library, post their work to "apiCallQ" and
// return; the timer's callback later runs on "engineMainQ".

#include <string>

#include "common/base/Logging.h"
#include "common/exec/TaskExecutor.h"
#include "tessal/api/ApplicationHighResTimerNotification.h"
#include "tessal/api/TessalApi.h"
#include "tessal/api/TessalApiInternal.h"
#include "tessal/engine/Engine.h"
#include "tessal/media/audio/TaskReference.h"

using namespace ApiInternal;

namespace {

constexpr const char* kTessalApiTimersTag = "====TessalInterface====";

// The ticks of every native timer come here: the callback of the timer
// registered now, if any. A tick of a timer just unregistered thus reaches
// nobody. Runs on "engineMainQ" under the engine's core-timer lock, which the
// removal of a registration from the engine also takes before the library
// lets the registration go, so the one read here stays alive for the call.
void dispatchNativeTimer(int32_t eventCode, uint64_t counter) {
    GlobalVars* globals = internal_getGlobalVars();
    if (globals == nullptr) {
        return;
    }
    ApplicationHighResTimerNotification* registered = globals->nativeTimerRegistration.load(std::memory_order_acquire);
    if (registered != nullptr && registered->getCallback() != nullptr) {
        registered->getCallback()(eventCode, counter);
    }
}

}  // namespace

GlobalVars::~GlobalVars() {
    if (ApplicationHighResTimerNotification* registered = nativeTimerRegistration.exchange(nullptr)) {
        registered->release();
    }
}

namespace {

constexpr const char* kUnregisterNativeTimer = "tessalUnregisterFromHighResolutionTimerNative";
constexpr const char* kRegisterNativeTimer = "tessalRegisterForHighResolutionTimerNative";

// The unregistration, under the hold of the call that asked for it.
int unregisterNativeTimer(const ApiHold& hold) {
    const int checked = checkReadyAndStarted(kUnregisterNativeTimer);
    if (checked != TESSAL_RESULT_OK) {
        return checked;
    }
    TESSAL_LOGD(kTessalApiTimersTag, "tessalUnregisterFromHighResolutionTimerNative()");
    ApplicationHighResTimerNotification* registered =
        internal_getGlobalVars()->nativeTimerRegistration.exchange(nullptr, std::memory_order_acq_rel);
    if (registered == nullptr) {
        return TESSAL_RESULT_OK;
    }
    // The task takes over the library's reference: it goes when the task has
    // run, after the engine has let the registration go, or when the task is
    // dropped.
    auto held = TaskReference<ApplicationHighResTimerNotification>::adopt(registered);
    hold.callQueue()->submit(kUnregisterNativeTimer, [held = std::move(held)] {
        if (Engine* engine = lib().engine.load(std::memory_order_acquire)) {
            engine->unregisterFromHighResTimer(held.get(), held->getIntervalNs());
        }
    });
    return TESSAL_RESULT_OK;
}

}  // namespace

int tessalUnregisterFromHighResolutionTimerNative(void) {
    return withApiHold(kUnregisterNativeTimer, &unregisterNativeTimer);
}

int tessalRegisterForHighResolutionTimerNative(uint32_t intervalMs, TessalNativeTimerCallback callback) {
    // Under the hold from the check on: a registration once published always
    // has its task posted to "apiCallQ", never refused by a shutdown between.
    return withApiHold(kRegisterNativeTimer, [&](const ApiHold& hold) {
        const int checked = checkReadyAndStarted(kRegisterNativeTimer);
        if (checked != TESSAL_RESULT_OK) {
            return checked;
        }
        TESSAL_LOGD(kTessalApiTimersTag, "tessalRegisterForHighResolutionTimerNative(%u)", intervalMs);
        if (intervalMs == 0 || callback == nullptr) {
            return unregisterNativeTimer(hold);
        }
        GlobalVars* globals = internal_getGlobalVars();
        if (globals->nativeTimerRegistration.load(std::memory_order_acquire) != nullptr) {
            return TESSAL_RESULT_ALREADY_REGISTERED;
        }
        const auto intervalNs = static_cast<uint64_t>(static_cast<double>(intervalMs) * 1000000.0);
        auto* registration = new ApplicationHighResTimerNotification(&dispatchNativeTimer, callback, intervalNs);
        // The library's reference and the register task's, both taken before
        // the record is published: an unregister on another thread may let
        // the library's go at once.
        registration->addHighResTimerRef();
        registration->addRef();
        auto held = TaskReference<ApplicationHighResTimerNotification>::adopt(registration);
        ApplicationHighResTimerNotification* expected = nullptr;
        if (!globals->nativeTimerRegistration.compare_exchange_strong(expected, registration,
                                                                      std::memory_order_acq_rel)) {
            // Another thread registered in between: its timer stays.
            registration->releaseHighResTimerRef();
            return TESSAL_RESULT_ALREADY_REGISTERED;
        }
        hold.callQueue()->submit(kRegisterNativeTimer, [held = std::move(held)] {
            if (Engine* engine = lib().engine.load(std::memory_order_acquire)) {
                engine->registerForHighResTimer(held.get(), held->getIntervalNs());
            }
        });
        return TESSAL_RESULT_OK;
    });
}

int tessalBeginGroupPcmPowerTracking(const char* id) {
    return postTextCall("tessalBeginGroupPcmPowerTracking", id, &Engine::beginGroupPcmPowerTracking);
}

int tessalEndGroupPcmPowerTracking(const char* id) {
    return postTextCall("tessalEndGroupPcmPowerTracking", id, &Engine::endGroupPcmPowerTracking);
}
