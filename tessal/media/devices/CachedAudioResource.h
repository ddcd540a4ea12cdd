#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/ReferenceCountedObject.h"
#include "common/base/SmartBuffer.h"

// A whole audio file in memory: 16-bit samples with their rate and channel
// count, loaded from a RIFF/WAVE file or a raw 16-bit PCM file and converted
// once to the format its user plays it in. The engine keeps a cache of them
// by file name; a file microphone holds one of its own.
//
// Not locked: one thread loads and converts, and only after that do readers
// touch the samples.
class CachedAudioResource : public ReferenceCountedObject {
public:
    CachedAudioResource() = default;

    // Reads a RIFF/WAVE file; on success its samples and format replace what
    // was held. The reader logs its own errors.
    bool loadRiff(const char* path);
    // The whole file as raw 16-bit samples of the given format (an odd last
    // byte is ignored). Errors are logged under "CachedAudioResource".
    bool loadRaw(const char* path, int32_t samplingRate, int32_t channels);
    // Converts the samples to the given format, with a warning because it is
    // slow; true when already there. False, the resource unchanged, when
    // either format is not positive or nothing could be converted.
    bool resample(int32_t samplingRate, int32_t channels);

    int32_t getChannels() const { return _channels; }
    int32_t getSamplingRate() const { return _samplingRate; }
    size_t getSampleCount() const { return _sampleCount; }
    const int16_t* getSamples() const { return _samples.data(); }

private:
    int32_t _channels = 0;
    int32_t _samplingRate = 0;
    SmartBuffer<int16_t> _samples;  // fixed when adopted from the RIFF reader
    size_t _sampleCount = 0;
};
