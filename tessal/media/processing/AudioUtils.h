#pragma once

// Sample-level helpers every audio path uses: durations, mixing with
// saturation, gains and channel levels, mono-to-stereo duplication, and the
// platform's audio device list. Samples are signed 16-bit; stereo is
// interleaved left, right; a sample count counts 16-bit values, so a stereo
// frame is two samples.
//
// No function keeps state; any thread may call them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace AudioUtils {

// One audio device as the platform reports it.
struct PlatformAudioDevice {
    std::string name;
    std::string hardwareId;
    std::string manufacturer;
    std::string model;
    std::string serialNumber;
    bool isDefault = false;
    std::string type;
    std::string extra;
};

// rate / 1000 x ms x channels in single precision, truncated. A result that
// would be negative (negative ms, rate or channels) is 0.
size_t msToSamples(int32_t rate, int32_t channels, int64_t ms);

// samples x 1000 / (channels x rate) in single precision, truncated; 0 when
// channels x rate is not positive.
int64_t samplesToMs(int32_t rate, int32_t channels, size_t samples);

// destination[i] = source[i] + destination[i], clamped to the 16-bit range.
// Returns count.
size_t mixSamples(const int16_t* source, int16_t* destination, size_t count);
size_t mixMono(const int16_t* source, int16_t* destination, size_t count);

// Nothing for 0 per cent; otherwise each of frames x channels samples becomes
// (100 + percent) / 100 x sample, clamped and truncated.
void applyGainPercent(int16_t* samples, size_t frames, int32_t channels, int32_t percent);

// Stereo scales left samples by left / 100 and right samples by right / 100;
// mono scales by ((left + right) / 2) / 100 (integer mean). Both 0 writes
// silence; both 100 leaves the block alone. Nothing for a null block.
void applyLeftRightLevels(int16_t* samples, size_t frames, int32_t channels, int32_t leftPercent, int32_t rightPercent);

// Writes each of frames mono samples twice into stereo (2 x frames samples).
void monoToStereo(const int16_t* mono, int16_t* stereo, size_t frames);

// Expands frames samples in place into 2 x frames, from the end to the start;
// the block must have room for 2 x frames.
void monoToStereoInPlace(int16_t* samples, size_t frames);
void monoToStereoFloatInPlace(float* samples, size_t frames);

// Appends the platform's audio devices for a direction (0 input, anything
// else output) to the list; true.
bool getPlatformAudioDevices(int32_t direction, std::vector<PlatformAudioDevice>& list);

// Linux: one record, the configured ALSA capture or playback device, with the
// hardware id "linux_default_input" or "linux_default_output".
bool getLinuxAudioDevices(int32_t direction, std::vector<PlatformAudioDevice>& list);

}  // namespace AudioUtils
