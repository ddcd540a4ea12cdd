#pragma once

#include <cstddef>
#include <cstdint>

#include <samplerate.h>

#include "common/base/SmartBuffer.h"

namespace AudioUtils {

// Converts 16-bit sample blocks between sampling rates and between mono and
// stereo. Rate conversion runs one best-quality sinc converter on one channel
// (stereo input is folded to mono first, stereo output duplicated after), and
// the converter keeps its filter state between calls, so consecutive blocks
// form one continuous stream; the first blocks of a stream come out shorter
// while the filter fills, and nothing is flushed at its end.
//
// Counts include all channels. Made per codec, device or stream and used by
// one thread at a time; the work buffers grow once and are reused.
class Resampler {
public:
    Resampler(int32_t inputRate, int32_t inputChannels, int32_t outputRate, int32_t outputChannels);
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;
    ~Resampler();

    // Converts count input samples into at most outputCapacity output samples
    // and returns how many it wrote; 0 when nothing could be converted (an
    // unsupported channel combination, a converter error, or a same-rate block
    // that does not fit). output may be input: every path reads the input
    // before it writes the output.
    size_t process(const int16_t* input, size_t count, int16_t* output, size_t outputCapacity);

    // Starts a new stream: the converter forgets the filter state of the
    // blocks before, as a resampler just made has none (the work buffers stay).
    void reset();

    // True when the last process() produced more than outputCapacity allowed
    // and wrote only what fitted.
    bool wasLastOutputCut() const { return _lastOutputCut; }

    int32_t getInputRate() const { return _inputRate; }
    int32_t getInputChannels() const { return _inputChannels; }
    int32_t getOutputRate() const { return _outputRate; }
    int32_t getOutputChannels() const { return _outputChannels; }

private:
    size_t sameRate(const int16_t* input, size_t count, int16_t* output, size_t outputCapacity);

    float _ratio = 0.0f;  // output rate / input rate
    SRC_STATE* _converter = nullptr;  // made only when the rates differ
    SRC_DATA _request{};
    int32_t _inputRate;
    int32_t _inputChannels;
    int32_t _outputChannels;
    int32_t _outputRate;
    SmartBuffer<float> _inputWork;
    SmartBuffer<float> _outputWork;
    bool _lastOutputCut = false;
};

}  // namespace AudioUtils
