// The flat API's platform calls: change notices and services found by the
// platform's own service discovery, handed to the engine through "apiCallQ";
// and the two requests the engine's discovery makes of the platform, which
// this platform does not serve.

#include <string>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "tessal/api/TessalApi.h"
#include "tessal/api/TessalApiInternal.h"
#include "tessal/discovery/DiscoveryShared.h"
#include "tessal/engine/Engine.h"

using namespace ApiInternal;

namespace {

constexpr const char* kTessalApiPlatformTag = "====TessalInterface====";

}  // namespace

void PlatformRequestBeginServiceDiscovery(const char*, uint64_t) {
    if (internal_getLogger() != nullptr) {
        TESSAL_LOGF(kTessalApiPlatformTag, "%s not defined for this platform", "PlatformRequestBeginServiceDiscovery");
    }
}

void PlatformRequestEndServiceDiscovery(const char*, uint64_t) {
    if (internal_getLogger() != nullptr) {
        TESSAL_LOGF(kTessalApiPlatformTag, "%s not defined for this platform", "PlatformRequestEndServiceDiscovery");
    }
}

void internal_installPlatformServiceBrowser() {
    Discovery::SharedState& shared = Discovery::sharedState();
    shared.beginServiceDiscovery.store(&PlatformRequestBeginServiceDiscovery);
    shared.endServiceDiscovery.store(&PlatformRequestEndServiceDiscovery);
}

int tessalPlatformNotifyChanges(const char* jsonChanges) {
    TESSAL_LOGD(kTessalApiPlatformTag, "tessalPlatformNotifyChanges");
    if (!isApiReady()) {
        return refuseNotInitialized("tessalPlatformNotifyChanges");
    }
    TESSAL_LOGD(kTessalApiPlatformTag, "tessalPlatformNotifyChanges()");
    return postDirect("tessalPlatformNotifyChanges", [changes = copyApiText(jsonChanges)](Engine& engine) {
        engine.platformNotifyChanges(changes.c_str());
    });
}

namespace {

// A service call with its key and record: both checks, the copies, the debug
// line "<call>(<key>, <record>)" and the task named after the call.
int postServiceCall(const char* call, const char* id, const char* json,
                    void (Engine::*operation)(const char*, const char*)) {
    const int checked = checkReadyAndStarted(call);
    if (checked != TESSAL_RESULT_OK) {
        return checked;
    }
    std::string key = copyApiText(id);
    std::string record = copyApiText(json);
    // What the platform's browse found on the network.
    TESSAL_LOGD(kTessalApiPlatformTag, "%s(%s, %s)", call, LimitedLog::Quoted(key).c_str(),
                LimitedLog::Quoted(record).c_str());
    return postDirect(call, [key = std::move(key), record = std::move(record), operation](Engine& engine) {
        (engine.*operation)(key.c_str(), record.c_str());
    });
}

}  // namespace

int tessalPlatformServiceDiscovered(const char* id, const char* jsonServiceInformation) {
    return postServiceCall("tessalPlatformServiceDiscovered", id, jsonServiceInformation,
                           &Engine::platformServiceDiscovered);
}

int tessalPlatformServiceRediscovered(const char* id, const char* jsonServiceInformation) {
    return postServiceCall("tessalPlatformServiceRediscovered", id, jsonServiceInformation,
                           &Engine::platformServiceRediscovered);
}

int tessalPlatformServiceUndiscovered(const char* id) {
    return postTextCall("tessalPlatformServiceUndiscovered", id, &Engine::platformServiceUndiscovered);
}
