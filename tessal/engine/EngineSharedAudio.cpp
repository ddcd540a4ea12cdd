// The engine's shared audio devices: one object per requested device id,
// made from the registry entry and the audio policy and counted by its users;
// delayed closing of microphones; file inputs; the audio shutdown at the
// engine's stop; file recordings of the default input; cached audio files.
// Everything here runs on "engineMainQ".

#include <cinttypes>
#include <cstdio>
#include <strings.h>

#include "common/base/Logging.h"
#include "common/base/UtilsFiles.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "common/exec/TaskExecutor.h"
#include "config/CreationDetails.h"
#include "tessal/engine/Engine.h"
#include "tessal/media/audio/AudioInput.h"
#include "tessal/media/audio/AudioOutput.h"
#include "tessal/media/devices/AbstractedSpeaker.h"
#include "tessal/media/devices/ApplicationMicrophone.h"
#include "tessal/media/devices/ApplicationSpeaker.h"
#include "tessal/media/devices/CachedAudioResource.h"
#include "tessal/media/devices/FileMicrophone.h"
#include "tessal/media/devices/LinuxMicrophone.h"
#include "tessal/media/devices/LinuxSpeaker.h"
#include "tessal/media/devices/NullSpeaker.h"
#include "tessal/media/processing/Vad.h"
#include "tessal/media/recording/Recording.h"

namespace {

const char* const kEngineSharedAudioTag = "Engine";

// These are the values that pickAudioDevice compares with a registry entry's direction.
constexpr int32_t kInput = ConfigurationObjects::AudioDeviceDescriptor::dirInput;
constexpr int32_t kOutput = ConfigurationObjects::AudioDeviceDescriptor::dirOutput;
// The gain control mode every device gets: the adaptive digital one.
constexpr int32_t kAgcMode = 2;

// An application device with the instance the application creates for it
// (operation 1 with instance 0), keeping the callback for its later
// operations; null when the application gives no instance (below 1).
template <typename Device>
Device* newApplicationDevice(TessalAudioDeviceCallback callback, int32_t deviceId) {
    // The id is narrowed to 16 bits for the callback, which matches the int16_t keys of the audio
    // registry.
    const int32_t instance = callback(static_cast<int16_t>(deviceId), 0, AudioDeviceOperation::kCreate, 0);
    if (instance < 1) {
        return nullptr;
    }
    auto* device = new Device();
    // The instance id is part of audioDeviceKey, so two instances under one device id get distinct
    // map keys.
    device->setInstanceId(instance);
    device->setDeviceCtlFunc(callback);
    return device;
}

}  // namespace

// The device id goes in bits 16–31 and the instance id in the low 16 bits; the discriminator is
// OR'd in. Device 3 with instance 2 and discriminator 0 gives 0x30002. Casting to uint16_t before
// widening stops sign extension, so an id of -1 fills only 0xFFFF in its field.
uint64_t Engine::audioDeviceKey(AudioEntity& device) {
    return (static_cast<uint64_t>(static_cast<uint16_t>(device.getDeviceId())) << 16) |
           static_cast<uint16_t>(device.getInstanceId()) | device.getKeyDiscriminator();
}

// ---- Creation ----

Engine::RegistryAudioDevice* Engine::pickAudioDevice(int32_t requested, int32_t direction, const char* what) {
    const char* const kind = (direction == kInput) ? "input" : "output";
    // One lock covers the lookup and the addRef, so the entry handed back already carries the
    // caller's reference.
    std::lock_guard<std::mutex> guard(_audioRegistryLock);
    RegistryAudioDevice* picked = nullptr;
    // Returns the first entry, in iteration order, that has the wanted direction and is marked
    // default. It returns null when there is none.
    const auto pickDefault = [&] {
        for (auto& entry : _audioRegistry) {
            if (static_cast<int32_t>(entry.second->descriptor.direction) == direction &&
                entry.second->descriptor.isDefault) {
                return entry.second;
            }
        }
        return static_cast<RegistryAudioDevice*>(nullptr);
    };
    // A requested id of 0 asks for the default device of that direction.
    if (requested == 0) {
        picked = pickDefault();
        if (picked != nullptr) {
            TESSAL_LOGD(kEngineSharedAudioTag, "{%p} %s defaulting to device id %d", static_cast<void*>(this), what,
                        picked->descriptor.deviceId);
        }
    } else {
        auto it = _audioRegistry.find(static_cast<int16_t>(requested));
        // The key was narrowed to int16_t, so the stored id is checked again. A request for 65537
        // narrows to 1, and entry 1 is then refused because its id differs.
        if (it == _audioRegistry.end() || it->second->descriptor.deviceId != requested) {
            TESSAL_LOGE(kEngineSharedAudioTag,
                        "{%p} %s could not find device id of %d in the registry, trying default",
                        static_cast<void*>(this), what, requested);
            picked = pickDefault();
        } else if (static_cast<int32_t>(it->second->descriptor.direction) != direction) {
            // A device of the wrong direction is not used; the default of the wanted direction is
            // tried instead.
            TESSAL_LOGE(kEngineSharedAudioTag, "{%p} deviceId %d passed to %s is not an %s device, trying default",
                        static_cast<void*>(this), requested, what, kind);
            picked = pickDefault();
        } else {
            TESSAL_LOGD(kEngineSharedAudioTag, "{%p} %s using requested device id %d", static_cast<void*>(this), what,
                        requested);
            picked = it->second;
        }
    }
    // Null only when neither the requested device nor a default exists; no reference is taken in
    // that case.
    if (picked == nullptr) {
        TESSAL_LOGE(kEngineSharedAudioTag, "{%p} %s could not find a device id of %d in the registry",
                    static_cast<void*>(this), what, requested);
        return nullptr;
    }
    // The caller owns this reference. createAudioOutput and createAudioInput release it on each
    // exit path after the pick.
    picked->addRef();
    return picked;
}

// Rates and channels for the engine side come from the audio policy; hardware settings come from
// the registry entry. A default request (0) leaves the device with id 0, so later default requests
// find and share it.
void Engine::configureAudioDevice(AudioEntity& device, const RegistryAudioDevice& entry, int32_t requested,
                                  bool denoise) {
    const auto& audio = _policy.audio;
    // Sharing goes by the requested id: the device carries it, not the
    // entry's.
    device.setDeviceId(requested);
    device.setEngineSamplingRate(audio.internalRate);
    device.setEngineChannels(audio.internalChannels);
    device.setHardwareId(entry.descriptor.hardwareId.c_str());
    device.setSamplingRate(entry.descriptor.samplingRate);
    device.setChannels(entry.descriptor.channels);
    device.setBoostPercentage(entry.descriptor.boostPercentage);
    device.setBufferCount(0);
    device.setBufferingMs(0);
    device.setDenoiseEnabled(denoise);
    device.setDenoiserSettings(audio.denoiser.model.c_str(), audio.denoiser.mix, audio.denoiser.vadGate);
}

void Engine::openAudioCaptureFile(AudioEntity& device, bool input, const std::string& what) {
    const auto& audio = _policy.audio;
    // Capture files are written only when the policy asks for them in this direction.
    if (input ? !audio.saveInputPcm : !audio.saveOutputPcm) {
        return;
    }
    const std::string directory = _policy.dataDirectory + (input ? "/audio/input" : "/audio/output");
    (void)Utils::makeDirectories(directory.c_str(), 0755);
    std::string name = Utils::getEnvString(input ? "TESSAL_SAVEINPUTPCM_FILE" : "TESSAL_SAVEOUTPUTPCM_FILE", "");
    if (name.empty()) {
        // 32 bytes hold the longest uint64 (20 digits) plus ".pcm" and the terminator. A clock
        // value of 1234 gives "1234.pcm".
        char generated[32];
        std::snprintf(generated, sizeof(generated), "%" PRIu64 ".pcm", static_cast<uint64_t>(Utils::systemNowMs()));
        name = generated;
    }
    const std::string path = directory + "/" + name;
    // A failed open is only logged; the device is still created and returned.
    const bool opened = device.openRawFile(path.c_str());
    if (input) {
        if (opened) {
            TESSAL_LOGW(kEngineSharedAudioTag, "{%p} createAudioInput is saving input audio for device id %s to '%s'",
                        static_cast<void*>(this), what.c_str(), path.c_str());
        } else {
            TESSAL_LOGE(kEngineSharedAudioTag, "{%p} createAudioInput could not create input file '%s' for device id %s",
                        static_cast<void*>(this), path.c_str(), what.c_str());
        }
    } else if (opened) {
        TESSAL_LOGW(kEngineSharedAudioTag, "{%p} createAudioOutput is saving output audio for device id %s to '%s'",
                    static_cast<void*>(this), what.c_str(), path.c_str());
    } else {
        TESSAL_LOGE(kEngineSharedAudioTag, "{%p} createAudioOutput could not create output file '%s' for device id %s",
                    static_cast<void*>(this), path.c_str(), what.c_str());
    }
}

AudioOutput* Engine::createAudioOutput(int32_t deviceId) {
    const auto& audio = _policy.audio;
    if (!audio.enabled) {
        return nullptr;
    }
    // Reuse goes by the id the device carries, which is the requested one. Each reuse adds one
    // user and no new reference.
    for (const auto& entry : _audioOutputs) {
        if (entry.second->getDeviceId() == deviceId) {
            TESSAL_LOGD(kEngineSharedAudioTag, "{%p} using already-created speaker for device id %d",
                        static_cast<void*>(this), deviceId);
            entry.second->incrementUseCount();
            return entry.second;
        }
    }
    // This reference on the registry entry is held only while the device is built and is released
    // on both exits below.
    RegistryAudioDevice* entry = pickAudioDevice(deviceId, kOutput, "createAudioOutput");
    if (entry == nullptr) {
        return nullptr;
    }
    TESSAL_LOGD(kEngineSharedAudioTag, "{%p} createAudioOutput using device id %d, h/w=\"%s\"",
                static_cast<void*>(this), entry->descriptor.deviceId, entry->descriptor.hardwareId.c_str());

    // Entries that carry an application callback make application devices.
    const bool application = entry->callback != nullptr;
    AudioOutput* device = nullptr;
    // The null-speaker name is checked before the callback test, so it takes precedence.
    if (entry->descriptor.name == kNullSpeakerName) {
        device = new NullSpeaker();
    } else if (!application) {
        device = new LinuxSpeaker();
    } else {
        device = newApplicationDevice<ApplicationSpeaker>(entry->callback, deviceId);
        if (device == nullptr) {
            TESSAL_LOGE(kEngineSharedAudioTag, "{%p} createAudioOutput registered device id %d could not create an instance",
                        static_cast<void*>(this), deviceId);
            entry->release();
            return nullptr;
        }
    }
    // The same settings go to the inner device and to any wrapper, so both carry the requested id
    // and the policy rates.
    const auto configure = [&](AudioOutput& output) {
        output.setEngine(this);
        configureAudioDevice(output, *entry, deviceId, audio.denoiseOutput);
    };
    configure(*device);
    const auto& agc = audio.outputAgc;
    // AGC is created on the inner device before any wrapping; its result is not checked.
    if (agc.enabled) {
        TESSAL_LOGD(kEngineSharedAudioTag, "{%p} createAudioOutput using AGC for device id %d", static_cast<void*>(this),
                    deviceId);
        (void)device->createAgc(audio.internalRate, audio.internalChannels, kAgcMode, agc.minLevel, agc.maxLevel,
                                agc.compressionGainDb, agc.enableLimiter, agc.targetLevelDb);
    } else {
        TESSAL_LOGD(kEngineSharedAudioTag, "{%p} createAudioOutput not using AGC for device id %d",
                    static_cast<void*>(this), deviceId);
    }
    // Every output without an application callback is wrapped, including the null speaker when its
    // entry has no callback.
    if (!application) {
        // The wrapper restarts the real device after a fault and is what the
        // groups get.
        auto* wrapper = new AbstractedSpeaker();
        configure(*wrapper);
        wrapper->setInner(device);
        device = wrapper;
    }
    // The capture file opens on the object that is stored and handed out, which is the wrapper
    // when there is one.
    openAudioCaptureFile(*device, false, std::to_string(deviceId));

    // One reference belongs to the map and is dropped in releaseAudioOutput or
    // releaseRemainingAudio; the use count of 1 stands for this caller.
    device->addRef();
    device->incrementUseCount();
    storeAudioOutput(device);
    entry->release();
    return device;
}

void Engine::storeAudioOutput(AudioOutput* output) {
    std::lock_guard<std::mutex> guard(_audioOutputLock);
    // A device displaced from its key (possible only when an application
    // reuses instance ids) keeps its reference until its own release.
    _audioOutputs[audioDeviceKey(*output)] = output;
}

AudioOutput* Engine::createAudioOutputByName(const char* name) {
    int32_t id = -1;
    {
        // The lock is let go before createAudioOutput, because pickAudioDevice takes the same
        // non-recursive mutex again.
        std::lock_guard<std::mutex> guard(_audioRegistryLock);
        for (const auto& entry : _audioRegistry) {
            // The match is case-sensitive and exact; the first output with that name wins.
            if (entry.second->descriptor.direction == ConfigurationObjects::AudioDeviceDescriptor::dirOutput &&
                name != nullptr && entry.second->descriptor.name == name) {
                id = entry.second->descriptor.deviceId;
                break;
            }
        }
    }
    // Id -1 stands for no output with that name, including a null name.
    if (id < 0) {
        TESSAL_LOGE(kEngineSharedAudioTag, "createAudioOutputByName could not find device id for %s",
                    name != nullptr ? name : "");
        return nullptr;
    }
    return createAudioOutput(id);
}

AudioInput* Engine::createAudioInput(int32_t deviceId) {
    const auto& audio = _policy.audio;
    if (!audio.enabled) {
        return nullptr;
    }
    // Unlike outputs, the input map is read and written here without a lock.
    for (const auto& entry : _audioInputs) {
        // A file input also carries device id 0; a default-input request must
        // not get another group's file.
        if (entry.second->getDeviceId() == deviceId && entry.second->getKeyDiscriminator() == 0) {
            TESSAL_LOGD(kEngineSharedAudioTag, "{%p} using already-created microphone for device id %d",
                        static_cast<void*>(this), deviceId);
            entry.second->incrementUseCount();
            return entry.second;
        }
    }
    RegistryAudioDevice* entry = pickAudioDevice(deviceId, kInput, "createAudioInput");
    if (entry == nullptr) {
        return nullptr;
    }
    TESSAL_LOGD(kEngineSharedAudioTag, "{%p} createAudioInput using device id %d, h/w=\"%s\"",
                static_cast<void*>(this), entry->descriptor.deviceId, entry->descriptor.hardwareId.c_str());

    AudioInput* device = nullptr;
    // Entries without an application callback get the platform microphone; inputs are never
    // wrapped.
    if (entry->callback == nullptr) {
        device = new LinuxMicrophone();
    } else {
        device = newApplicationDevice<ApplicationMicrophone>(entry->callback, deviceId);
        if (device == nullptr) {
            TESSAL_LOGE(kEngineSharedAudioTag, "{%p} createAudioInput using device id %d could not create an instance",
                        static_cast<void*>(this), deviceId);
            entry->release();
            return nullptr;
        }
    }
    device->setEngine(this);
    configureAudioDevice(*device, *entry, deviceId, audio.denoiseInput);
    if (audio.vad.enabled) {
        TESSAL_LOGD(kEngineSharedAudioTag, "{%p} createAudioInput using VAD for device id %d mode=%d",
                    static_cast<void*>(this), deviceId, static_cast<int>(audio.vad.mode));
        // The engine holds one reference on the VAD. Both release paths detach it from the input
        // before dropping that reference. The result of configure is not checked.
        auto* vad = new AudioUtils::Vad();
        vad->addRef();
        (void)vad->configure(audio.internalRate, static_cast<int32_t>(audio.vad.mode));
        device->setVad(vad);
    } else {
        TESSAL_LOGD(kEngineSharedAudioTag, "{%p} createAudioInput not using VAD for device id %d",
                    static_cast<void*>(this), deviceId);
    }
    const auto& agc = audio.inputAgc;
    if (agc.enabled) {
        TESSAL_LOGD(kEngineSharedAudioTag, "{%p} createAudioInput using AGC for device id %d", static_cast<void*>(this),
                    deviceId);
        (void)device->createAgc(audio.internalRate, audio.internalChannels, kAgcMode, agc.minLevel, agc.maxLevel,
                                agc.compressionGainDb, agc.enableLimiter, agc.targetLevelDb);
    } else {
        TESSAL_LOGD(kEngineSharedAudioTag, "{%p} createAudioInput not using AGC for device id %d",
                    static_cast<void*>(this), deviceId);
    }
    openAudioCaptureFile(*device, true, std::to_string(deviceId));

    // Same ownership as outputs: the map holds one reference and this caller counts as one user.
    device->addRef();
    device->incrementUseCount();
    _audioInputs[audioDeviceKey(*device)] = device;
    entry->release();
    return device;
}

AudioInput* Engine::createAudioUriInput(const char* uri, int32_t repeatCount) {
    const auto& audio = _policy.audio;
    // Each call makes a new input, which no later request ever shares; the file is read at the
    // engine's internal rate and channel count.
    auto* device = new FileMicrophone();
    device->setEngine(this);
    // The serial is pre-incremented, so the first is 1 and never 0. The reuse check in
    // createAudioInput relies on this to skip file inputs, and it also keeps their map keys
    // distinct.
    device->setKeyDiscriminator(++_fileInputSerial);
    device->setEngineSamplingRate(audio.internalRate);
    device->setEngineChannels(audio.internalChannels);
    device->setSamplingRate(audio.internalRate);
    device->setChannels(audio.internalChannels);
    device->setBufferCount(0);
    device->setBufferingMs(0);
    device->setFileName(uri);
    device->setRepeatCount(repeatCount);
    device->setStreamingIntervalMs(_policy.internals.uriStreamingIntervalMs);
    device->setDenoiseEnabled(audio.denoiseInput);
    device->setDenoiserSettings(audio.denoiser.model.c_str(), audio.denoiser.mix, audio.denoiser.vadGate);
    // The quoted URI serves as the label in the capture-file log lines.
    openAudioCaptureFile(*device, true, std::string("'") + (uri != nullptr ? uri : "") + "'");

    device->addRef();
    device->incrementUseCount();
    _audioInputs[audioDeviceKey(*device)] = device;
    return device;
}

// ---- Release ----

void Engine::releaseAudioOutput(AudioOutput* output) {
    if (output == nullptr) {
        return;
    }
    // Only the last user goes on to stop the device and remove it.
    output->decrementUseCount();
    if (output->getUseCount() > 0) {
        return;
    }
    output->stop();
    {
        std::lock_guard<std::mutex> guard(_audioOutputLock);
        auto it = _audioOutputs.find(audioDeviceKey(*output));
        // The entry is erased only if the map still holds this object under its key, so an output
        // that has been displaced never removes its replacement.
        if (it != _audioOutputs.end() && it->second == output) {
            _audioOutputs.erase(it);
        }
    }
    // This drops the map's reference from createAudioOutput.
    output->release();
}

void Engine::releaseAudioInput(AudioInput* input) {
    if (input == nullptr) {
        return;
    }
    input->decrementUseCount();
    if (input->getUseCount() > 0) {
        return;
    }
    input->stop();
    // Detaching the echo canceller and VAD before the final release keeps the input from holding
    // them afterwards.
    input->setEchoCanceller(nullptr);
    if (AudioUtils::Vad* vad = input->getVad()) {
        input->setVad(nullptr);
        vad->release();
    }
    auto it = _audioInputs.find(audioDeviceKey(*input));
    if (it != _audioInputs.end() && it->second == input) {
        _audioInputs.erase(it);
    }
    input->release();
}

// ---- Subscription and delayed closure ----

bool Engine::subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* subscriber) {
    if (input == nullptr || subscriber == nullptr) {
        return false;
    }
    // A subscriber must report a non-zero encoder id.
    if (subscriber->getAudioCaptureEncoderId() == 0) {
        TESSAL_LOGE(kEngineSharedAudioTag, "subscribeToAudioInput: encoder type for target is invalid");
        return false;
    }
    bool added = false;
    bool failed = false;
    const size_t count = input->subscribe(subscriber, added, failed);
    if (failed) {
        TESSAL_LOGE(kEngineSharedAudioTag, "registerNotificationTarget failed - input subscription abandoned");
        return false;
    }
    // Only the first subscriber starts the device. A duplicate or an extra subscriber returns true
    // without touching it.
    if (!added || count > 1) {
        return true;
    }
    // A pending delayed closure is cancelled, and the reference that delayAudioInputClosure took
    // is dropped.
    for (auto it = _delayedClosures.begin(); it != _delayedClosures.end(); ++it) {
        if (it->first == input) {
            _delayedClosures.erase(it);
            input->release();
            break;
        }
    }
    if (input->start()) {
        return true;
    }
    // If start fails, the input is still queued for closing when delayed closure is enabled; the
    // caller gets false.
    if (_policy.internals.delayedMicrophoneClosureSecs > 0) {
        delayAudioInputClosure(input, "subscribeToAudioInput");
    }
    return false;
}

void Engine::unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* subscriber) {
    if (input == nullptr || subscriber == nullptr) {
        return;
    }
    bool removed = false;
    // While other subscribers remain, the microphone keeps running.
    if (input->unsubscribe(subscriber, removed) > 0) {
        return;
    }
    if (_policy.internals.delayedMicrophoneClosureSecs > 0) {
        delayAudioInputClosure(input, "unsubscribeFromAudioInput");
    } else {
        TESSAL_LOGD(kEngineSharedAudioTag, "unsubscribeFromAudioInput closing microphone");
        input->stop();
    }
}

void Engine::delayAudioInputClosure(AudioInput* input, const char* caller) {
    const int32_t seconds = _policy.internals.delayedMicrophoneClosureSecs;
    // The deadline is steady-clock time; at 10000 ms with 5 seconds set it is 15000.
    const uint64_t deadline = static_cast<uint64_t>(steadyNowMs()) + static_cast<uint64_t>(seconds) * 1000;
    for (auto& entry : _delayedClosures) {
        // A re-queued input only gets a later deadline and takes no extra reference.
        if (entry.first == input) {
            entry.second = deadline;
            TESSAL_LOGD(kEngineSharedAudioTag,
                        "%s delaying microphone closure of %p for %d seconds (already previously delayed)", caller,
                        static_cast<void*>(input), seconds);
            return;
        }
    }
    TESSAL_LOGD(kEngineSharedAudioTag, "%s delaying microphone closure of %p for %d seconds", caller,
                static_cast<void*>(input), seconds);
    // This reference keeps the input alive while it waits in the queue, even after its last
    // release.
    input->addRef();
    _delayedClosures.emplace_back(input, deadline);
}

void Engine::checkOnDelayedAudioInputs(uint64_t nowMs) {
    for (auto it = _delayedClosures.begin(); it != _delayedClosures.end();) {
        // An entry is due once its deadline is at or below nowMs, so deadline 15000 stops at 15000
        // but not at 14999.
        if (it->second > nowMs) {
            ++it;
            continue;
        }
        AudioInput* input = it->first;
        // The entry is erased before the stop and release, and the iterator comes from erase so
        // the loop stays valid.
        it = _delayedClosures.erase(it);
        TESSAL_LOGD(kEngineSharedAudioTag, "checkOnDelayedAudioInputs stopping %p", static_cast<void*>(input));
        input->stop();
        input->release();
    }
}

void Engine::stopAllDelayedAudioInputs() {
    std::list<std::pair<AudioInput*, uint64_t>> delayed;
    // Swapping first leaves _delayedClosures empty while the inputs are stopped and their queued
    // references dropped.
    delayed.swap(_delayedClosures);
    for (auto& entry : delayed) {
        TESSAL_LOGD(kEngineSharedAudioTag, "stopAllDelayedAudioInputs stopping %p", static_cast<void*>(entry.first));
        entry.first->stop();
        entry.first->release();
    }
}

// Devices are only stopped here. Nothing leaves the maps or loses a reference;
// releaseRemainingAudio does that.
void Engine::audioSystemShutdown() {
    if (!_policy.audio.enabled) {
        return;
    }
    TESSAL_LOGD(kEngineSharedAudioTag, "audioSystemShutdown starting");
    TESSAL_LOGD(kEngineSharedAudioTag, "shutting down speakers ..........");
    for (const auto& entry : _audioOutputs) {
        TESSAL_LOGD(kEngineSharedAudioTag, "{%p} shutting down speaker device %d", static_cast<void*>(this),
                    entry.second->getDeviceId());
        entry.second->stop();
    }
    TESSAL_LOGD(kEngineSharedAudioTag, "shutting down microphones ..........");
    for (const auto& entry : _audioInputs) {
        TESSAL_LOGD(kEngineSharedAudioTag, "{%p} shutting down microphone device %d", static_cast<void*>(this),
                    entry.second->getDeviceId());
        entry.second->stop();
    }
    TESSAL_LOGD(kEngineSharedAudioTag, "audioSystemShutdown done");
}

void Engine::releaseRemainingAudio() {
    // Recordings the application never ended hold the default input.
    while (!_fileRecordings.empty()) {
        // Each call erases its entry, so the loop ends. Recordings go first because each holds a
        // use of the default input.
        endFileRecordingTask(_fileRecordings.begin()->first);
    }
    stopAllDelayedAudioInputs();
    std::map<uint64_t, AudioOutput*> outputs;
    {
        std::lock_guard<std::mutex> guard(_audioOutputLock);
        // Outputs are swapped out under their lock, then stopped and released without it. Their
        // map references are dropped whatever their use counts.
        outputs.swap(_audioOutputs);
    }
    for (auto& entry : outputs) {
        entry.second->stop();
        entry.second->release();
    }
    std::map<uint64_t, AudioInput*> inputs;
    inputs.swap(_audioInputs);
    for (auto& entry : inputs) {
        entry.second->stop();
        if (AudioUtils::Vad* vad = entry.second->getVad()) {
            entry.second->setVad(nullptr);
            vad->release();
        }
        entry.second->release();
    }
}

// ---- File recordings ----

void Engine::beginFileRecording(const char* json) {
    // The text is copied before queuing, so the caller's pointer need not outlive the call; null
    // becomes empty.
    _mainQ->submit("beginFileRecording",
                   [this, text = std::string(json != nullptr ? json : "")] { beginFileRecordingTask(text); });
}

void Engine::endFileRecording(const char* id) {
    _mainQ->submit("endFileRecording",
                   [this, text = std::string(id != nullptr ? id : "")] { endFileRecordingTask(text); });
}

void Engine::beginFileRecordingTask(const std::string& json) {
    ConfigurationObjects::FileRecordingRequest request;
    // The reader stops at a missing "id" or "fileName" and keeps what it read
    // so far; an unreadable text leaves the defaults.
    if (!json.empty()) {
        (void)request.deserialize(json.c_str());
    }
    // The new use of the default input is taken before any earlier recording under this id ends.
    // The shared microphone's count therefore never reaches zero in between, so it is not stopped
    // and rebuilt.
    AudioInput* input = createAudioInput(0);
    if (input == nullptr) {
        TESSAL_LOGE(kEngineSharedAudioTag, "cannot create audio device for recording");
        return;
    }
    // Replaced without an end it would run on for good: the earlier
    // recording under this id ends first.
    if (_fileRecordings.count(request.id) != 0) {
        endFileRecordingTask(request.id);
    }
    // A limit of zero or less is passed as 0.
    const uint64_t maxMs = request.maxMs > 0 ? static_cast<uint64_t>(request.maxMs) : 0;
    auto* recording = new Recording(this, input, request.fileName.c_str(), maxMs);
    // The recording is stored before start, so a failed start is still ended and releases its
    // input through endFileRecordingTask.
    _fileRecordings[request.id] = {input, recording};
    if (recording->start()) {
        onAudioRecordingStarted(request.id.c_str(), "{}");
    } else {
        onAudioRecordingFailed(request.id.c_str(), "{}");
    }
}

void Engine::endFileRecordingTask(const std::string& id) {
    auto it = _fileRecordings.find(id);
    if (it == _fileRecordings.end()) {
        return;
    }
    // The entry leaves the map before the recording stops, so a second end for this id does
    // nothing.
    const auto [input, recording] = it->second;
    _fileRecordings.erase(it);
    recording->stop();
    delete recording;
    releaseAudioInput(input);
    // The ended notice also fires for recordings whose start failed.
    onAudioRecordingEnded(id.c_str(), "{}");
}

// ---- Cached resources ----

CachedAudioResource* Engine::getAudioResource(const char* name) {
    // A null name is looked up as the empty name; a hit gives the caller one more reference.
    const std::string key = name != nullptr ? name : "";
    auto it = _audioResources.find(key);
    if (it != _audioResources.end()) {
        it->second->addRef();
        return it->second;
    }
    auto* resource = new CachedAudioResource();
    // RIFF is tried first. If that fails, the file is read raw at the engine's internal rate and
    // channel count.
    if (!resource->loadRiff(key.c_str()) &&
        !resource->loadRaw(key.c_str(), _policy.audio.internalRate, _policy.audio.internalChannels)) {
        TESSAL_LOGW(kEngineSharedAudioTag, "getAudioResource could not load '%s'", key.c_str());
        // A failed load is not cached, so the next call tries again.
        delete resource;
        return nullptr;
    }
    // One reference belongs to the cache and one to the caller.
    resource->addRef();
    resource->addRef();
    _audioResources.emplace(key, resource);
    return resource;
}
