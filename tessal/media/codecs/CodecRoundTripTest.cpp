/*
 * Runs a two-second synthetic 150 Hz vowel through seven library and built-in codec pairs at 8000
 * Hz mono. For each pair it checks that the decoded output keeps the vowel's periodicity at its
 * pitch lag and stays within 10 dB of its level. Each case builds a fresh encoder and decoder,
 * applies the case's framing and any block count, starts both, and round-trips the input in
 * 160-sample chunks.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "tessal/media/codecs/library/AmrNbDecoder.h"
#include "tessal/media/codecs/library/AmrNbEncoder.h"
#include "tessal/media/codecs/CVSDDecoder.h"
#include "tessal/media/codecs/CVSDEncoder.h"
#include "tessal/media/codecs/library/Codec2Decoder.h"
#include "tessal/media/codecs/library/Codec2Encoder.h"
#include "tessal/media/testing/CodecTestingForTests.h"
#include "tessal/media/codecs/library/G729Decoder.h"
#include "tessal/media/codecs/library/G729Encoder.h"
#include "tessal/media/codecs/library/GsmDecoder.h"
#include "tessal/media/codecs/library/GsmEncoder.h"
#include "tessal/media/codecs/library/OpusCodecDecoder.h"
#include "tessal/media/codecs/library/OpusCodecEncoder.h"
#include "tessal/media/codecs/library/SpeexNbDecoder.h"
#include "tessal/media/codecs/library/SpeexNbEncoder.h"

namespace {

// A steady 150 Hz vowel through each codec at 8000 Hz mono comes back
// periodic at its pitch and at about its level: the library is wired with the
// right frame sizes, sample format and stream order.
TEST(CodecRoundTripTest, AVowelComesBackPeriodicAndAtItsLevel) {
    // framingMs is applied to every encoder, including 0; blockCount is applied only when nonzero.
    struct Case {
        const char* label;
        std::function<std::unique_ptr<IEncoder>()> makeEncoder;
        std::function<std::unique_ptr<IDecoder>()> makeDecoder;
        uint16_t framingMs;
        uint16_t blockCount;
    };
    const std::vector<Case> cases = {
        {"opus 12000", [] { return std::make_unique<OpusCodecEncoder>(12000); },
         [] { return std::make_unique<OpusCodecDecoder>(); }, 20, 0},
        {"gsm", [] { return std::make_unique<GsmEncoder>(); }, [] { return std::make_unique<GsmDecoder>(); }, 40, 0},
        {"amr 12200", [] { return std::make_unique<AmrNbEncoder>(0, 7); },
         [] { return std::make_unique<AmrNbDecoder>(); }, 20, 0},
        {"speex 8000", [] { return std::make_unique<SpeexNbEncoder>(0, 0, 8000); },
         [] { return std::make_unique<SpeexNbDecoder>(); }, 40, 0},
        {"g729", [] { return std::make_unique<G729Encoder>(); }, [] { return std::make_unique<G729Decoder>(); }, 20,
         0},
        {"codec2 1300", [] { return std::make_unique<Codec2Encoder>(1300); },
         [] { return std::make_unique<Codec2Decoder>(1300); }, 0, 4},
        {"cvsd", [] { return std::make_unique<CVSDEncoder>(); }, [] { return std::make_unique<CVSDDecoder>(); }, 20,
         0},
    };
    // Two seconds at 8000 Hz is 16000 samples.
    const auto input = TestSupport::steadyVowel(8000, 150.0, 2.0);
    const size_t lag = 53;  // 8000 / 150, rounded
    // Autocorrelation at the pitch lag measures how periodic the signal is; the input must exceed
    // 0.85 for the later comparison to mean anything.
    const double inputPeriodicity = TestSupport::autocorrelation(input, 0, input.size(), lag);
    const double inputLevel = TestSupport::rmsDb(input, 0, input.size());
    EXPECT_GT(inputPeriodicity, 0.85);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto encoder = c.makeEncoder();
        auto decoder = c.makeDecoder();
        TestSupport::setEngineFormat(*encoder, 8000, 1);
        TestSupport::setEngineFormat(*decoder, 8000, 1);
        encoder->setFramingMs(c.framingMs);
        // Only the codec2 case sets a block count (4), and its framing is 0.
        if (c.blockCount != 0) {
            encoder->setBlockCount(c.blockCount);
        }
        ASSERT_TRUE(encoder->start());
        ASSERT_TRUE(decoder->start());
        const auto output = TestSupport::roundTrip(*encoder, *decoder, input, 160);
        // At least half the input length must come back, otherwise the measurements below would
        // cover too little signal.
        ASSERT_GT(output.size(), input.size() / 2);
        // Skip the codec's start-up.
        const size_t from = 2400;
        const double periodicity = TestSupport::autocorrelation(output, from, output.size(), lag);
        const double level = TestSupport::rmsDb(output, from, output.size());
        // Output periodicity needs only to reach 0.4, well below the input's, and its level may
        // differ by up to 10 dB, starting 2400 samples (300 ms) in.
        EXPECT_GE(periodicity, 0.4) << "input " << inputPeriodicity;
        EXPECT_NEAR(level, inputLevel, 10.0);
    }
}

}  // namespace
