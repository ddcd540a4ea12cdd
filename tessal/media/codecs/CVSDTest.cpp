#include <gtest/gtest.h>

#include <vector>

#include "common/testing/LogCaptureForTests.h"
#include "tessal/media/codecs/CVSDDecoder.h"
#include "tessal/media/codecs/CVSDEncoder.h"
#include "tessal/media/testing/CodecTestingForTests.h"

namespace {

using TestSupport::setEngineFormat;

TEST(CVSDTest, DecoderStepAdaptsOnRunsOfEqualBits) {
    CVSDDecoder decoder;
    setEngineFormat(decoder, 8000, 1);
    ASSERT_TRUE(decoder.start());
    std::vector<int16_t> out(8);

    // Bit by bit: the first byte's first three bits of 1.
    struct Step {
        float estimate;
        float step;
    };
    const Step expected[] = {{2000.0f, 1960.0f}, {3920.0f, 1960.0f}, {3920.0f * 0.98f + 1960.0f, 2077.6f}};
    CVSDState state;
    for (const auto& e : expected) {
        state.apply(1);
        EXPECT_FLOAT_EQ(state.estimate, e.estimate);
        EXPECT_FLOAT_EQ(state.step, e.step);
    }

    const uint8_t ones = 0xFF;
    ASSERT_EQ(decoder.decode(&ones, 1, out.data(), out.size()), 8);
    EXPECT_EQ(out[0], 2000);
    EXPECT_EQ(out[1], 3920);
    EXPECT_EQ(out[2], static_cast<int16_t>(expected[2].estimate));

    // A long run of ones: the output clips at 32767 and the step at 16000.
    const std::vector<uint8_t> run(64, 0xFF);
    std::vector<int16_t> many(512);
    ASSERT_EQ(decoder.decode(run.data(), run.size(), many.data(), many.size()), 512);
    EXPECT_EQ(many.back(), 32767);
    EXPECT_FLOAT_EQ(decoder.state().step, 16000.0f);
    EXPECT_GT(decoder.state().estimate, 32767.0f);
}

TEST(CVSDTest, EncoderOfSilenceAlternates) {
    TestSupport::LogCapture log;
    CVSDEncoder encoder;
    setEngineFormat(encoder, 8000, 1);
    ASSERT_TRUE(encoder.start());
    const std::vector<int16_t> silence(160, 0);
    encoder.addSamples(silence.data(), silence.size(), false);
    std::vector<uint8_t> out(4096);
    uint64_t samples = 0;
    ASSERT_EQ(encoder.encode(out.data(), out.size(), &samples), 20u);
    EXPECT_EQ(samples, 160u);
    for (size_t i = 0; i < 20; i++) {
        EXPECT_EQ(out[i], 0xAA) << i;
    }
    // Every payload reports its size at debug level only.
    EXPECT_EQ(log.count(ILogger::Debug, "CVSDEncoder", "produced 20 bytes"), 1u);
    EXPECT_EQ(log.count(ILogger::Error, "CVSDEncoder", "produced 20 bytes"), 0u);
}

TEST(CVSDTest, PayloadSizesFollowTheFraming) {
    CVSDDecoder decoder;
    setEngineFormat(decoder, 8000, 1);
    ASSERT_TRUE(decoder.start());
    const uint8_t three[3] = {0x12, 0x34, 0x56};
    std::vector<int16_t> out(40000);
    EXPECT_EQ(decoder.decode(three, 3, out.data(), out.size()), 24);
    EXPECT_EQ(decoder.decode(three, 0, out.data(), out.size()), 0);

    // A framing that is not a multiple of 10 ms counts as the next lower one.
    CVSDEncoder encoder;
    setEngineFormat(encoder, 8000, 1);
    encoder.setFramingMs(15);
    ASSERT_TRUE(encoder.start());
    const auto pcm = TestSupport::steadyVowel(8000, 150.0, 0.1);
    encoder.addSamples(pcm.data(), 120, true);
    std::vector<uint8_t> payload(4096);
    uint64_t samples = 0;
    EXPECT_EQ(encoder.encode(payload.data(), payload.size(), &samples), 10u);
    EXPECT_EQ(samples, 80u);
    EXPECT_EQ(encoder.pendingSamples().length(), 40u);
}

// The state lives from construction to destruction: a restart goes on where
// the stream was.
TEST(CVSDTest, StateSurvivesStopAndStart) {
    CVSDDecoder decoder;
    setEngineFormat(decoder, 8000, 1);
    ASSERT_TRUE(decoder.start());
    const uint8_t ones = 0xFF;
    std::vector<int16_t> out(8);
    decoder.decode(&ones, 1, out.data(), out.size());
    const CVSDState before = decoder.state();
    decoder.stop();
    ASSERT_TRUE(decoder.start());
    EXPECT_FLOAT_EQ(decoder.state().estimate, before.estimate);
    EXPECT_FLOAT_EQ(decoder.state().step, before.step);
    EXPECT_EQ(decoder.state().runLength, before.runLength);

    // Encoder and decoder follow each other over a stream.
    CVSDEncoder encoder;
    setEngineFormat(encoder, 8000, 1);
    ASSERT_TRUE(encoder.start());
    CVSDDecoder follower;
    setEngineFormat(follower, 8000, 1);
    ASSERT_TRUE(follower.start());
    const auto pcm = TestSupport::steadyVowel(8000, 150.0, 0.2);
    TestSupport::roundTrip(encoder, follower, pcm, 160);
    EXPECT_FLOAT_EQ(encoder.state().estimate, follower.state().estimate);
    EXPECT_FLOAT_EQ(encoder.state().step, follower.state().step);
}

// With a resampler whose output falls short, the payload is not made, its
// samples stay, and the shortfall is an error.
TEST(CVSDTest, ResamplingShortfallKeepsTheSamples) {
    TestSupport::LogCapture log;
    CVSDEncoder encoder;
    setEngineFormat(encoder, 16000, 1);
    ASSERT_TRUE(encoder.start());
    ASSERT_NE(encoder.getResampler(), nullptr);
    const auto pcm = TestSupport::steadyVowel(16000, 150.0, 0.02);
    encoder.addSamples(pcm.data(), 320, true);
    std::vector<uint8_t> out(4096);
    uint64_t samples = 0;
    // The converter's first block comes out short while its filter fills.
    EXPECT_EQ(encoder.encode(out.data(), out.size(), &samples), 0u);
    EXPECT_EQ(samples, 0u);
    EXPECT_EQ(encoder.pendingSamples().length(), 320u);
    EXPECT_EQ(log.count(ILogger::Error, "CVSDEncoder", "produced 0 bytes"), 1u);
}

}  // namespace
