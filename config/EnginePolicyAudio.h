#pragma once

// The "audio" section of the engine policy: whether the engine runs audio, its
// internal rate and channel count, and the processing stages it attaches to
// its inputs and outputs.
//
// Readers store every accepted value unchecked; the engine applies its own
// limits (only 8000 or 16000 Hz, one or two channels, the detector's four
// modes, the denoiser's clamping) where it uses them. The echo-canceller and
// Android options are carried and written back, but nothing here applies them.

#include "config/AudioRegistry.h"
#include "config/ConfigurationObject.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

class Aec : public ConfigurationObject<Aec> {
public:
    // Only the default mode is defined.
    enum Mode_t : uint32_t { amDefault = 0 };

    static const FieldTable<Aec>& fields();

    bool enabled = false;
    Mode_t mode = amDefault;
    int32_t speakerTailMs = 60;
    bool cng = true;  // comfort noise
};

class Vad : public ConfigurationObject<Vad> {
public:
    // A higher mode reports speech less readily.
    enum Mode_t : uint32_t { vmQuality = 0, vmLowBitrate = 1, vmAggressive = 2, vmVeryAggressive = 3 };

    static const FieldTable<Vad>& fields();

    bool enabled = false;
    Mode_t mode = vmQuality;
};

// Stream attributes for Android devices, numbered as that platform numbers
// them; carried on every platform.
class AndroidAudio : public ConfigurationObject<AndroidAudio> {
public:
    static const FieldTable<AndroidAudio>& fields();

    int32_t api = 0;
    int32_t sharingMode = 0;       // exclusive
    int32_t performanceMode = 12;  // low latency
    int32_t usage = 2;             // voice communication
    int32_t contentType = 1;       // speech
    int32_t inputPreset = 7;       // voice communication
    int32_t sessionId = -9999;
    int32_t engineMode = 0;
};

// Gain control, one for the inputs and one for the outputs.
class Agc : public ConfigurationObject<Agc> {
public:
    static const FieldTable<Agc>& fields();

    bool enabled = false;
    int32_t minLevel = 0;
    int32_t maxLevel = 255;
    int32_t compressionGainDb = 25;
    bool enableLimiter = false;
    int32_t targetLevelDb = 3;  // dB below full scale
};

// Noise-suppressor settings shared by inputs and outputs.
class Denoiser : public ConfigurationObject<Denoiser> {
public:
    static const FieldTable<Denoiser>& fields();

    float mix = 1.0f;      // share of the suppressed signal, 0..1
    std::string model;     // model file; empty for the built-in model
    float vadGate = 0.0f;  // speech-probability gate, 0 switches it off
};

// The section's sub-sections are read keyed: each is reset and read only when
// its key is present, so a key whose value is not an object gives its
// defaults. The section reader itself always starts from the defaults, so
// nothing from before the read survives, whoever calls it.
class EnginePolicyAudio : public ConfigurationObject<EnginePolicyAudio> {
public:
    static const FieldTable<EnginePolicyAudio>& fields();

    bool enabled = true;
    bool hardwareEnabled = true;
    int32_t internalRate = 16000;
    int32_t internalChannels = 2;
    bool muteTxOnTx = false;
    Aec aec;
    Vad vad;
    AndroidAudio android;
    Agc inputAgc;
    Agc outputAgc;
    bool denoiseInput = false;
    bool denoiseOutput = false;
    Denoiser denoiser;
    bool saveInputPcm = false;
    bool saveOutputPcm = false;
    AudioRegistry registry;
};

}  // namespace ConfigurationObjects
