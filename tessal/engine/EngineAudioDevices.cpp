// The engine's audio device registry: built from the platform and the policy,
// refreshed on request, listed for the application, and extended by the
// application's own devices, which the application feeds and drains itself.

#include "common/base/Logging.h"
#include "common/exec/TaskExecutor.h"
#include "common/pools/ReferencedBuffer.h"
#include "config/DeviceDescriptors.h"
#include "tessal/engine/Engine.h"
#include "tessal/media/audio/AudioInput.h"
#include "tessal/media/audio/TaskReference.h"
#include "tessal/media/devices/ApplicationMicrophone.h"
#include "tessal/media/devices/ApplicationSpeaker.h"

namespace {

// Keeps the engine's audio device registry, a map from 16-bit ids to reference-counted
// RegistryAudioDevice entries guarded by _audioRegistryLock. When audio is enabled, a rebuild
// collects input and output records from the policy or the platform, adds the null speaker and the
// policy's named devices, and merges them into the map, reusing matching entries and giving new
// ones fresh ids. Listing serializes the map to JSON on the "engineMainQ" executor. Application
// devices are added with a callback, fed through tasks queued on that executor, and drained
// directly on the caller's thread.
const char* const kEngineAudioDevicesTag = "Engine";

using PlatformDevices = std::vector<AudioUtils::PlatformAudioDevice>;

// A policy device as a platform record; the policy's two lists name the
// hardware id differently ("hardwareId", a named device's "id").
template <typename PolicyDevice>
AudioUtils::PlatformAudioDevice asPlatformDevice(const PolicyDevice& d, const std::string& hardwareId) {
    AudioUtils::PlatformAudioDevice out;
    out.hardwareId = hardwareId;
    out.name = d.name;
    out.manufacturer = d.manufacturer;
    out.model = d.model;
    out.serialNumber = d.serialNumber;
    out.isDefault = d.isDefault;
    out.type = d.type;
    out.extra = d.extra;
    return out;
}

// The record's hardware id and name are fixed, so sameDevice matches it on every rebuild and the
// null speaker keeps a single registry id.
AudioUtils::PlatformAudioDevice nullSpeakerRecord() {
    AudioUtils::PlatformAudioDevice out;
    out.hardwareId = Engine::kNullSpeakerName;
    out.name = Engine::kNullSpeakerName;
    out.manufacturer = "Tessal";
    out.isDefault = false;
    return out;
}

// Everything but isDefault decides whether two records are one device.
bool sameDevice(const ConfigurationObjects::AudioDeviceDescriptor& entry, const AudioUtils::PlatformAudioDevice& d) {
    // Leaving isDefault out means a device that becomes or stops being the default still matches
    // its entry and keeps its id; the merge then only sets isPresent, so the stored isDefault is
    // not updated.
    return entry.name == d.name && entry.manufacturer == d.manufacturer && entry.model == d.model &&
           entry.hardwareId == d.hardwareId && entry.serialNumber == d.serialNumber && entry.type == d.type &&
           entry.extra == d.extra;
}

}  // namespace

// The platform's result is discarded, so the list keeps whatever it held at failure; callers pass
// 0 for inputs and 1 for outputs.
void Engine::listPlatformAudioDevices(int32_t direction, std::vector<AudioUtils::PlatformAudioDevice>& list) {
    (void)AudioUtils::getPlatformAudioDevices(direction, list);
}

// With audio disabled this returns before touching the registry, even when clear is set.
void Engine::rebuildAudioDeviceRegistry(bool clear) {
    const auto& audio = _policy.audio;
    if (!audio.enabled) {
        return;
    }
    PlatformDevices inputs;
    PlatformDevices outputs;
    // With hardware audio off both lists stay empty, so only the null speaker and the named
    // devices reach the merge.
    if (!audio.hardwareEnabled) {
        TESSAL_LOGI(kEngineAudioDevicesTag, "hardware audio disabled");
    } else {
        // A non-empty policy list replaces platform enumeration for that direction entirely.
        if (!audio.registry.inputs.empty()) {
            for (const auto& d : audio.registry.inputs) {
                inputs.push_back(asPlatformDevice(d, d.hardwareId));
            }
        } else {
            listPlatformAudioDevices(0, inputs);
        }
        if (!audio.registry.outputs.empty()) {
            for (const auto& d : audio.registry.outputs) {
                outputs.push_back(asPlatformDevice(d, d.hardwareId));
            }
        } else {
            listPlatformAudioDevices(1, outputs);
        }
    }
    outputs.push_back(nullSpeakerRecord());

    // The lists are built before the lock is taken, so platform enumeration does not run under it.
    std::lock_guard<std::mutex> guard(_audioRegistryLock);
    // Clearing releases every entry, application devices included, and the merge then assigns all
    // devices new ids; refreshAudioDevices passes false so existing ids survive.
    if (clear) {
        releaseRegistry(_audioRegistry);
    }
    mergeAudioDevices(inputs, outputs);
}

// Callers must hold _audioRegistryLock.
void Engine::mergeAudioDevices(const PlatformDevices& inputs, const PlatformDevices& outputs) {
    // Entries that match nothing in this pass stay in the map with isPresent false.
    for (auto& entry : _audioRegistry) {
        entry.second->descriptor.isPresent = false;
    }
    PlatformDevices namedInputs;
    for (const auto& d : _policy.namedAudioDevices.inputs) {
        namedInputs.push_back(asPlatformDevice(d, d.id));
    }
    PlatformDevices namedOutputs;
    for (const auto& d : _policy.namedAudioDevices.outputs) {
        namedOutputs.push_back(asPlatformDevice(d, d.id));
    }
    using Direction = ConfigurationObjects::AudioDeviceDescriptor::Direction_t;
    // New ids are handed out in this order: platform inputs, named inputs, outputs, named outputs.
    const std::pair<const PlatformDevices*, Direction> groups[] = {
        {&inputs, Direction::dirInput},
        {&namedInputs, Direction::dirInput},
        {&outputs, Direction::dirOutput},
        {&namedOutputs, Direction::dirOutput},
    };
    for (const auto& [devices, direction] : groups) {
        for (const auto& device : *devices) {
            RegistryAudioDevice* known = nullptr;
            for (auto& entry : _audioRegistry) {
                // A match also needs the same direction, so one device listed as both input and
                // output gets two entries.
                if (entry.second->descriptor.direction == direction && sameDevice(entry.second->descriptor, device)) {
                    known = entry.second;
                    break;
                }
            }
            if (known != nullptr) {
                known->descriptor.isPresent = true;
                continue;
            }
            auto* added = new RegistryAudioDevice();
            auto& d = added->descriptor;
            d.deviceId = ++_lastAudioDeviceId;
            d.name = device.name;
            d.manufacturer = device.manufacturer;
            d.model = device.model;
            d.hardwareId = device.hardwareId;
            d.serialNumber = device.serialNumber;
            d.isDefault = device.isDefault;
            d.type = device.type;
            d.extra = device.extra;
            d.direction = direction;
            d.samplingRate = _policy.audio.internalRate;
            d.channels = _policy.audio.internalChannels;
            d.boostPercentage = 0;
            d.isAdad = false;
            d.isPresent = true;
            // This reference belongs to the registry; it is dropped by a later collision, by
            // unregistering or by releaseRegistry.
            added->addRef();
            // Only the low 16 bits become the key: a counter of 65536 gives id 0, and 65535 gives
            // -1.
            const auto id = static_cast<int16_t>(_lastAudioDeviceId & 0xffff);
            auto it = _audioRegistry.find(id);
            if (it != _audioRegistry.end()) {
                // Only after the 16-bit ids have wrapped: the newer device
                // takes the id.
                it->second->release();
                it->second = added;
            } else {
                _audioRegistry.emplace(id, added);
            }
        }
    }
}

std::string Engine::audioDevicesJsonLocked() {
    ConfigurationObjects::ListOfAudioDeviceDescriptor list;
    for (const auto& entry : _audioRegistry) {
        list.list.push_back(entry.second->descriptor);
    }
    return list.serialize();
}

// Each lock is released before the next is taken, so the two are never held together.
void Engine::releaseDeviceRegistries() {
    {
        std::lock_guard<std::mutex> guard(_audioRegistryLock);
        releaseRegistry(_audioRegistry);
    }
    std::lock_guard<std::mutex> guard(_networkRegistryLock);
    releaseRegistry(_networkRegistry);
}

void Engine::refreshAudioDevices() {
    // The refresh runs later on "engineMainQ"; this call returns at once.
    _mainQ->submit("refreshAudioDevices", [this] {
        TESSAL_LOGD(kEngineAudioDevicesTag, "refreshAudioDevices");
        rebuildAudioDeviceRegistry(false);
        std::string list;
        {
            std::lock_guard<std::mutex> guard(_audioRegistryLock);
            list = audioDevicesJsonLocked();
        }
        // The callback runs after the lock is released, so it can call getAudioDevicesJson, which
        // takes the same non-recursive mutex on this executor.
        onEngineAudioDevicesRefreshed(list.c_str());
    });
}

void Engine::getAudioDevicesJson(std::string& out) {
    TESSAL_LOGD(kEngineAudioDevicesTag, "{%p} getAudioDevicesJson", static_cast<void*>(this));
    out.clear();
    // An application callback runs on "engineMainQ": waiting there for a task
    // of the same executor would never end.
    if (TaskExecutor::current() == _mainQ) {
        std::lock_guard<std::mutex> guard(_audioRegistryLock);
        out = audioDevicesJsonLocked();
        return;
    }
    std::string built;
    // The caller blocks until the main queue has built the JSON under the lock.
    _mainQ->submitAndWait("getAudioDevicesJson", [this, &built] {
        std::lock_guard<std::mutex> guard(_audioRegistryLock);
        built = audioDevicesJsonLocked();
    });
    out = built;
}

// ---- Application devices ----

int32_t Engine::audioDeviceRegister(const char* json, TessalAudioDeviceCallback callback) {
    // Every validation failure below returns -2.
    ConfigurationObjects::AudioDeviceDescriptor descriptor;
    if (json == nullptr || *json == '\0' || !descriptor.deserialize(json)) {
        TESSAL_LOGE(kEngineAudioDevicesTag, "cannot parse audio device descriptor JSON configuration");
        return -2;
    }
    // Only 8000 or 16000 Hz with one or two channels is accepted.
    if (descriptor.samplingRate != 8000 && descriptor.samplingRate != 16000) {
        TESSAL_LOGE(kEngineAudioDevicesTag, "audio device descriptor has an invalid sampling rate");
        return -2;
    }
    if (descriptor.channels != 1 && descriptor.channels != 2) {
        TESSAL_LOGE(kEngineAudioDevicesTag, "audio device descriptor has an invalid channel count");
        return -2;
    }
    if (descriptor.direction != ConfigurationObjects::AudioDeviceDescriptor::dirInput &&
        descriptor.direction != ConfigurationObjects::AudioDeviceDescriptor::dirOutput) {
        TESSAL_LOGE(kEngineAudioDevicesTag, "audio device descriptor has an invalid direction");
        return -2;
    }

    // The entry is created before the lock is taken; only id selection and insertion run under it.
    auto* entry = new RegistryAudioDevice();
    entry->callback = callback;
    std::lock_guard<std::mutex> guard(_audioRegistryLock);
    const int16_t id = nextFreeDeviceId(_lastAudioDeviceId, _audioRegistry);
    // isAdad marks the entry as application-owned, which is what audioDeviceUnregister checks
    // before removing it.
    descriptor.isAdad = true;
    descriptor.deviceId = id;
    entry->descriptor = descriptor;
    TESSAL_LOGD(kEngineAudioDevicesTag, "audioDeviceRegister returning an id of %d", static_cast<int>(id));
    entry->addRef();
    _audioRegistry.emplace(id, entry);
    // The id goes through uint16_t, so the result is never negative: an id of -1 is returned as
    // 65535, apart from the -2 error.
    return static_cast<int32_t>(static_cast<uint16_t>(id));
}

// Returns 0 in every case, so callers cannot tell a removal from an unknown or refused id.
int32_t Engine::audioDeviceUnregister(int16_t deviceId) {
    std::lock_guard<std::mutex> guard(_audioRegistryLock);
    auto it = _audioRegistry.find(deviceId);
    if (it == _audioRegistry.end()) {
        return 0;
    }
    if (!it->second->descriptor.isAdad) {
        TESSAL_LOGE(kEngineAudioDevicesTag, "audioDeviceUnregister attempted to unregister a non-adad device %d",
                    static_cast<int>(deviceId));
        return 0;
    }
    // Devices already made from the entry keep working: they hold their own
    // copy of the callback.
    it->second->release();
    _audioRegistry.erase(it);
    return 0;
}

int32_t Engine::audioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* samples, size_t count) {
    // -1 is returned only when the buffer cannot be allocated; delivery happens later, and samples
    // with no matching input are dropped without notice.
    ReferencedBuffer* buffer = allocateInputAudioBuffer(samples, count);
    if (buffer == nullptr) {
        return -1;
    }
    auto block = TaskReference<ReferencedBuffer>::adopt(buffer);
    // The buffer reference moves into the task, so it stays with the task until the task runs.
    _mainQ->submit("audioDeviceWriteBuffer", [this, deviceId, instanceId, block = std::move(block)] {
        audioDeviceWriteBufferTask(deviceId, instanceId, block.get());
    });
    return 0;
}

void Engine::audioDeviceWriteBufferTask(int16_t deviceId, int16_t instanceId, ReferencedBuffer* buffer) {
    // The device id fills bits 16 to 31 and the instance id the low 16 bits; casting through
    // uint16_t stops negative ids from sign-extending. Device 3, instance 2 gives 0x30002.
    const uint64_t key = (static_cast<uint64_t>(static_cast<uint16_t>(deviceId)) << 16) |
                         static_cast<uint16_t>(instanceId);
    AudioInput* input = nullptr;
    auto it = _audioInputs.find(key);
    if (it != _audioInputs.end()) {
        input = it->second;
    } else if (deviceId != 0) {
        for (const auto& entry : _audioInputs) {
            if (entry.second->getDeviceId() == deviceId) {
                input = entry.second;
                break;
            }
        }
    }
    if (input == nullptr) {
        return;
    }
    const auto* samples = reinterpret_cast<const int16_t*>(buffer->data().data());
    // The byte length is halved to give a sample count, so an odd trailing byte is ignored.
    const size_t count = buffer->data().length() / sizeof(int16_t);
    // An application microphone converts from its own format first.
    if (auto* microphone = dynamic_cast<ApplicationMicrophone*>(input)) {
        (void)microphone->writeBuffer(samples, count);
    } else {
        input->notifyTargets(samples, count);
    }
}

// Unlike the write path, this runs on the caller's thread and is guarded by _audioOutputLock, not
// the registry lock.
int32_t Engine::audioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer, size_t capacity) {
    const uint64_t key = (static_cast<uint64_t>(static_cast<uint16_t>(deviceId)) << 16) |
                         static_cast<uint16_t>(instanceId);
    ApplicationSpeaker* speaker = nullptr;
    {
        // The reference keeps the speaker alive while this thread waits in
        // it, whatever "engineMainQ" does with the map meanwhile.
        std::lock_guard<std::mutex> guard(_audioOutputLock);
        auto it = _audioOutputs.find(key);
        if (it != _audioOutputs.end()) {
            speaker = dynamic_cast<ApplicationSpeaker*>(it->second);
        }
        if (speaker != nullptr) {
            speaker->addRef();
        }
    }
    if (speaker == nullptr) {
        // -5 means no output has this key or the output found is not an ApplicationSpeaker.
        return -5;
    }
    // The read happens outside _audioOutputLock, so a waiting read does not hold up other users of
    // the map.
    const int32_t count = speaker->readBuffer(buffer, capacity);
    // This balances the addRef taken under the lock.
    speaker->release();
    return count;
}
