/*
 * Loads a sound into _samples, either from a RIFF file through RiffUtils::readRiff or from a
 * headerless file of 16-bit samples, and records its rate and channels alongside. resample can
 * then convert the whole sound to another format in a single Resampler pass. _sampleCount follows
 * the samples held. An array adopted from the RIFF reader is fixed, so loadRaw resets it before
 * appending, and resample replaces the samples wholesale.
 */
#include "tessal/media/devices/CachedAudioResource.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/base/Logging.h"
#include "tessal/media/processing/AudioUtils.h"
#include "tessal/media/processing/Resampler.h"
#include "tessal/media/recording/RiffUtils.h"

namespace {
const char* const kCachedAudioResourceTag = "CachedAudioResource";
}  // namespace

bool CachedAudioResource::loadRiff(const char* path) {
    int32_t channels = 0;
    int32_t rate = 0;
    int16_t* samples = nullptr;
    size_t count = 0;
    // On failure, the format and samples are left as they were.
    if (!RiffUtils::readRiff(path, &channels, &rate, &samples, &count, nullptr, nullptr, false, nullptr, nullptr)) {
        return false;
    }
    _channels = channels;
    _samplingRate = rate;
    // The reader's array is count + 1 long; kept as it is, never reallocated.
    _samples.reset();
    _samples.adoptFixed(samples, count + 1, count);
    _sampleCount = count;
    return true;
}

bool CachedAudioResource::loadRaw(const char* path, int32_t samplingRate, int32_t channels) {
    _samplingRate = samplingRate;
    _channels = channels;
    // fclose runs on every return below, including the failing ones.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "rb"), &std::fclose);
    if (!file) {
        TESSAL_LOGE(kCachedAudioResourceTag, "cannot open file '%s'", path);
        return false;
    }
    if (std::fseek(file.get(), 0, SEEK_END) != 0) {
        TESSAL_LOGE(kCachedAudioResourceTag, "fseek(SEEK_END) failed for file '%s'", path);
        return false;
    }
    const long size = std::ftell(file.get());
    // ftell gives -1 on failure and 0 for an empty file; both are refused.
    if (size < 1) {
        TESSAL_LOGE(kCachedAudioResourceTag, "ftell() failed or returned 0 for file '%s'", path);
        return false;
    }
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
        TESSAL_LOGE(kCachedAudioResourceTag, "fseek(SEEK_SET) failed for file '%s'", path);
        return false;
    }
    // Bytes become 16-bit samples and an odd last byte is left out of the count, so a 1-byte file
    // has 0 samples and is refused below.
    const size_t count = static_cast<size_t>(size) / 2;
    if (count == 0) {
        TESSAL_LOGE(kCachedAudioResourceTag, "no samples in file '%s'", path);
        return false;
    }
    // An adopted array cannot take the new samples.
    if (_samples.isFixed()) {
        _samples.reset();
    }
    // count + 2 samples leave room for an odd trailing byte, which fread still reads. memset
    // clears count + 1 of them first.
    _samples.append(nullptr, count + 2);
    std::memset(_samples.data(), 0, 2 * count + 2);
    if (std::fread(_samples.data(), 1, static_cast<size_t>(size), file.get()) != static_cast<size_t>(size)) {
        TESSAL_LOGE(kCachedAudioResourceTag, "cannot read from file '%s'", path);
        _samples.reset();
        _sampleCount = 0;
        return false;
    }
    // The length is set back to count, so the padding is not counted.
    _samples.setLength(count);
    _sampleCount = count;
    return true;
}

bool CachedAudioResource::resample(int32_t samplingRate, int32_t channels) {
    if (samplingRate == _samplingRate && channels == _channels) {
        return true;
    }
    // Nothing sensible converts from or to a format without rate or channels.
    if (samplingRate <= 0 || channels <= 0 || _samplingRate <= 0 || _channels <= 0) {
        TESSAL_LOGE(kCachedAudioResourceTag, "cannot resample from %d Hz x %d to %d Hz x %d", _samplingRate, _channels,
                    samplingRate, channels);
        return false;
    }
    TESSAL_LOGW(kCachedAudioResourceTag,
                "CachedAudioResource has incurred a performance hit by resampling source audio file");
    // Whole milliseconds, truncated: 8005 samples of 8000 Hz mono give 1000.625 ms, which becomes
    // 1000 ms.
    const auto durationMs = static_cast<int64_t>(static_cast<float>(_sampleCount) / static_cast<float>(_samplingRate) /
                                                 static_cast<float>(_channels) * 1000.0f);
    const size_t capacity = AudioUtils::msToSamples(samplingRate, channels, durationMs);
    // Only the input covering that duration is converted: 8000 of the 8005 samples in the example
    // above.
    const auto inputCount = static_cast<size_t>(static_cast<int64_t>(_samplingRate) * _channels * durationMs / 1000);
    // Never reads past the samples held, and never converts an empty span.
    if (capacity == 0 || inputCount == 0 || inputCount > _sampleCount) {
        return false;
    }
    std::unique_ptr<int16_t[]> output(new int16_t[capacity]);
    AudioUtils::Resampler resampler(_samplingRate, _channels, samplingRate, channels);
    // The converter is fresh on each call. produced can be below capacity, and only the produced
    // samples are kept.
    const size_t produced = resampler.process(_samples.data(), inputCount, output.get(), capacity);
    // On failure the samples and format stay unchanged.
    if (produced < 1) {
        return false;
    }
    _samples.reset();
    _samples.assign(output.get(), produced);
    _sampleCount = produced;
    _samplingRate = samplingRate;
    _channels = channels;
    return true;
}
