#include "tessal/media/processing/Resampler.h"

#include <cstring>

#include "tessal/media/processing/AudioUtils.h"

namespace AudioUtils {

namespace {

bool validChannels(int32_t channels) {
    return channels == 1 || channels == 2;
}

}  // namespace

Resampler::Resampler(int32_t inputRate, int32_t inputChannels, int32_t outputRate, int32_t outputChannels)
    : _inputRate(inputRate), _inputChannels(inputChannels), _outputChannels(outputChannels), _outputRate(outputRate) {
    if (inputRate > 0 && outputRate > 0) {
        _ratio = static_cast<float>(outputRate) / static_cast<float>(inputRate);
    }
    // A same-rate block is only copied or has its channels folded or doubled:
    // no converter, whose best-quality filter state runs to some 100 KB, for
    // that.
    if (inputRate != outputRate) {
        int error = 0;
        _converter = src_new(SRC_SINC_BEST_QUALITY, 1, &error);
    }
}

Resampler::~Resampler() {
    if (_converter != nullptr) {
        src_delete(_converter);
    }
}

void Resampler::reset() {
    _lastOutputCut = false;
    if (_converter != nullptr) {
        src_reset(_converter);
    }
}

size_t Resampler::process(const int16_t* input, size_t count, int16_t* output, size_t outputCapacity) {
    _lastOutputCut = false;
    if (input == nullptr || output == nullptr || count == 0 || !validChannels(_inputChannels) ||
        !validChannels(_outputChannels) || _inputRate <= 0 || _outputRate <= 0) {
        return 0;
    }
    if (_inputRate == _outputRate) {
        return sameRate(input, count, output, outputCapacity);
    }
    if (_converter == nullptr) {
        return 0;
    }

    // Room for 16 x the samples the block stands for at the output rate: the
    // converter never produces more than ratio x input plus its filter's tail.
    const uint64_t ms = 1000 * static_cast<uint64_t>(count) / (static_cast<uint64_t>(_inputChannels) * _inputRate);
    const size_t expected =
        static_cast<size_t>(static_cast<float>(_outputRate) / 1000.0f * static_cast<float>(ms) * _outputChannels);
    if (expected == 0) {
        return 0;  // less than a millisecond of input
    }
    _inputWork.assign(nullptr, count);
    _outputWork.assign(nullptr, 16 * expected);
    if (_inputWork.capacity() < count || _outputWork.capacity() < 16 * expected) {
        return 0;  // fixed work buffers that are too small
    }

    float* in = _inputWork.data();
    src_short_to_float_array(input, in, static_cast<int>(count));
    size_t inputFrames = count;
    if (_inputChannels == 2) {
        inputFrames = count / 2;
        for (size_t i = 0; i < inputFrames; i++) {
            in[i] = (in[2 * i] + in[2 * i + 1]) * 0.5f;
        }
    }

    // Frames the converter may write: stereo output is expanded in place
    // afterwards, so it gets half the work buffer.
    const size_t outputFrames = 16 * expected / static_cast<size_t>(_outputChannels);
    _request.data_in = in;
    _request.input_frames = static_cast<long>(inputFrames);
    _request.data_out = _outputWork.data();
    _request.output_frames = static_cast<long>(outputFrames);
    _request.input_frames_used = 0;
    _request.output_frames_gen = 0;
    _request.end_of_input = 0;
    _request.src_ratio = static_cast<double>(_ratio);
    if (src_process(_converter, &_request) != 0 || _request.output_frames_gen <= 0) {
        return 0;
    }

    size_t frames = static_cast<size_t>(_request.output_frames_gen);
    if (_outputChannels == 2) {
        monoToStereoFloatInPlace(_outputWork.data(), frames);
    }
    if (outputCapacity < frames * static_cast<size_t>(_outputChannels)) {
        frames = outputCapacity / static_cast<size_t>(_outputChannels);
        _lastOutputCut = true;
    }
    const size_t produced = frames * static_cast<size_t>(_outputChannels);
    src_float_to_short_array(_outputWork.data(), output, static_cast<int>(produced));
    return produced;
}

size_t Resampler::sameRate(const int16_t* input, size_t count, int16_t* output, size_t outputCapacity) {
    if (_inputChannels == 1 && _outputChannels == 2) {
        if (2 * count > outputCapacity) {
            return 0;
        }
        std::memmove(output, input, count * sizeof(int16_t));
        monoToStereoInPlace(output, count);
        return 2 * count;
    }
    if (_inputChannels == 2 && _outputChannels == 1) {
        const size_t frames = count / 2;
        if (frames > outputCapacity) {
            return 0;
        }
        // Frame i reads samples 2i and 2i + 1 before sample i is written, so
        // the output may be the input.
        for (size_t i = 0; i < frames; i++) {
            output[i] = static_cast<int16_t>((input[2 * i] + input[2 * i + 1]) / 2);
        }
        return frames;
    }
    if (count > outputCapacity) {
        return 0;
    }
    std::memmove(output, input, count * sizeof(int16_t));
    return count;
}

}  // namespace AudioUtils
