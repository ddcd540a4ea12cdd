#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tessal/media/devices/AlsaBinding.h"

// What a Linux audio device asks of its PCM: the stream, the device, and
// interleaved signed 16-bit samples in a given channel count.
struct AlsaPcmRequest {
    int stream = AlsaBinding::kStreamCapture;
    // The descriptor's hardware id; empty opens "default".
    std::string hardwareId;
    // The hardware id that stands for the configured ALSA device, and that
    // device's name.
    const char* defaultHardwareId = "";
    const char* configuredDevice = "default";
    // How the log names the device ("microphone", "speaker").
    const char* deviceKind = "";
    unsigned int channels = 1;
    // Playback: the ALSA buffer asked for, in frames; playback starts once it
    // is full. Unset: ALSA's own buffer size and start threshold.
    std::optional<AlsaBinding::Frames> bufferFrames;
};

// The ALSA PCM open, configure and close that the Linux microphone and
// speaker share. Each failure is logged once, under the device's tag, with
// the failing call and ALSA's error text.
namespace AlsaPcmSetup {

// Opens the PCM the request names and sets its hardware parameters (and,
// with bufferFrames, its buffer and start threshold). samplingRate is the
// rate asked for; when the hardware offers another, a warning is logged and
// samplingRate takes the rate granted (so even when a later call fails).
// Null on failure, with everything it opened closed again.
AlsaBinding::Pcm* open(AlsaBinding& alsa, const char* tag, const AlsaPcmRequest& request, int32_t& samplingRate);

// Drops what is queued, drains and closes; nothing when pcm is null, which
// it is afterwards. Call only once the device's thread has stopped using it.
void close(AlsaBinding& alsa, AlsaBinding::Pcm*& pcm);

}  // namespace AlsaPcmSetup
