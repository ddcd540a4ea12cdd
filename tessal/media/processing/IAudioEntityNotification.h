#pragma once

#include <cstdint>

class AudioEntity;

// Receiver of an audio entity's events. A group that transmits a file sets
// itself as the file microphone's listener. Called on "engineMainQ".
class IAudioEntityNotification {
public:
    enum NotificationEvent_t : int32_t { neStartFailed = 1, neStarted = 2, neStopped = 3, neEndOfFile = 4 };

    virtual ~IAudioEntityNotification() = default;

    virtual void onAudioEntityNotification(AudioEntity* entity, NotificationEvent_t event) = 0;
};
