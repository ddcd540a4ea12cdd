#pragma once

// Engine-wide events. Implemented by the engine (whose intake posts the last
// three to "engineMainQ" and forwards them to its subscriber) and by the flat
// API's adapter (the subscriber, called on "engineMainQ"; it must return
// promptly). detail is a JSON text, possibly empty.
//
// The order of the operations is part of the interface: keep it.
class IEngineNotifications {
public:
    virtual ~IEngineNotifications() = default;

    // Raised by the flat API after the engine's start and when its stop has
    // completed; the engine's own implementations do nothing.
    virtual void onEngineStarted(const char* detail) = 0;
    virtual void onEngineStopped(const char* detail) = 0;
    // The audio-device registry after a refresh.
    virtual void onEngineAudioDevicesRefreshed(const char* detail) = 0;
    // The PCM power sampler's report: [{"id","in","out"}, ...].
    virtual void onEngineGroupByGroupPcmPowerLevels(const char* detail) = 0;
    // File recordings: {"power": ...} of the last captured block.
    virtual void onEngineAudioDeviceEvent(const char* detail) = 0;
};
