// The flat API's platform calls: change notices and services found by the
// platform's own service discovery, handed to the engine through "apiCallQ";
// and the two requests the engine's discovery makes of the platform, which
// this platform does not serve.

#include <string>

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

int tessalPlatformServiceDiscovered(const char* id, const char* jsonServiceInformation) {
    const int checked = checkReadyAndStarted("tessalPlatformServiceDiscovered");
    if (checked != TESSAL_RESULT_OK) {
        return checked;
    }
    std::string key = copyApiText(id);
    std::string json = copyApiText(jsonServiceInformation);
    TESSAL_LOGD(kTessalApiPlatformTag, "tessalPlatformServiceDiscovered(%s, %s)", key.c_str(), json.c_str());
    return postDirect("tessalPlatformServiceDiscovered", [key = std::move(key), json = std::move(json)](Engine& e) {
        e.platformServiceDiscovered(key.c_str(), json.c_str());
    });
}

int tessalPlatformServiceRediscovered(const char* id, const char* jsonServiceInformation) {
    const int checked = checkReadyAndStarted("tessalPlatformServiceRediscovered");
    if (checked != TESSAL_RESULT_OK) {
        return checked;
    }
    std::string key = copyApiText(id);
    std::string json = copyApiText(jsonServiceInformation);
    TESSAL_LOGD(kTessalApiPlatformTag, "tessalPlatformServiceRediscovered(%s, %s)", key.c_str(), json.c_str());
    return postDirect("tessalPlatformServiceRediscovered", [key = std::move(key), json = std::move(json)](Engine& e) {
        e.platformServiceRediscovered(key.c_str(), json.c_str());
    });
}

int tessalPlatformServiceUndiscovered(const char* id) {
    return postTextCall("tessalPlatformServiceUndiscovered", id, &Engine::platformServiceUndiscovered);
}
