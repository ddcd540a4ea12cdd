// The flat API's audio device calls.

#include <shared_mutex>
#include <string>

#include "common/base/Logging.h"
#include "tessal/api/TessalApi.h"
#include "tessal/api/TessalApiInternal.h"
#include "tessal/engine/Engine.h"

using namespace ApiInternal;

namespace {

constexpr const char* kTessalApiDevicesTag = "====TessalInterface====";

}  // namespace

// ---------------------------------------------------------------------------
// Audio devices
// ---------------------------------------------------------------------------

const char* tessalGetAudioDevices(void) {
    std::string& text = threadResultText();
    text.clear();
    if (!isApiReady()) {
        if (!isTornDown()) {
            TESSAL_LOGW(kTessalApiDevicesTag, "not initialized");
        }
        return text.c_str();
    }
    std::shared_lock<std::shared_mutex> shared(lib().engineUseLock);
    if (Engine* engine = lib().engine.load(std::memory_order_acquire)) {
        engine->getAudioDevicesJson(text);
    }
    return text.c_str();
}
