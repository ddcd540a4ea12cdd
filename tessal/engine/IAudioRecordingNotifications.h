#pragma once

// Recording events, with the recording's id. Implemented by the engine (whose
// intake posts them to "engineMainQ" and forwards them to its audio-recording
// subscriber) and by whoever subscribes. detail may be empty.
//
// The order of the operations is part of the interface: keep it.
class IAudioRecordingNotifications {
public:
    virtual ~IAudioRecordingNotifications() = default;

    virtual void onAudioRecordingStarted(const char* id, const char* detail) = 0;
    virtual void onAudioRecordingFailed(const char* id, const char* detail) = 0;
    virtual void onAudioRecordingEnded(const char* id, const char* detail) = 0;
};
