/*
 * Runs per-channel noise suppression over an entity's blocks. Construction gives each channel a
 * backend plus an up and a down Resampler. process de-interleaves stereo and hands each half to
 * processChannel. That pass upsamples into the channel's float queue, suppresses and blends each
 * whole frame as wetShare decides, downsamples into the output queue and hands back the requested
 * count, padded with zeros. The work buffers are shared by both channels and reused on each call,
 * while each channel's queues carry leftovers from one call to the next.
 */
#include "tessal/media/processing/Denoiser.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/base/Logging.h"
#include "tessal/media/processing/SampleQueue.h"
#include "tessal/media/processing/SpeexNoiseSuppressor.h"

namespace AudioUtils {

namespace {

const char* const kDenoiserTag = "AudioUtils";

float clampUnit(float v) {
    // NaN counts as 0.
    return (v > 1.0f) ? 1.0f : (v > 0.0f) ? v : 0.0f;
}

int16_t toSample(float v) {
    // Saturates at the 16-bit limits, gives 0 for NaN because v == v is then false, and otherwise
    // truncates toward zero.
    return (v >= 32767.0f) ? 32767 : (v <= -32768.0f) ? -32768 : (v == v) ? static_cast<int16_t>(v) : 0;
}

}  // namespace

// The default factory creates one SpeexNoiseSuppressor per channel.
Denoiser::Denoiser(int32_t rate, int32_t channels, const char* modelPath, float mix, float vadGate)
    : Denoiser(rate, channels, modelPath, mix, vadGate, [] { return SpeexNoiseSuppressor::create(); }) {}

Denoiser::Denoiser(int32_t rate, int32_t channels, const char* modelPath, float mix, float vadGate,
                   const BackendFactory& factory)
    : _rate(rate), _channels(std::clamp(channels, 1, 2)), _mix(clampUnit(mix)), _vadGate(clampUnit(vadGate)) {
    checkModel(modelPath);
    if (_rate <= 0) {
        TESSAL_LOGE(kDenoiserTag, "Denoiser: cannot run at %d Hz", _rate);
        return;
    }
    // _ready goes back to false if any channel lacks a backend, but the remaining channels are
    // still built; with a bad rate it never becomes true and process returns 0.
    _ready = true;
    for (int32_t c = 0; c < _channels; c++) {
        Channel& ch = _channel[c];
        // An empty factory counts as a failed backend.
        ch.backend = factory ? factory() : nullptr;
        if (ch.backend == nullptr) {
            TESSAL_LOGE(kDenoiserTag, "Denoiser: cannot create the suppressor for channel %d", c);
            _ready = false;
            continue;
        }
        ch.up = std::make_unique<Resampler>(_rate, 1, INoiseSuppressorBackend::kRate, 1);
        ch.down = std::make_unique<Resampler>(INoiseSuppressorBackend::kRate, 1, _rate, 1);
    }
}

Denoiser::~Denoiser() = default;

void Denoiser::checkModel(const char* modelPath) {
    if (modelPath == nullptr || modelPath[0] == '\0') {
        return;
    }
    FILE* file = std::fopen(modelPath, "rb");
    if (file == nullptr) {
        TESSAL_LOGW(kDenoiserTag, "Denoiser: cannot open model '%s'; using built-in", modelPath);
        return;
    }
    // The file is opened only to test that it can be read; its contents are never read.
    std::fclose(file);
    // The suppressor has no model format of its own: whatever the file holds,
    // the built-in one runs.
    TESSAL_LOGW(kDenoiserTag, "Denoiser: failed to load model '%s'; using built-in", modelPath);
}

// With mix 0.8 and gate 0.5, a probability of 0.25 gives 0.8 x 0.5 = 0.4, and any probability of
// 0.5 or more gives 0.8.
float Denoiser::wetShare(float probability) const {
    if (_vadGate > 0.0f) {
        return _mix * clampUnit(probability / _vadGate);
    }
    return _mix;
}

size_t Denoiser::process(int16_t* samples, size_t count) {
    if (samples == nullptr || count == 0 || !_ready) {
        return 0;
    }
    if (_channels == 1) {
        processChannel(0, samples, count, samples);
        return count;
    }
    const size_t frames = count / 2;
    // A single buffer holds the left half followed by the right half.
    _split.assign(nullptr, 2 * frames);
    int16_t* left = _split.data();
    int16_t* right = left + frames;
    for (size_t i = 0; i < frames; i++) {
        left[i] = samples[2 * i];
        right[i] = samples[2 * i + 1];
    }
    processChannel(0, left, frames, left);
    processChannel(1, right, frames, right);
    for (size_t i = 0; i < frames; i++) {
        samples[2 * i] = left[i];
        samples[2 * i + 1] = right[i];
    }
    return count;
}

void Denoiser::processChannel(int32_t channel, const int16_t* samples, size_t count, int16_t* destination) {
    if (channel < 0 || channel >= _channels || !_ready || samples == nullptr || destination == nullptr) {
        return;
    }
    Channel& ch = _channel[channel];
    const size_t frame = _frameSize;

    // 1. Up to 48 kHz, onto the channel's float queue.
    const size_t perSample = static_cast<size_t>(INoiseSuppressorBackend::kRate / _rate) + 2;
    const size_t upCapacity = std::max(2 * frame, frame + count * perSample);
    _upsampled.assign(nullptr, upCapacity);
    const size_t upCount = ch.up->process(samples, count, _upsampled.data(), upCapacity);
    if (upCount > 0) {
        const int16_t* up = _upsampled.data();
        _wet.assign(nullptr, upCount);
        for (size_t i = 0; i < upCount; i++) {
            _wet.data()[i] = static_cast<float>(up[i]);
        }
        // The block, converted to float, waits in the channel's queue until whole frames are
        // available, so remainders carry over between calls.
        ch.input.append(_wet.data(), upCount);
    }

    // 2. Every whole frame: suppress, blend, back down to the entity's rate.
    const size_t downCapacity = frame * static_cast<size_t>(_rate) / INoiseSuppressorBackend::kRate + 8;
    while (ch.input.length() >= frame) {
        _wet.assign(ch.input.data(), frame);
        _dry.assign(ch.input.data(), frame);
        // The backend suppresses _wet in place, while _dry keeps the frame as it was for the
        // blend.
        const float w = wetShare(ch.backend->processFrame(_wet.data()));
        _blended.assign(nullptr, frame);
        for (size_t i = 0; i < frame; i++) {
            // For example, w = 0.25 gives 0.25 x wet + 0.75 x dry; a share of 1 uses the wet
            // sample alone.
            const float v = (w < 1.0f) ? w * _wet.data()[i] + (1.0f - w) * _dry.data()[i] : _wet.data()[i];
            _blended.data()[i] = toSample(v);
        }
        _downsampled.assign(nullptr, downCapacity);
        const size_t downCount = ch.down->process(_blended.data(), frame, _downsampled.data(), downCapacity);
        ch.output.append(_downsampled.data(), downCount);
        // The frame is dropped from the queue only after its output has been queued.
        consumeFront(ch.input, frame);
    }

    // 3. Deliver count samples, zeros for what is not ready yet.
    const size_t ready = std::min(count, static_cast<size_t>(ch.output.length()));
    if (ready > 0) {
        std::memcpy(destination, ch.output.data(), ready * sizeof(int16_t));
        consumeFront(ch.output, ready);
    }
    if (ready < count) {
        std::memset(destination + ready, 0, (count - ready) * sizeof(int16_t));
    }
}

}  // namespace AudioUtils
