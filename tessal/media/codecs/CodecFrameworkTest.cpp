/*
 * Tests the encoder and decoder framework shared by the codecs, using G.711 and PCM as its
 * subjects. The tests check that an encoder releases a payload only once a whole framing is
 * pending, that repeated encoding yields every payload in order, and the payload sizes for various
 * formats. They also cover when a resampler is created, how oversized payloads are dropped, how
 * the pending buffer grows and frees, zero framing, decoder status codes and the framing defaults.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/testing/LogCaptureForTests.h"
#include "tessal/media/codecs/G711Decoder.h"
#include "tessal/media/codecs/G711Encoder.h"
#include "tessal/media/codecs/PcmDecoder.h"
#include "tessal/media/codecs/PcmEncoder.h"

namespace {

// As the payload table leaves a wrapper: engine format as entity and engine
// side.
template <typename T>
void setEngineFormat(T& codec, int32_t rate, int32_t channels) {
    // Entity and engine formats are set to the same values, so a resampler appears only when they
    // differ from the codec's native format.
    codec.setSamplingRate(rate);
    codec.setChannels(channels);
    codec.setEngineSamplingRate(rate);
    codec.setEngineChannels(channels);
}

// Yields distinct, steadily increasing values, so order and loss show up in comparisons.
std::vector<int16_t> ramp(size_t count) {
    std::vector<int16_t> out(count);
    for (size_t i = 0; i < count; i++) {
        out[i] = static_cast<int16_t>(i * 7 - 1000);
    }
    return out;
}

TEST(CodecFrameworkTest, EncoderWaitsForOneWholeFraming) {
    G711Encoder encoder(G711Encoder::lawUlaw);
    setEngineFormat(encoder, 8000, 1);
    ASSERT_TRUE(encoder.start());
    const auto pcm = ramp(160);
    std::vector<uint8_t> out(4096);
    uint64_t samples = 99;

    // One sample short of a 20 ms framing at 8000 Hz mono (160 samples), so no payload is made and
    // all 159 samples stay pending.
    encoder.addSamples(pcm.data(), 159, false);
    EXPECT_EQ(encoder.encode(out.data(), out.size(), &samples), 0u);
    EXPECT_EQ(samples, 0u);
    EXPECT_EQ(encoder.pendingSamples().length(), 159u);

    encoder.addSamples(pcm.data() + 159, 1, false);
    // G.711 produces one byte per sample, so the 160th sample completes a 160-byte payload and
    // empties the pending buffer.
    EXPECT_EQ(encoder.encode(out.data(), out.size(), &samples), 160u);
    EXPECT_EQ(samples, 160u);
    EXPECT_EQ(encoder.pendingSamples().length(), 0u);
}

TEST(CodecFrameworkTest, EncodingUntilZeroYieldsEveryWholePayload) {
    PcmEncoder encoder;
    setEngineFormat(encoder, 8000, 1);
    ASSERT_TRUE(encoder.start());
    const auto pcm = ramp(480);
    encoder.addSamples(pcm.data(), pcm.size(), false);
    std::vector<uint8_t> out(4096);
    uint64_t samples = 0;
    int payloads = 0;
    std::vector<int16_t> joined;
    // The loop ends at the first zero return: 480 samples make three payloads of 160, and the
    // fourth call finds nothing pending.
    while (uint64_t bytes = encoder.encode(out.data(), out.size(), &samples)) {
        payloads++;
        EXPECT_EQ(samples, 160u);
        const auto* p = reinterpret_cast<const int16_t*>(out.data());
        // A PCM payload is raw int16 data, so bytes / 2 gives the number of samples.
        joined.insert(joined.end(), p, p + bytes / 2);
    }
    EXPECT_EQ(payloads, 3);
    EXPECT_EQ(joined, pcm);  // in order, nothing lost
}

TEST(CodecFrameworkTest, PcmPayloadSizes) {
    PcmEncoder encoder;
    // At 16000 Hz stereo, 20 ms is 320 frames, or 640 interleaved values; this makes a 1280-byte
    // payload, and 639 values are one short of it.
    setEngineFormat(encoder, 16000, 2);
    ASSERT_TRUE(encoder.start());
    EXPECT_EQ(encoder.getResampler(), nullptr);
    const auto pcm = ramp(640);
    encoder.addSamples(pcm.data(), 639, false);
    std::vector<uint8_t> out(4096);
    uint64_t samples = 0;
    EXPECT_EQ(encoder.encode(out.data(), out.size(), &samples), 0u);
    encoder.addSamples(pcm.data() + 639, 1, false);
    EXPECT_EQ(encoder.encode(out.data(), out.size(), &samples), 1280u);
    EXPECT_EQ(samples, 640u);

    PcmDecoder decoder;
    setEngineFormat(decoder, 16000, 2);
    ASSERT_TRUE(decoder.start());
    const uint8_t odd[7] = {1, 0, 2, 0, 3, 0, 4};
    std::vector<int16_t> samplesOut(40000);
    // Seven bytes hold three whole 16-bit samples and the odd byte is dropped; samplesOut[2] is
    // built from bytes 3 and 0, read low byte first.
    EXPECT_EQ(decoder.decode(odd, sizeof(odd), samplesOut.data(), samplesOut.size()), 3);
    EXPECT_EQ(samplesOut[2], 3);
}

TEST(CodecFrameworkTest, ResamplerOnlyWhenTheEngineFormatDiffersFromTheNativeOne) {
    struct Case {
        int32_t rate;
        int32_t channels;
        bool resampler;
    };
    // Only 8000 Hz mono matches the G.711 native format, so it is the only case without a
    // resampler on either side.
    for (const auto& c : std::vector<Case>{{8000, 1, false}, {16000, 1, true}, {8000, 2, true}, {48000, 2, true}}) {
        // The trace label packs rate and channels together, e.g. 160001 for 16000 Hz mono.
        SCOPED_TRACE(c.rate * 10 + c.channels);
        G711Encoder encoder(G711Encoder::lawAlaw);
        setEngineFormat(encoder, c.rate, c.channels);
        ASSERT_TRUE(encoder.start());
        ASSERT_EQ(encoder.getResampler() != nullptr, c.resampler);
        G711Decoder decoder(G711Encoder::lawAlaw);
        setEngineFormat(decoder, c.rate, c.channels);
        ASSERT_TRUE(decoder.start());
        ASSERT_EQ(decoder.getResampler() != nullptr, c.resampler);
        if (c.resampler) {
            EXPECT_EQ(encoder.getResampler()->getInputRate(), c.rate);
            EXPECT_EQ(encoder.getResampler()->getOutputRate(), 8000);
            EXPECT_EQ(decoder.getResampler()->getInputRate(), 8000);
            EXPECT_EQ(decoder.getResampler()->getOutputRate(), c.rate);
        }
    }
}

// In a 16 kHz engine a G.711 payload stands for its 8000 Hz native samples;
// the first payloads are abandoned while the converter's filter fills.
TEST(CodecFrameworkTest, ResamplingEncoderReportsNativeSamples) {
    G711Encoder encoder(G711Encoder::lawUlaw);
    setEngineFormat(encoder, 16000, 1);
    ASSERT_TRUE(encoder.start());
    const auto pcm = ramp(320);
    std::vector<uint8_t> out(4096);
    int payloads = 0;
    // Each block of 320 samples is 20 ms at 16 kHz, which is exactly one framing.
    for (int block = 0; block < 20; block++) {
        encoder.addSamples(pcm.data(), pcm.size(), false);
        uint64_t samples = 0;
        const uint64_t bytes = encoder.encode(out.data(), out.size(), &samples);
        EXPECT_EQ(encoder.pendingSamples().length(), 0u);  // consumed either way
        if (bytes != 0) {
            payloads++;
            EXPECT_EQ(bytes, 160u);
            EXPECT_EQ(samples, 160u);
        }
    }
    // Some early payloads are abandoned while the converter fills, so only more than half of the
    // 20 blocks are required to produce a payload.
    EXPECT_GT(payloads, 10);
}

TEST(CodecFrameworkTest, PayloadTooLargeForTheCallersAreaIsDropped) {
    TestSupport::LogCapture log;
    PcmEncoder encoder;
    // At 48000 Hz stereo, 60 ms is 2880 frames, or 5760 values, which makes an 11520-byte payload;
    // 4097 bytes cannot hold it.
    setEngineFormat(encoder, 48000, 2);
    encoder.setFramingMs(60);
    ASSERT_TRUE(encoder.start());
    const auto pcm = ramp(5760 + 100);
    encoder.addSamples(pcm.data(), pcm.size(), false);
    // Exactly 4097 bytes on the heap, so a write past them is caught.
    auto out = std::make_unique<uint8_t[]>(4097);
    uint64_t samples = 99;
    // The payload is refused with samples reset to 0, yet the framing's 5760 values are consumed,
    // leaving the extra 100 pending, and exactly one error is logged.
    EXPECT_EQ(encoder.encode(out.get(), 4097, &samples), 0u);
    EXPECT_EQ(samples, 0u);
    EXPECT_EQ(encoder.pendingSamples().length(), 100u);
    size_t errors = 0;
    for (const auto& line : log.lines()) {
        errors += (line.level == ILogger::Error && line.tag == "PcmEncoder") ? 1 : 0;
    }
    EXPECT_EQ(errors, 1u);

    // The same for a G.711 payload.
    G711Encoder g711(G711Encoder::lawUlaw);
    setEngineFormat(g711, 8000, 1);
    g711.addSamples(pcm.data(), 160, false);
    // One byte short of the 160-byte payload: encode returns 0 and the 160 samples are still
    // consumed.
    EXPECT_EQ(g711.encode(out.get(), 159, &samples), 0u);
    EXPECT_EQ(g711.pendingSamples().length(), 0u);
}

TEST(CodecFrameworkTest, PendingBufferReservesFreesAndGrows) {
    PcmEncoder encoder;
    // A new encoder starts with room for 4001 samples, made in a single allocation.
    EXPECT_EQ(encoder.pendingSamples().capacity(), 4001u);
    EXPECT_EQ(encoder.pendingSamples().allocationCount(), 1u);

    const auto pcm = ramp(100);
    // An empty add releases the reservation, leaving a capacity of 0.
    encoder.addSamples(nullptr, 0, false);
    EXPECT_EQ(encoder.pendingSamples().capacity(), 0u);
    encoder.addSamples(pcm.data(), 100, false);
    // The first add after that reserves exactly the count plus one.
    EXPECT_EQ(encoder.pendingSamples().capacity(), 101u);
    encoder.addSamples(pcm.data(), 100, false);
    EXPECT_EQ(encoder.pendingSamples().capacity(), 501u);  // (100 + 100) x 2.5 + 1
    EXPECT_EQ(encoder.pendingSamples().length(), 200u);

    encoder.consumeSamples(150);
    EXPECT_EQ(encoder.pendingSamples().length(), 50u);
    EXPECT_EQ(encoder.pendingSamples().data()[0], pcm[50]);
    // Consuming more than is pending just empties the buffer.
    encoder.consumeSamples(500);
    EXPECT_EQ(encoder.pendingSamples().length(), 0u);

    encoder.addSamples(pcm.data(), 10, false);
    encoder.reset();
    EXPECT_EQ(encoder.pendingSamples().length(), 0u);
}

TEST(CodecFrameworkTest, ZeroFramingNeverMakesAPayload) {
    G711Encoder encoder(G711Encoder::lawUlaw);
    setEngineFormat(encoder, 8000, 1);
    // A zero framing asks for no engine samples, so encode makes nothing and all 320 samples stay
    // pending.
    encoder.setFramingMs(0);
    ASSERT_TRUE(encoder.start());
    const auto pcm = ramp(320);
    encoder.addSamples(pcm.data(), pcm.size(), false);
    std::vector<uint8_t> out(4096);
    uint64_t samples = 5;
    EXPECT_EQ(encoder.encode(out.data(), out.size(), &samples), 0u);
    EXPECT_EQ(samples, 0u);
    EXPECT_EQ(encoder.pendingSamples().length(), 320u);
}

TEST(CodecFrameworkTest, DecoderWhoseResamplerYieldsNothingReportsStatus2) {
    G711Decoder decoder(G711Encoder::lawUlaw);
    setEngineFormat(decoder, 16000, 1);
    ASSERT_TRUE(decoder.start());
    std::vector<int16_t> out(40000);
    const uint8_t oneByte = 0xFF;  // less than a millisecond: nothing to convert
    // A single byte converts to too few samples for the 8000 to 16000 Hz resampler, which leaves
    // no output and status 2.
    EXPECT_EQ(decoder.decode(&oneByte, 1, out.data(), out.size()), 0);
    EXPECT_EQ(decoder.getLastStatus(), 2);

    const std::vector<uint8_t> payload(160, 0xFF);
    decoder.decode(payload.data(), payload.size(), out.data(), out.size());
    // A whole 20 ms payload must not report status 1, the cut status, even though the resampler
    // may still be filling.
    EXPECT_NE(decoder.getLastStatus(), 1);
}

TEST(CodecFrameworkTest, FramingAlsoSetsTheBuffering) {
    PcmEncoder encoder;
    // Defaults: 20 ms framing and buffering, with multiplier 8; changing the framing also changes
    // the buffering and the transmit duration.
    EXPECT_EQ(encoder.getFramingMs(), 20);
    EXPECT_EQ(encoder.getBufferingMs(), 20);
    EXPECT_EQ(encoder.getRtpTsMultiplier(), 8);
    encoder.setFramingMs(60);
    EXPECT_EQ(encoder.getBufferingMs(), 60);
    EXPECT_DOUBLE_EQ(encoder.getTxDurationMs(), 60.0);
    encoder.setBlockCount(3);
    EXPECT_EQ(encoder.getBlockCount(), 3);
}

}  // namespace
