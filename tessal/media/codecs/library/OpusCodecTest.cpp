/*
 * Exercises the Opus encoder and decoder against the real library. packetAt() encodes one 20 ms
 * packet of a synthetic vowel at a chosen engine format, and decoders set to the same format then
 * decode it. The tests check concealment sizing, rejection of a malformed packet, refusal of a
 * sampling rate the library does not accept, the mono path of a stereo engine, and the RTP
 * timestamp scale. Log capture checks that the expected warnings and errors are written.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/testing/LogCaptureForTests.h"
#include "tessal/media/testing/CodecTestingForTests.h"
#include "tessal/media/codecs/library/OpusCodecDecoder.h"
#include "tessal/media/codecs/library/OpusCodecEncoder.h"

namespace {

using TestSupport::setEngineFormat;

// One 20 ms packet at the given engine format.
std::vector<uint8_t> packetAt(int32_t rate, int32_t channels) {
    OpusCodecEncoder encoder(16000);
    setEngineFormat(encoder, rate, channels);
    encoder.setFramingMs(20);
    EXPECT_TRUE(encoder.start());
    // 0.02 s of vowel is exactly one 20 ms packet; each sample is duplicated per channel, so a
    // stereo engine sees identical channels.
    const auto mono = TestSupport::steadyVowel(rate, 150.0, 0.02);
    std::vector<int16_t> pcm;
    for (int16_t s : mono) {
        pcm.insert(pcm.end(), static_cast<size_t>(channels), s);
    }
    encoder.addSamples(pcm.data(), pcm.size(), true);
    std::vector<uint8_t> packet(4096);
    uint64_t samples = 0;
    packet.resize(encoder.encode(packet.data(), packet.size(), &samples));
    // One encode call must consume the whole block, and the count includes both channels.
    EXPECT_EQ(samples, pcm.size());
    EXPECT_EQ(encoder.pendingSamples().length(), 0u);
    return packet;
}

TEST(OpusCodecTest, ConcealmentRepeatsTheLastPacketsDuration) {
    TestSupport::LogCapture log;
    OpusCodecDecoder decoder;
    setEngineFormat(decoder, 16000, 1);
    ASSERT_TRUE(decoder.start());
    EXPECT_TRUE(decoder.supportsPlc());
    std::vector<int16_t> out(40000);
    EXPECT_EQ(decoder.decodePlc(out.data(), out.size()), 0);  // nothing decoded yet

    const auto packet = packetAt(16000, 1);
    ASSERT_FALSE(packet.empty());
    // 20 ms at 16 kHz mono is 320 samples, which then becomes the concealment size.
    EXPECT_EQ(decoder.decode(packet.data(), packet.size(), out.data(), out.size()), 320);
    EXPECT_EQ(decoder.getLastFrameSamples(), 320);
    EXPECT_EQ(decoder.decodePlc(out.data(), out.size()), 320);
    EXPECT_EQ(decoder.getLastStatus(), 0);

    auto exact = std::make_unique<int16_t[]>(319);
    // One sample short of the 320-sample concealment frame, so the call is refused with a single
    // warning.
    EXPECT_EQ(decoder.decodePlc(exact.get(), 319), 0);
    EXPECT_EQ(log.count(ILogger::Warning, "OpusCodecDecoder", "PLC frame size 320 exceeds output capacity 319"), 1u);

    decoder.stop();
    // stop() clears the concealment size and frees the decoder, so both calls below return 0.
    EXPECT_EQ(decoder.getLastFrameSamples(), 0);
    EXPECT_EQ(decoder.decodePlc(out.data(), out.size()), 0);
    EXPECT_EQ(decoder.decode(packet.data(), packet.size(), out.data(), out.size()), 0);
}

TEST(OpusCodecTest, ACorruptPacketDecodesToNothing) {
    OpusCodecDecoder decoder;
    setEngineFormat(decoder, 8000, 1);
    ASSERT_TRUE(decoder.start());
    const auto packet = packetAt(8000, 1);
    std::vector<int16_t> out(40000);
    // 20 ms at 8 kHz is 160 samples.
    ASSERT_EQ(decoder.decode(packet.data(), packet.size(), out.data(), out.size()), 160);
    // Code 3 (arbitrary frame count) with a count byte of 0 frames.
    const uint8_t corrupt[] = {0x0B, 0x00};
    EXPECT_EQ(decoder.decode(corrupt, sizeof(corrupt), out.data(), out.size()), 0);
    EXPECT_EQ(decoder.getLastStatus(), 1);
    EXPECT_EQ(decoder.getLastFrameSamples(), 160);  // the concealment size stays
}

TEST(OpusCodecTest, ARateTheLibraryRefusesFailsBothStarts) {
    TestSupport::LogCapture log;
    OpusCodecEncoder encoder(12000);
    // 44100 Hz is not among the rates libopus accepts (8, 12, 16, 24 and 48 kHz), so creation
    // fails with OPUS_BAD_ARG, which is -1.
    setEngineFormat(encoder, 44100, 1);
    encoder.setFramingMs(20);
    EXPECT_FALSE(encoder.start());
    OpusCodecDecoder decoder;
    setEngineFormat(decoder, 44100, 1);
    EXPECT_FALSE(decoder.start());
    // A failed start adds no resampler.
    EXPECT_EQ(encoder.getResampler(), nullptr);
    bool encoderMessage = false;
    for (const auto& line : log.lines()) {
        encoderMessage |= line.level == ILogger::Error && line.tag == "OpusCodecEncoder" &&
                          line.text.rfind("failed to create encoder err=-1, (", 0) == 0;
    }
    EXPECT_TRUE(encoderMessage);
    EXPECT_EQ(log.count(ILogger::Error, "OpusCodecDecoder", "failed to create decoder"), 1u);
    // Neither does anything afterwards.
    std::vector<uint8_t> out(4096);
    const auto pcm = TestSupport::steadyVowel(44100, 150.0, 0.1);
    encoder.addSamples(pcm.data(), pcm.size(), true);
    // With no encoder created, the pending samples are never encoded.
    EXPECT_EQ(encoder.encode(out.data(), out.size(), nullptr), 0u);
}

// A stereo engine: the encoder folds to mono and reports the engine samples;
// the decoder's packet must fit per channel, so the expansion fits too.
TEST(OpusCodecTest, AStereoEngineGoesThroughMono) {
    // Encoded from 16 kHz stereo input folded to mono, so the packet holds 320 mono samples.
    const auto packet = packetAt(16000, 2);
    ASSERT_FALSE(packet.empty());
    OpusCodecDecoder decoder;
    setEngineFormat(decoder, 16000, 2);
    ASSERT_TRUE(decoder.start());
    ASSERT_NE(decoder.getResampler(), nullptr);
    std::vector<int16_t> out(40000);
    // The 320 decoded samples expand to 640 across two channels.
    EXPECT_EQ(decoder.decode(packet.data(), packet.size(), out.data(), out.size()), 640);

    // 639 samples hold no whole stereo packet: nothing is written past them.
    auto exact = std::make_unique<int16_t[]>(639);
    EXPECT_EQ(decoder.decode(packet.data(), packet.size(), exact.get(), 639), 0);
    EXPECT_EQ(decoder.getLastStatus(), 1);
    auto fits = std::make_unique<int16_t[]>(640);
    EXPECT_EQ(decoder.decode(packet.data(), packet.size(), fits.get(), 640), 640);
}

TEST(OpusCodecTest, TimestampsRunAt48UnitsPerMillisecond) {
    OpusCodecEncoder encoder(8000);
    setEngineFormat(encoder, 8000, 1);
    encoder.setFramingMs(20);
    ASSERT_TRUE(encoder.start());
    // The multiplier stays 48 although the engine runs at 8 kHz.
    EXPECT_EQ(encoder.getRtpTsMultiplier(), 48);
    EXPECT_DOUBLE_EQ(encoder.getTxDurationMs(), 20.0);
    const auto pcm = TestSupport::steadyVowel(8000, 150.0, 0.1);
    // 480 samples at 8 kHz are 60 ms, which makes three 20 ms packets of 160 samples each.
    encoder.addSamples(pcm.data(), 480, true);
    std::vector<uint8_t> out(4096);
    uint64_t samples = 0;
    int packets = 0;
    while (encoder.encode(out.data(), out.size(), &samples) > 0) {
        packets++;
        EXPECT_EQ(samples, 160u);
        // 160 samples at 8 per millisecond are 20 ms, and 20 × 48 gives 960 timestamp units.
        EXPECT_EQ(samples / 8 * encoder.getRtpTsMultiplier(), 960u);
    }
    EXPECT_EQ(packets, 3);
}

}  // namespace
