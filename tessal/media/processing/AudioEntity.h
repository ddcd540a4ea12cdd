#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "config/DeviceDescriptors.h"
#include "tessal/media/processing/Agc.h"
#include "tessal/media/processing/Denoiser.h"
#include "tessal/media/processing/IAudioEntityNotification.h"
#include "tessal/media/processing/Resampler.h"

// The common base of everything that produces, consumes or transforms audio:
// output devices, input devices and codec wrappers. It carries the device
// description, the use count shared by the entity's holders, the conversion
// and processing components a device attaches (resampler, noise suppressor,
// gain control), an optional raw dump of the samples that pass and a sliding-
// window power meter. Apart from start and stop every operation has a working
// default here, so a codec wrapper overrides only what it needs.
//
// Samples are 16-bit signed PCM, interleaved when stereo; a sample count
// counts 16-bit values (a stereo frame is two samples).
//
// No lock: the owner configures the entity on "engineMainQ" before it runs,
// and the processing components are used only by the device's tasks there.
//
// The virtual operations are declared in a fixed order (destructor first,
// power level last) that derived classes continue and refer to by position;
// keep new operations out of this list.
class AudioEntity {
public:
    AudioEntity();
    AudioEntity(const AudioEntity&) = delete;
    AudioEntity& operator=(const AudioEntity&) = delete;

    // Deletes the processing components and closes the raw dump; never calls
    // stop() (derived classes stop themselves in their own destructors).
    virtual ~AudioEntity();

    virtual void incrementUseCount() { _useCount++; }
    virtual void decrementUseCount() { _useCount--; }
    virtual int32_t getUseCount() { return _useCount; }

    virtual bool start() = 0;
    virtual void stop() = 0;

    // Keep their places in the order; nothing gives them a body.
    virtual void reservedHook1() {}
    virtual void reservedHook2() {}

    virtual void mute() {}
    virtual void unmute() {}
    virtual void reset() {}

    virtual int32_t getDefaultBufferCount() { return 3; }
    virtual int32_t getDefaultBufferingMs() { return 50; }

    virtual void setBoostPercentage(int32_t percent) { _descriptor.boostPercentage = percent; }
    virtual int32_t getBoostPercentage() { return _descriptor.boostPercentage; }
    virtual void setChannels(int32_t channels) { _descriptor.channels = channels; }
    virtual int32_t getChannels() { return _descriptor.channels; }
    virtual void setSamplingRate(int32_t rate) { _descriptor.samplingRate = rate; }
    virtual int32_t getSamplingRate() { return _descriptor.samplingRate; }

    // Below 1 takes getDefaultBufferingMs() / getDefaultBufferCount().
    virtual void setBufferingMs(int32_t ms);
    virtual int32_t getBufferingMs() { return static_cast<int32_t>(_bufferingMs); }
    virtual void setBufferCount(int32_t count);
    virtual int32_t getBufferCount() { return static_cast<int32_t>(_bufferCount); }

    // 1 input, 2 output.
    virtual void setDirection(int32_t direction);
    virtual int32_t getDirection() { return static_cast<int32_t>(_descriptor.direction); }

    virtual void setKeyDiscriminator(uint64_t discriminator) { _keyDiscriminator = discriminator; }
    virtual uint64_t getKeyDiscriminator() { return _keyDiscriminator; }
    virtual void setDeviceId(int32_t id) { _descriptor.deviceId = id; }
    virtual int32_t getDeviceId() { return _descriptor.deviceId; }
    virtual void setInstanceId(int32_t id) { _instanceId = id; }
    virtual int32_t getInstanceId() { return _instanceId; }
    // A null text stores the empty text.
    virtual void setHardwareId(const char* hardwareId);
    virtual const char* getHardwareId() { return _descriptor.hardwareId.c_str(); }

    virtual void setDenoiseEnabled(bool enabled) { _denoiseEnabled = enabled; }
    virtual bool isDenoiseEnabled() { return _denoiseEnabled; }
    // A null or empty model path means the suppressor's built-in model.
    virtual void setDenoiserSettings(const char* modelPath, float mix, float vadGate);

    // Replaces the resampler with one from (inRate, inChannels) to (outRate,
    // outChannels) and a work buffer of twice the samples of one buffering
    // period at the output format: set the buffering first.
    virtual void createResampler(int32_t inRate, int32_t inChannels, int32_t outRate, int32_t outChannels);
    virtual void destroyResampler();

    // Replaces the noise suppressor with one for (rate, channels) and the
    // stored settings (an empty model path: the built-in model).
    virtual void createDenoiser(int32_t rate, int32_t channels);
    virtual void destroyDenoiser();
    // Replaces the gain control with one initialised with these arguments
    // unchanged; one whose initialisation fails is destroyed at once, so the
    // device runs without gain control. Returns the initialisation's result.
    virtual bool createAgc(int32_t rate, int32_t channels, int32_t mode, int32_t minLevel, int32_t maxLevel,
                           int32_t compressionGainDb, bool enableLimiter, int32_t targetLevelDb);
    virtual void destroyAgc();

    // Opens path with mode "wb" (an existing file is truncated) for the raw
    // dump, closing an earlier one; false when it cannot be opened.
    virtual bool openRawFile(const char* path);
    virtual void closeRawFile();

    // A meter of window samples (mean square of the last window samples).
    virtual void createPowerMeter(size_t window);
    virtual void destroyPowerMeter();
    virtual void resetPowerMeter();
    virtual void addPowerSamples(const int16_t* samples, size_t count);
    // 0.0 without a meter or before the first sample.
    virtual double getPowerLevel();

    // ---- Members the owner writes directly (not part of the order above) ----
    ConfigurationObjects::AudioDeviceDescriptor& descriptor() { return _descriptor; }

    // The engine's internal format, written by the owner at creation.
    void setEngineSamplingRate(int64_t rate) { _engineSamplingRate = rate; }
    int64_t getEngineSamplingRate() const { return _engineSamplingRate; }
    void setEngineChannels(int64_t channels) { _engineChannels = channels; }
    int64_t getEngineChannels() const { return _engineChannels; }

    void setEventListener(IAudioEntityNotification* listener) { _eventListener = listener; }
    IAudioEntityNotification* getEventListener() const { return _eventListener; }

    void setRestartEnabled(bool enabled) { _restartEnabled = enabled; }
    bool isRestartEnabled() const { return _restartEnabled; }

    AudioUtils::Resampler* getResampler() const { return _resampler.get(); }
    int16_t* getResampleBuffer() const { return _resampleBuffer.get(); }
    size_t getResampleBufferSamples() const { return _resampleBufferSamples; }
    AudioUtils::Denoiser* getDenoiser() const { return _denoiser.get(); }
    AudioUtils::Agc* getAgc() const { return _agc.get(); }
    const std::string& getDenoiserModelPath() const { return _denoiserModelPath; }
    float getDenoiserMix() const { return _denoiserMix; }
    float getDenoiserVadGate() const { return _denoiserVadGate; }
    bool hasRawFile() const { return _rawFile != nullptr; }
    bool hasPowerMeter() const { return _powerMeter != nullptr; }

protected:
    // Sliding-window mean-square meter.
    struct PowerMeter {
        size_t window = 0;
        size_t filled = 0;  // samples counted, at most window
        int64_t sumOfSquares = 0;
        std::vector<int16_t> history;
        size_t writeIndex = 0;
    };

    ConfigurationObjects::AudioDeviceDescriptor _descriptor;
    int32_t _instanceId = 0;  // 0 or less: no native instance
    std::unique_ptr<AudioUtils::Resampler> _resampler;
    std::unique_ptr<int16_t[]> _resampleBuffer;  // 2 x _resampleBufferSamples
    size_t _resampleBufferSamples = 0;           // one buffer period at the converter's output
    int64_t _bufferingMs = 0;
    int64_t _bufferCount = 0;
    size_t _sourceBufferSamples = 0;  // one period where audio enters the conversion
    size_t _targetBufferSamples = 0;  // one period where audio leaves it
    int64_t _engineSamplingRate = 0;
    int64_t _engineChannels = 0;
    int32_t _useCount = 0;
    std::unique_ptr<AudioUtils::Denoiser> _denoiser;
    std::unique_ptr<AudioUtils::Agc> _agc;
    bool _denoiseEnabled = false;
    float _denoiserMix = 1.0f;
    std::string _denoiserModelPath;  // empty: the built-in model
    float _denoiserVadGate = 0.0f;
    uint64_t _keyDiscriminator = 0;
    IAudioEntityNotification* _eventListener = nullptr;  // not owned
    bool _restartEnabled = false;
    FILE* _rawFile = nullptr;
    std::unique_ptr<PowerMeter> _powerMeter;
    std::atomic<bool> _starting{false};    // device threads read it
    std::atomic<int64_t> _faultedAtMs{0};  // steady ms of a failed start; 0 while healthy
};
