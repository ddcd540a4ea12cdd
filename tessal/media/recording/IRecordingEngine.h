#pragma once

#include <cstdint>

#include "config/EnginePolicyAudio.h"

class AudioInput;
class IAudioCapturedNotification;
class RtpPayloadManager;

// What a file recording uses of the engine that owns it: the codec payload
// table, the engine's audio format, the shared subscription of audio inputs
// (which starts an input for its first subscriber and closes it after its
// last) and the path of audio device events to the engine's subscriber. The
// engine implements it; all calls come on "engineMainQ".
class IRecordingEngine {
public:
    virtual ~IRecordingEngine() = default;

    virtual RtpPayloadManager* getRtpPayloadManager() = 0;
    virtual const ConfigurationObjects::EnginePolicyAudio& getEngineAudioSettings() = 0;
    // Subscribes target to input, starting the input for its first
    // subscriber; false when refused or when that start fails.
    virtual bool subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target) = 0;
    virtual void unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target) = 0;
    // A JSON text for the engine's subscriber of audio device events.
    virtual void onEngineAudioDeviceEvent(const char* json) = 0;
};
