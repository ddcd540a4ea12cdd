/*
 * Shared decoder steps for every codec wrapper. start adds a native-to-engine resampler when the
 * formats differ. nativeCapacity shrinks the caller's capacity so that upsampled output still
 * fits. finishDecode resamples the decoded samples in place in output and records a cut or empty
 * result in lastStatus. decodePlc is the default for codecs without concealment: it writes nothing
 * and reports 0 with dsOk.
 */
#include "tessal/media/codecs/IDecoder.h"

bool IDecoder::start() {
    if (_resampler) {
        return true;
    }
    const int32_t nativeRate = getNativeSamplingRate();
    const int32_t nativeChannels = getNativeChannels();
    if (nativeRate == _engineSamplingRate && nativeChannels == _engineChannels) {
        return true;
    }
    // The native format is the input here, the reverse of the encoder.
    createResampler(nativeRate, nativeChannels, static_cast<int32_t>(_engineSamplingRate),
                    static_cast<int32_t>(_engineChannels));
    return true;
}

int32_t IDecoder::decodePlc(int16_t* output, size_t outputCapacity) {
    (void)output;
    (void)outputCapacity;
    _lastStatus = dsOk;
    return 0;
}

size_t IDecoder::nativeCapacity(size_t outputCapacity) {
    if (!_resampler) {
        return outputCapacity;
    }
    const int64_t nativePerSecond = static_cast<int64_t>(_resampler->getInputRate()) * _resampler->getInputChannels();
    const int64_t enginePerSecond = static_cast<int64_t>(_resampler->getOutputRate()) * _resampler->getOutputChannels();
    // When the engine takes no more samples per second than the native format, resampling cannot
    // grow the count, so the full capacity is safe.
    if (nativePerSecond <= 0 || enginePerSecond <= nativePerSecond) {
        return outputCapacity;
    }
    // A 48 kHz stereo engine over an 8000 Hz mono codec with capacity 40,000 gives 40000 x 8000 /
    // 96000 = 3333 native samples.
    return static_cast<size_t>(static_cast<int64_t>(outputCapacity) * nativePerSecond / enginePerSecond);
}

int32_t IDecoder::finishDecode(int16_t* output, size_t decoded, size_t outputCapacity) {
    if (decoded == 0 || !_resampler) {
        return static_cast<int32_t>(decoded);
    }
    // Input and output are the same buffer, bounded by the caller's capacity.
    const size_t produced = _resampler->process(output, decoded, output, outputCapacity);
    if (produced == 0) {
        _lastStatus = dsResamplerEmpty;
        return 0;
    }
    if (_resampler->wasLastOutputCut()) {
        _lastStatus = dsFailedOrCut;
    }
    return static_cast<int32_t>(produced);
}
