#pragma once

// Test helpers for the codec wrappers: the engine format as the payload table
// sets it, a steady synthetic vowel, and the measures the round trips use.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tessal/media/codecs/IDecoder.h"
#include "tessal/media/codecs/IEncoder.h"
#include "tessal/media/testing/SyntheticVowelForTests.h"

namespace TestSupport {

// As the payload table leaves a wrapper: engine format as entity and engine
// side.
inline void setEngineFormat(AudioEntity& codec, int32_t rate, int32_t channels) {
    codec.setSamplingRate(rate);
    codec.setChannels(channels);
    codec.setEngineSamplingRate(rate);
    codec.setEngineChannels(channels);
}

// A vowel at a steady pitch: a pulse train through the formant resonators
// (shapeVowel), peak about 8000.
inline std::vector<int16_t> steadyVowel(int rate, double pitchHz, double seconds) {
    const size_t n = static_cast<size_t>(rate * seconds);
    std::vector<double> excitation(n, 0.0);
    double phase = 0.0;
    for (size_t i = 0; i < n; i++) {
        phase += pitchHz / rate;
        if (phase >= 1.0) {
            phase -= 1.0;
            excitation[i] = 1.0;
        }
    }
    return shapeVowel(excitation, rate, 8000.0);
}

// Normalised autocorrelation of samples[from, to) at lag.
inline double autocorrelation(const std::vector<int16_t>& s, size_t from, size_t to, size_t lag) {
    double xy = 0.0;
    double xx = 0.0;
    double yy = 0.0;
    for (size_t i = from; i + lag < to; i++) {
        xy += static_cast<double>(s[i]) * s[i + lag];
        xx += static_cast<double>(s[i]) * s[i];
        yy += static_cast<double>(s[i + lag]) * s[i + lag];
    }
    return (xx > 0.0 && yy > 0.0) ? xy / std::sqrt(xx * yy) : 0.0;
}

inline double rmsDb(const std::vector<int16_t>& s, size_t from, size_t to) {
    double sum = 0.0;
    for (size_t i = from; i < to; i++) {
        sum += static_cast<double>(s[i]) * s[i];
    }
    const double rms = std::sqrt(sum / static_cast<double>(to > from ? to - from : 1));
    return 20.0 * std::log10(rms + 1e-9);
}

// Feeds pcm block by block (blockSamples at a time) through encoder and
// decoder and returns everything decoded; payloadBytes gets every payload
// length in order.
inline std::vector<int16_t> roundTrip(IEncoder& encoder, IDecoder& decoder, const std::vector<int16_t>& pcm,
                                      size_t blockSamples, std::vector<uint64_t>* payloadBytes = nullptr) {
    std::vector<int16_t> decoded;
    std::vector<uint8_t> payload(4096);
    std::vector<int16_t> out(40000);
    for (size_t at = 0; at + blockSamples <= pcm.size(); at += blockSamples) {
        encoder.addSamples(pcm.data() + at, blockSamples, true);
        uint64_t samples = 0;
        while (uint64_t bytes = encoder.encode(payload.data(), payload.size(), &samples)) {
            if (payloadBytes != nullptr) {
                payloadBytes->push_back(bytes);
            }
            const int32_t count = decoder.decode(payload.data(), bytes, out.data(), out.size());
            if (count > 0) {
                decoded.insert(decoded.end(), out.begin(), out.begin() + count);
            }
        }
    }
    return decoded;
}

}  // namespace TestSupport
