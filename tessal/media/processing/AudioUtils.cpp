/*
 * Converts between durations and sample counts, mixes and scales signed 16-bit blocks, duplicates
 * mono into interleaved stereo, and lists the platform's audio devices. Mixing, gain and level
 * changes compute in float and pass through clampToSample, which saturates to the 16-bit range and
 * truncates toward zero. The device functions keep no state: getPlatformAudioDevices forwards to
 * the Linux variant, which asks the platform layer for the configured ALSA names.
 */
#include "tessal/media/processing/AudioUtils.h"

#include "common/base/Platform.h"

namespace AudioUtils {

namespace {

// Values inside the range truncate toward zero, so 1500.7 gives 1500 and -0.9 gives 0.
int16_t clampToSample(float value) {
    if (value > 32767.0f) {
        return 32767;
    }
    if (value < -32768.0f) {
        return -32768;
    }
    return static_cast<int16_t>(value);
}

}  // namespace

size_t msToSamples(int32_t rate, int32_t channels, int64_t ms) {
    // For example, 48000 Hz stereo for 60 ms gives 48 x 60 x 2 = 5760.
    const float samples = static_cast<float>(rate) / 1000.0f * static_cast<float>(ms) * static_cast<float>(channels);
    // Also keeps the conversion defined for NaN and out-of-range values.
    if (!(samples >= 1.0f) || samples >= 1.8e19f) {
        // Negative durations, rates or channels and anything under one sample give 0, e.g. -20 ms
        // at 8000 Hz is -160, which gives 0.
        return 0;
    }
    return static_cast<size_t>(samples);
}

int64_t samplesToMs(int32_t rate, int32_t channels, size_t samples) {
    // The product is taken in 64 bits so that rate x channels cannot overflow int32.
    const int64_t perSecond = static_cast<int64_t>(rate) * channels;
    if (perSecond <= 0) {
        return 0;
    }
    // For example, 159 samples at 8000 Hz mono is 159 x 1000 / 8000 = 19.875, which truncates to
    // 19.
    return static_cast<int64_t>(static_cast<float>(samples) * 1000.0f / static_cast<float>(perSecond));
}

size_t mixSamples(const int16_t* source, int16_t* destination, size_t count) {
    for (size_t i = 0; i < count; i++) {
        // The sum is formed in float, so 30000 + 10000 = 40000 saturates to 32767 instead of
        // wrapping.
        destination[i] = clampToSample(static_cast<float>(source[i]) + static_cast<float>(destination[i]));
    }
    return count;
}

size_t mixMono(const int16_t* source, int16_t* destination, size_t count) {
    return mixSamples(source, destination, count);
}

void applyGainPercent(int16_t* samples, size_t frames, int32_t channels, int32_t percent) {
    if (percent == 0 || samples == nullptr || channels <= 0) {
        return;
    }
    // The percent is a change from unity: 50 gives a factor of 1.5 and -100 gives 0.
    const float factor = (100.0f + static_cast<float>(percent)) / 100.0f;
    const size_t count = frames * static_cast<size_t>(channels);
    for (size_t i = 0; i < count; i++) {
        samples[i] = clampToSample(factor * static_cast<float>(samples[i]));
    }
}

void applyLeftRightLevels(int16_t* samples, size_t frames, int32_t channels, int32_t leftPercent,
                          int32_t rightPercent) {
    if (samples == nullptr || channels <= 0) {
        return;
    }
    const size_t count = frames * static_cast<size_t>(channels);
    if (leftPercent == 0 && rightPercent == 0) {
        for (size_t i = 0; i < count; i++) {
            samples[i] = 0;
        }
        return;
    }
    if (leftPercent == 100 && rightPercent == 100) {
        return;
    }
    if (channels == 2) {
        const float left = static_cast<float>(leftPercent) / 100.0f;
        const float right = static_cast<float>(rightPercent) / 100.0f;
        for (size_t i = 0; i < count; i++) {
            // Even indices are left samples and odd indices are right samples, e.g. right 200
            // turns 30000 into 60000, which clamps to 32767.
            samples[i] = clampToSample(static_cast<float>(samples[i]) * ((i % 2 == 0) ? left : right));
        }
        return;
    }
    // Any channel count other than 2 uses the integer mean, e.g. 50 and 101 give 75, then 0.75.
    const float level = static_cast<float>((leftPercent + rightPercent) / 2) / 100.0f;
    for (size_t i = 0; i < count; i++) {
        samples[i] = clampToSample(static_cast<float>(samples[i]) * level);
    }
}

void monoToStereo(const int16_t* mono, int16_t* stereo, size_t frames) {
    for (size_t i = 0; i < frames; i++) {
        // The stereo block must hold 2 x frames samples.
        stereo[2 * i] = mono[i];
        stereo[2 * i + 1] = mono[i];
    }
}

void monoToStereoInPlace(int16_t* samples, size_t frames) {
    // From the end, so no sample is overwritten before it was read.
    for (size_t i = frames; i > 0; i--) {
        const int16_t s = samples[i - 1];
        samples[2 * (i - 1)] = s;
        samples[2 * (i - 1) + 1] = s;
    }
}

void monoToStereoFloatInPlace(float* samples, size_t frames) {
    for (size_t i = frames; i > 0; i--) {
        const float s = samples[i - 1];
        samples[2 * (i - 1)] = s;
        samples[2 * (i - 1) + 1] = s;
    }
}

bool getPlatformAudioDevices(int32_t direction, std::vector<PlatformAudioDevice>& list) {
    return getLinuxAudioDevices(direction, list);
}

bool getLinuxAudioDevices(int32_t direction, std::vector<PlatformAudioDevice>& list) {
    PlatformAudioDevice device;
    if (direction == 0) {
        // Direction 0 is capture; every other field except isDefault stays empty.
        device.name = PlatformGetAlsaInputDeviceName();
        device.hardwareId = "linux_default_input";
    } else {
        device.name = PlatformGetAlsaOutputDeviceName();
        device.hardwareId = "linux_default_output";
    }
    device.isDefault = true;
    // Appends without clearing the list, so repeated calls accumulate records.
    list.push_back(device);
    return true;
}

}  // namespace AudioUtils
