// The flat API's device calls: the audio-device list and its refresh, the
// application's own audio devices (register, feed, drain), file recordings
// of the default input, application network devices and the machine's
// network interfaces.
//
// Registration, feeding and draining reach the engine on the caller's thread
// (the engine's registries have their own locks); the refresh and the
// recordings go through "apiCallQ".

#include <string>

#include "common/base/Logging.h"
#include "common/net/UtilsSockets.h"
#include "config/DeviceDescriptors.h"
#include "tessal/api/TessalApi.h"
#include "tessal/api/TessalApiInternal.h"
#include "tessal/engine/Engine.h"

using namespace ApiInternal;

namespace {

constexpr const char* kTessalApiDevicesTag = "====TessalInterface====";

// Runs operation with the engine on the caller's thread, under the call's
// hold against a shutdown on another thread; the refusal of an uninitialised
// library when there is none.
template <typename Operation>
int withEngine(const char* call, Operation operation) {
    return withApiHold(call, [&](const ApiHold& hold) {
        Engine* engine = hold.engine();
        return engine != nullptr ? operation(*engine) : refuseNotInitialized(call);
    });
}

}  // namespace

// ---------------------------------------------------------------------------
// Audio devices
// ---------------------------------------------------------------------------

const char* tessalGetAudioDevices(void) {
    std::string& text = threadResultText();
    text.clear();
    // Built inside the engine on this thread: the hold keeps it in place.
    // The refusal names no call here.
    withApiHoldOr(
        [] {
            if (!isTornDown()) {
                TESSAL_LOGW(kTessalApiDevicesTag, "not initialized");
            }
        },
        [&](const ApiHold& hold) {
            if (Engine* engine = hold.engine()) {
                engine->getAudioDevicesJson(text);
            }
        });
    return text.c_str();
}

int tessalAudioDeviceRegister(const char* jsonDescriptor, TessalAudioDeviceCallback callback) {
    return withEngine("tessalAudioDeviceRegister", [&](Engine& engine) {
        TESSAL_LOGD(kTessalApiDevicesTag, "tessalAudioDeviceRegister(%s)",
                    jsonDescriptor != nullptr ? jsonDescriptor : "");
        return static_cast<int>(engine.audioDeviceRegister(jsonDescriptor, callback));
    });
}

int tessalAudioDeviceUnregister(int16_t deviceId) {
    return withEngine("tessalAudioDeviceUnregister", [&](Engine& engine) {
        TESSAL_LOGD(kTessalApiDevicesTag, "tessalAudioDeviceUnregister(%d)", static_cast<int>(deviceId));
        return static_cast<int>(engine.audioDeviceUnregister(deviceId));
    });
}

int tessalAudioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* buffer, int32_t count) {
    return withEngine("tessalAudioDeviceWriteBuffer", [&](Engine& engine) {
        if (buffer == nullptr || count < 1) {
            return TESSAL_RESULT_INVALID_PARAMETERS;
        }
        return static_cast<int>(
            engine.audioDeviceWriteBuffer(deviceId, instanceId, buffer, static_cast<size_t>(count)));
    });
}

int tessalAudioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer, int32_t capacity) {
    return withEngine("tessalAudioDeviceReadBuffer", [&](Engine& engine) {
        if (buffer == nullptr || capacity < 1) {
            return 0;
        }
        return static_cast<int>(
            engine.audioDeviceReadBuffer(deviceId, instanceId, buffer, static_cast<size_t>(capacity)));
    });
}

int tessalRefreshAudioDevices(void) {
    const int checked = checkReadyAndStarted("tessalRefreshAudioDevices");
    if (checked != TESSAL_RESULT_OK) {
        return checked;
    }
    TESSAL_LOGD(kTessalApiDevicesTag, "tessalRefreshAudioDevices");
    return postDirect("tessalRefreshAudioDevices", [](Engine& engine) { engine.refreshAudioDevices(); });
}

// ---------------------------------------------------------------------------
// File recordings
// ---------------------------------------------------------------------------

int tessalBeginFileRecording(const char* jsonRequest) {
    return postTextCall("tessalBeginFileRecording", jsonRequest, &Engine::beginFileRecording);
}

int tessalEndFileRecording(const char* id) {
    return postTextCall("tessalEndFileRecording", id, &Engine::endFileRecording);
}

// ---------------------------------------------------------------------------
// Network devices and interfaces
// ---------------------------------------------------------------------------

int tessalNetworkDeviceRegister(const char* jsonDescriptor, TessalNetworkDeviceCallback callback) {
    return withEngine("tessalNetworkDeviceRegister", [&](Engine& engine) {
        TESSAL_LOGD(kTessalApiDevicesTag, "tessalNetworkDeviceRegister(%s)",
                    jsonDescriptor != nullptr ? jsonDescriptor : "");
        return static_cast<int>(engine.networkDeviceRegister(jsonDescriptor, callback));
    });
}

int tessalNetworkDeviceUnregister(int16_t deviceId) {
    return withEngine("tessalNetworkDeviceUnregister", [&](Engine& engine) {
        TESSAL_LOGD(kTessalApiDevicesTag, "tessalNetworkDeviceUnregister(%d)", static_cast<int>(deviceId));
        return static_cast<int>(engine.networkDeviceUnregister(deviceId));
    });
}

const char* tessalGetNetworkInterfaceDevices(void) {
    std::string& text = threadResultText();
    text.clear();
    ConfigurationObjects::ListOfNetworkInterfaceDevice list;
    for (const Utils::NicInfo& nic : Utils::getNics()) {
        ConfigurationObjects::NetworkInterfaceDevice device;
        device.name = nic.name;
        device.friendlyName = nic.friendlyName;
        device.description = nic.description;
        device.family = nic.family;
        device.address = nic.address;
        device.available = nic.available;
        device.isLoopback = nic.isLoopback;
        device.supportsMulticast = nic.supportsMulticast;
        // hardwareAddress stays empty.
        list.list.push_back(device);
    }
    text = list.serialize();
    return text.c_str();
}
