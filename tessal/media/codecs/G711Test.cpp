/*
 * Checks the G.711 code tables against independently made fixture files, the
 * byte-to-sample-to-byte round trip of all 256 codes, the block converters' handling of
 * non-positive counts, one 20 ms payload per law from encoder to decoder, and the decoder's cut of
 * an oversized payload to the caller's capacity under several engine formats. Each test rebuilds
 * all four tables first.
 */
#include "tessal/media/codecs/G711.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "config/testing/ProjectPathsForTests.h"
#include "tessal/media/codecs/G711Decoder.h"
#include "tessal/media/codecs/G711Encoder.h"

namespace {

std::vector<uint8_t> readFixture(const char* name) {
    // A missing fixture reads as an empty vector, which the size assertions then reject.
    std::ifstream in(TestSupport::testDataPath(std::string("g711/") + name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int16_t sampleAt(const std::vector<uint8_t>& bytes, size_t i) {
    // Fixture samples are stored as little-endian 16-bit pairs.
    return static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
}

class G711Test : public ::testing::Test {
protected:
    void SetUp() override {
        G711::buildLinearToAlawTable();
        G711::buildLinearToUlawTable();
        G711::buildAlawToLinearTable();
        G711::buildUlawToLinearTable();
    }
};

// The fixture was made once by an independent implementation
// (testdata/g711/make_g711_fixture.py).
TEST_F(G711Test, TablesMatchTheIndependentReference) {
    const auto toAlaw = readFixture("linear_to_alaw.bin");
    const auto toUlaw = readFixture("linear_to_ulaw.bin");
    const auto fromAlaw = readFixture("alaw_to_linear.bin");
    const auto fromUlaw = readFixture("ulaw_to_linear.bin");
    // The encode fixtures have one byte per 16-bit sample value; the decode fixtures hold 256
    // codes of two bytes each.
    ASSERT_EQ(toAlaw.size(), 65536u);
    ASSERT_EQ(toUlaw.size(), 65536u);
    ASSERT_EQ(fromAlaw.size(), 512u);
    ASSERT_EQ(fromUlaw.size(), 512u);

    // Counting mismatches gives one expectation for all 66,048 entries instead of one failure per
    // entry.
    size_t mismatches = 0;
    for (size_t i = 0; i < 65536; i++) {
        mismatches += (G711::linearToAlawTable()[i] != toAlaw[i]) ? 1 : 0;
        mismatches += (G711::linearToUlawTable()[i] != toUlaw[i]) ? 1 : 0;
    }
    for (size_t c = 0; c < 256; c++) {
        mismatches += (G711::alawToLinearTable()[c] != sampleAt(fromAlaw, c)) ? 1 : 0;
        mismatches += (G711::ulawToLinearTable()[c] != sampleAt(fromUlaw, c)) ? 1 : 0;
    }
    EXPECT_EQ(mismatches, 0u);
    // The extra entry holds the code of sample 0.
    EXPECT_EQ(G711::linearToAlawTable()[65536], 0xD5);
    EXPECT_EQ(G711::linearToUlawTable()[65536], 0xFF);
}

TEST_F(G711Test, EveryCodeRoundTripsExceptMuLawNegativeZero) {
    for (int c = 0; c < 256; c++) {
        SCOPED_TRACE(c);
        const uint8_t code = static_cast<uint8_t>(c);
        int16_t linear = 0;
        uint8_t again = 0;
        G711::decodeAlaw(1, &code, &linear);
        G711::encodeAlaw(1, &linear, &again);
        EXPECT_EQ(again, code);
        G711::decodeUlaw(1, &code, &linear);
        G711::encodeUlaw(1, &linear, &again);
        // Mu-law code 0x7F decodes to 0, which encodes as 0xFF, so that code is the only one that
        // comes back changed.
        EXPECT_EQ(again, (code == 0x7F) ? 0xFF : code);
    }
    EXPECT_EQ(G711::ulawToLinear(0x7F), 0);
}

TEST_F(G711Test, BlockConvertersIgnoreNonPositiveCounts) {
    const int16_t samples[2] = {1000, -1000};
    uint8_t bytes[2] = {0xEE, 0xEE};
    // A count of 0 or below must leave the sentinel bytes untouched.
    G711::encodeAlaw(0, samples, bytes);
    G711::encodeUlaw(-1, samples, bytes);
    EXPECT_EQ(bytes[0], 0xEE);
    int16_t out[2] = {7, 7};
    G711::decodeUlaw(-5, bytes, out);
    EXPECT_EQ(out[0], 7);
}

TEST_F(G711Test, TwentyMillisecondsMakeOne160BytePayloadAndDecodeBack) {
    for (int32_t law : {G711Encoder::lawUlaw, G711Encoder::lawAlaw}) {
        SCOPED_TRACE(law);
        G711Encoder encoder(law);
        encoder.setSamplingRate(8000);
        encoder.setChannels(1);
        encoder.setEngineSamplingRate(8000);
        encoder.setEngineChannels(1);
        ASSERT_TRUE(encoder.start());
        std::vector<int16_t> pcm(160);
        for (size_t i = 0; i < pcm.size(); i++) {
            // The values run from -8000 to 7999; at i = 1 the value is 411 - 8000 = -7589.
            pcm[i] = static_cast<int16_t>((i * 411) % 16000 - 8000);
        }
        encoder.addSamples(pcm.data(), pcm.size(), true);
        std::vector<uint8_t> payload(4096);
        uint64_t samples = 0;
        // 20 ms at 8000 Hz mono is 160 samples, so the payload is 160 bytes.
        ASSERT_EQ(encoder.encode(payload.data(), payload.size(), &samples), 160u);
        EXPECT_EQ(samples, 160u);
        // All samples were consumed, so the second call finds nothing pending.
        EXPECT_EQ(encoder.encode(payload.data(), payload.size(), &samples), 0u);

        G711Decoder decoder(law);
        decoder.setSamplingRate(8000);
        decoder.setChannels(1);
        decoder.setEngineSamplingRate(8000);
        decoder.setEngineChannels(1);
        ASSERT_TRUE(decoder.start());
        std::vector<int16_t> out(40000);
        ASSERT_EQ(decoder.decode(payload.data(), 160, out.data(), out.size()), 160);
        EXPECT_EQ(decoder.getLastStatus(), 0);
        // Companding keeps the value within its segment's step.
        for (size_t i = 0; i < pcm.size(); i++) {
            // Each decoded value must lie within 256 of its input.
            EXPECT_NEAR(out[i], pcm[i], 256) << i;
        }
    }
}

// A peer's payload that decodes to more than the caller's area is cut to the
// area, with and without the in-place resampling of a 16 kHz engine.
TEST_F(G711Test, OversizedPayloadIsCutToTheOutputCapacity) {
    struct Case {
        int32_t engineRate;
        int32_t engineChannels;
    };
    // 50,000 bytes always exceed the capacity of 40,000 samples, so every case must end cut.
    const std::vector<uint8_t> payload(50000, 0x55);
    // nativeCapacity gives 40,000 native samples at 8000 mono, 20,000 at 16000 mono and 8000
    // stereo, and 40000 x 8000 / 96000 = 3333 at 48000 stereo.
    for (const auto& c : std::vector<Case>{{8000, 1}, {16000, 1}, {48000, 2}, {8000, 2}}) {
        // The trace value is rate x 10 + channels, for example 160001.
        SCOPED_TRACE(c.engineRate * 10 + c.engineChannels);
        G711Decoder decoder(G711Encoder::lawAlaw);
        decoder.setEngineSamplingRate(c.engineRate);
        decoder.setEngineChannels(c.engineChannels);
        ASSERT_TRUE(decoder.start());
        // Exactly 40000 samples on the heap, so any write past it is caught.
        auto out = std::make_unique<int16_t[]>(40000);
        const int32_t decoded = decoder.decode(payload.data(), payload.size(), out.get(), 40000);
        EXPECT_GT(decoded, 0);
        EXPECT_LE(decoded, 40000);
        EXPECT_EQ(decoder.getLastStatus(), 1);
    }
}

}  // namespace
