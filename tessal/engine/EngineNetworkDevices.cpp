// The engine's registry of application network devices: devices an
// application registers to carry groups' datagrams itself, found by name
// when a group opens its connection.

#include <strings.h>

#include <cstdint>

#include "common/base/Logging.h"
#include "config/DeviceDescriptors.h"
#include "tessal/engine/Engine.h"

namespace {
const char* const kEngineNetworkDevicesTag = "Engine";
}  // namespace

int32_t Engine::networkDeviceRegister(const char* json, TessalNetworkDeviceCallback callback) {
    ConfigurationObjects::NetworkDeviceDescriptor descriptor;
    if (json == nullptr || *json == '\0' || !descriptor.deserialize(json)) {
        TESSAL_LOGE(kEngineNetworkDevicesTag, "cannot parse network device descriptor JSON configuration");
        return -2;
    }
    auto* entry = new RegistryNetworkDevice();
    entry->callback = callback;
    std::lock_guard<std::mutex> guard(_networkRegistryLock);
    const int16_t id = nextFreeDeviceId(_lastNetworkDeviceId, _networkRegistry);
    descriptor.deviceId = id;
    entry->descriptor = descriptor;
    TESSAL_LOGD(kEngineNetworkDevicesTag, "networkDeviceRegister returning an id of %d", _lastNetworkDeviceId);
    entry->addRef();
    _networkRegistry.emplace(id, entry);
    return _lastNetworkDeviceId;
}

int32_t Engine::networkDeviceUnregister(int16_t deviceId) {
    std::lock_guard<std::mutex> guard(_networkRegistryLock);
    auto it = _networkRegistry.find(deviceId);
    if (it != _networkRegistry.end()) {
        // Transports made from the entry keep their own copy of the id and
        // the callback.
        it->second->release();
        _networkRegistry.erase(it);
    }
    return 0;
}

Engine::RegistryNetworkDevice* Engine::findNetworkDevice(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(_networkRegistryLock);
    for (auto& entry : _networkRegistry) {
        if (strcasecmp(entry.second->descriptor.name.c_str(), name) == 0) {
            entry.second->addRef();
            return entry.second;
        }
    }
    return nullptr;
}
