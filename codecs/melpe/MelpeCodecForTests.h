/*
 * TestCodec sizes each state buffer with the library's size query and initialises it once at
 * construction. Its state then carries over from one encode or decode call to the next, so several
 * streams through one TestCodec continue from each other. encode and decode cut signals into whole
 * calls of the rate. measure aligns the decoded output to the original and gathers the spectral
 * distance, voicing and pitch agreement, and energy agreement.
 */
#pragma once

// A MELPe encoder and decoder pair on their own state memory, and the quality
// report of decoded speech against the original, for the codec's tests.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "codecs/melpe/Melpe.h"
#include "codecs/melpe/MelpeDecoderState.h"
#include "codecs/melpe/MelpeQualityForTests.h"

namespace melpe {

struct TestCodec {
    std::vector<uint8_t> encoder;
    std::vector<uint8_t> decoder;
    int16_t rate;
    // One size variable serves both queries, and each buffer is resized before its init call
    // writes into it.
    explicit TestCodec(int16_t r) : rate(r) {
        int32_t size = 0;
        melpeGetEncoderStateSize(&size);
        encoder.resize(static_cast<size_t>(size));
        melpeInitEncoder(encoder.data());
        melpeGetDecoderStateSize(&size);
        decoder.resize(static_cast<size_t>(size));
        melpeInitDecoder(decoder.data());
    }
    // Valid only because the decoder buffer was sized and initialised as a MelpeDecoderState.
    // Tests use it to read the synthesis fields directly.
    MelpeDecoderState& decoderState() { return *reinterpret_cast<MelpeDecoderState*>(decoder.data()); }

    // Each whole block of samplesPerCall samples is copied into a scratch buffer, so x itself is
    // never passed to melpeEncode. Samples after the last whole block are dropped, and the stream
    // is calls × bytesPerCall bytes long.
    std::vector<uint8_t> encode(const std::vector<int16_t>& x) {
        const int block = samplesPerCall(rate);
        const int bytes = bytesPerCall(rate);
        std::vector<uint8_t> stream;
        std::vector<int16_t> copy(static_cast<size_t>(block));
        std::vector<uint8_t> bits(static_cast<size_t>(bytes));
        for (size_t pos = 0; pos + block <= x.size(); pos += block) {
            std::copy(x.begin() + pos, x.begin() + pos + block, copy.begin());
            melpeEncode(encoder.data(), copy.data(), 0, rate, bits.data());
            stream.insert(stream.end(), bits.begin(), bits.end());
        }
        return stream;
    }

    // Only whole frames of bytesPerCall bytes are decoded, each into one block of samplesPerCall
    // samples. For example, 20 calls of 11 bytes at 1200 bit/s give 20 × 540 samples.
    std::vector<int16_t> decode(const std::vector<uint8_t>& stream) {
        const int block = samplesPerCall(rate);
        const int bytes = bytesPerCall(rate);
        std::vector<int16_t> out;
        std::vector<int16_t> frame(static_cast<size_t>(block));
        for (size_t pos = 0; pos + bytes <= stream.size(); pos += bytes) {
            melpeDecode(decoder.data(), frame.data(), 0, block, rate, stream.data() + pos);
            out.insert(out.end(), frame.begin(), frame.end());
        }
        return out;
    }
};

struct Report {
    double lsd;
    Quality::VoicingAndPitch voicing;
    Quality::EnergyMatch energy;
};

inline Report measure(const std::vector<int16_t>& original, const std::vector<int16_t>& decoded,
                      double pitchTolerance) {
    // The decoded signal is shifted by the measured delay and taken at the original's length
    // before any metric is computed. pitchTolerance reaches only the voicing comparison.
    const int delay = Quality::alignDelay(original, decoded);
    const std::vector<int16_t> a = Quality::aligned(decoded, delay, original.size());
    return Report{Quality::meanLsd(original, a), Quality::compareVoicing(original, a, pitchTolerance),
                  Quality::compareEnergy(original, a)};
}

}  // namespace melpe
