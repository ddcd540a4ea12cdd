/*
 * Implements the base audio entity's working defaults: buffering fallbacks, the processing
 * components, the raw dump and the power meter. Each create method first calls its virtual destroy
 * counterpart, so every replacement passes through a derived override of destroy.
 */
#include "tessal/media/processing/AudioEntity.h"

#include <algorithm>

#include "tessal/media/processing/AudioUtils.h"

// Starts at 16000 Hz stereo; the other descriptor fields keep their own defaults.
AudioEntity::AudioEntity() {
    _descriptor.samplingRate = 16000;
    _descriptor.channels = 2;
}

// Only the dump needs closing here; the unique_ptr members free the components.
AudioEntity::~AudioEntity() {
    if (_rawFile != nullptr) {
        std::fclose(_rawFile);
    }
}

void AudioEntity::setBufferingMs(int32_t ms) {
    // The fallback goes through the virtual default, so a derived class's value applies; here, 0
    // gives 50.
    _bufferingMs = (ms >= 1) ? ms : getDefaultBufferingMs();
}

void AudioEntity::setBufferCount(int32_t count) {
    _bufferCount = (count >= 1) ? count : getDefaultBufferCount();
}

void AudioEntity::setDirection(int32_t direction) {
    _descriptor.direction = static_cast<ConfigurationObjects::AudioDeviceDescriptor::Direction_t>(direction);
}

void AudioEntity::setHardwareId(const char* hardwareId) {
    _descriptor.hardwareId = (hardwareId != nullptr) ? hardwareId : "";
}

void AudioEntity::setDenoiserSettings(const char* modelPath, float mix, float vadGate) {
    _denoiserMix = mix;
    _denoiserModelPath.clear();
    if (modelPath != nullptr) {
        _denoiserModelPath = modelPath;
    }
    _denoiserVadGate = vadGate;
}

void AudioEntity::createResampler(int32_t inRate, int32_t inChannels, int32_t outRate, int32_t outChannels) {
    destroyResampler();
    _resampler = std::make_unique<AudioUtils::Resampler>(inRate, inChannels, outRate, outChannels);
    // One buffering period at the output format, e.g. 50 ms at 48000 Hz stereo is 4800 samples;
    // the buffer holds twice that, 9600.
    _resampleBufferSamples = AudioUtils::msToSamples(outRate, outChannels, _bufferingMs);
    _resampleBuffer = std::make_unique<int16_t[]>(2 * _resampleBufferSamples);
}

void AudioEntity::destroyResampler() {
    _resampler.reset();
    _resampleBuffer.reset();
    _resampleBufferSamples = 0;
}

void AudioEntity::createDenoiser(int32_t rate, int32_t channels) {
    destroyDenoiser();
    // An empty stored path is passed as null, which selects the suppressor's built-in model.
    _denoiser = std::make_unique<AudioUtils::Denoiser>(
        rate, channels, _denoiserModelPath.empty() ? nullptr : _denoiserModelPath.c_str(), _denoiserMix,
        _denoiserVadGate);
}

void AudioEntity::destroyDenoiser() { _denoiser.reset(); }

bool AudioEntity::createAgc(int32_t rate, int32_t channels, int32_t mode, int32_t minLevel, int32_t maxLevel,
                            int32_t compressionGainDb, bool enableLimiter, int32_t targetLevelDb) {
    destroyAgc();
    _agc = std::make_unique<AudioUtils::Agc>();
    const bool ok =
        _agc->initialize(rate, channels, mode, minLevel, maxLevel, compressionGainDb, enableLimiter, targetLevelDb);
    // Destroyed through the virtual slot again, so a failed create calls destroyAgc twice and
    // leaves getAgc null.
    if (!ok) {
        destroyAgc();
    }
    return ok;
}

void AudioEntity::destroyAgc() { _agc.reset(); }

bool AudioEntity::openRawFile(const char* path) {
    // The earlier dump is closed even when path is null and false is returned.
    closeRawFile();
    if (path == nullptr) {
        return false;
    }
    _rawFile = std::fopen(path, "wb");
    return _rawFile != nullptr;
}

void AudioEntity::closeRawFile() {
    if (_rawFile != nullptr) {
        std::fclose(_rawFile);
        _rawFile = nullptr;
    }
}

void AudioEntity::createPowerMeter(size_t window) {
    destroyPowerMeter();
    _powerMeter = std::make_unique<PowerMeter>();
    _powerMeter->window = window;
    // The window is fixed here; history keeps one slot for each sample of it.
    _powerMeter->history.assign(window, 0);
}

void AudioEntity::destroyPowerMeter() {
    _powerMeter.reset();
}

void AudioEntity::resetPowerMeter() {
    if (!_powerMeter) {
        return;
    }
    _powerMeter->filled = 0;
    _powerMeter->sumOfSquares = 0;
    _powerMeter->writeIndex = 0;
    // Keeps the window and its storage and only empties the counts and samples.
    std::fill(_powerMeter->history.begin(), _powerMeter->history.end(), 0);
}

void AudioEntity::addPowerSamples(const int16_t* samples, size_t count) {
    // A meter of window 0 has nowhere to keep a sample: it counts nothing.
    if (!_powerMeter || samples == nullptr || count == 0 || _powerMeter->window == 0) {
        return;
    }
    PowerMeter& m = *_powerMeter;
    for (size_t i = 0; i < count; i++) {
        const int64_t s = samples[i];
        // While filling, the count grows; once full, the square of the sample about to be
        // overwritten leaves the sum first. Example: a window of 800 after 400 samples of 100
        // holds filled 400 and a sum of 4000000.
        if (m.filled < m.window) {
            m.filled++;
        } else {
            const int64_t old = m.history[m.writeIndex];
            m.sumOfSquares -= old * old;
        }
        m.history[m.writeIndex] = samples[i];
        // The sum is an int64: 800 samples at -32768 come to about 8.6e11.
        m.sumOfSquares += s * s;
        m.writeIndex = (m.writeIndex + 1) % m.window;
    }
}

double AudioEntity::getPowerLevel() {
    if (!_powerMeter || _powerMeter->filled == 0) {
        return 0.0;
    }
    // Divides by the samples counted, not the window, so a half-filled meter still reads their
    // mean.
    return static_cast<double>(_powerMeter->sumOfSquares) / static_cast<double>(_powerMeter->filled);
}
