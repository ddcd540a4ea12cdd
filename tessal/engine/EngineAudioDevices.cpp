#include "common/base/Logging.h"
#include "common/exec/TaskExecutor.h"
#include "config/DeviceDescriptors.h"
#include "tessal/engine/Engine.h"

namespace {
const char* const kEngineAudioDevicesTag = "Engine";
}  // namespace

void Engine::getAudioDevicesJson(std::string& out) {
    TESSAL_LOGD(kEngineAudioDevicesTag, "{%p} getAudioDevicesJson", static_cast<void*>(this));
    out.clear();
    std::string built;
    _mainQ->submitAndWait("getAudioDevicesJson", [&built] {
        // The audio-device registry comes with the engine's audio devices;
        // until then it holds no device and the list is empty.
        ConfigurationObjects::ListOfAudioDeviceDescriptor list;
        built = list.serialize();
    });
    out = built;
}
