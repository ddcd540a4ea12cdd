// The MELPe wrappers: framing and payload sizes per rate, the engine format's
// resampling, whole calls per payload within the caller's capacity, the payload
// table's rule, rates the vocoder does not run, and held-out speech and
// arbitrary payloads through the wrappers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "codecs/melpe/MelpeQualityForTests.h"
#include "codecs/melpe/SpeechCorpusForTests.h"
#include "common/testing/LogCaptureForTests.h"
#include "config/testing/ProjectPathsForTests.h"
#include "tessal/media/testing/CodecTestingForTests.h"
#include "tessal/media/codecs/MelpeDecoder.h"
#include "tessal/media/codecs/MelpeEncoder.h"
#include "tessal/media/codecs/RtpPayloadManager.h"

namespace {

// One encoder and one decoder at the same bit rate.
struct Pair {
    std::unique_ptr<MelpeEncoder> encoder;
    std::unique_ptr<MelpeDecoder> decoder;
};

// Both wrappers get the same engine format; only the encoder takes the block count. A failed start
// is reported but the pair is still returned.
Pair started(int32_t bitRate, uint16_t blockCount, int32_t engineRate = 8000, int32_t engineChannels = 1) {
    Pair p{std::make_unique<MelpeEncoder>(bitRate), std::make_unique<MelpeDecoder>(bitRate)};
    TestSupport::setEngineFormat(*p.encoder, engineRate, engineChannels);
    TestSupport::setEngineFormat(*p.decoder, engineRate, engineChannels);
    p.encoder->setBlockCount(blockCount);
    EXPECT_TRUE(p.encoder->start());
    EXPECT_TRUE(p.decoder->start());
    return p;
}

TEST(MelpeCodecTest, FramingAndPayloadsPerRate) {
    struct Case {
        int32_t bitRate;
        uint16_t blockCount;
        uint16_t framingMs;
        double txMs;
        uint64_t samples;
        uint64_t bytes;
    };
    // At 8000 Hz, 2400 bit/s is 180 samples (22.5 ms) and 7 bytes per call, 1200 bit/s is 540
    // samples (67.5 ms) and 11 bytes, and 600 bit/s is 720 samples (90 ms) and 7 bytes; a payload
    // holds blockCount calls, and the framing is the duration cut down to whole milliseconds.
    for (const Case& c :
         {Case{2400, 1, 22, 22.5, 180, 7}, Case{2400, 3, 67, 67.5, 540, 21}, Case{1200, 2, 135, 135.0, 1080, 22},
          Case{1200, 0, 67, 67.5, 540, 11}, Case{600, 0, 90, 90.0, 720, 7}}) {
        SCOPED_TRACE(std::to_string(c.bitRate) + " x" + std::to_string(c.blockCount));
        Pair p = started(c.bitRate, c.blockCount);
        // A block count of 0 reads back as 1.
        EXPECT_EQ(p.encoder->getBlockCount(), c.blockCount == 0 ? 1 : c.blockCount);
        EXPECT_EQ(p.encoder->getFramingMs(), c.framingMs);
        EXPECT_DOUBLE_EQ(p.encoder->getTxDurationMs(), c.txMs);
        EXPECT_EQ(p.encoder->getRtpTsMultiplier(), 8);
        const std::vector<int16_t> pcm = TestSupport::steadyVowel(8000, 120.0, 1.0);
        uint8_t payload[64];
        // Starts at 99 to show that encode writes 0 even when it makes no payload.
        uint64_t samples = 99;
        // One sample short of a payload: nothing is encoded and the samples stay pending.
        p.encoder->addSamples(pcm.data(), c.samples - 1, true);
        EXPECT_EQ(p.encoder->encode(payload, sizeof(payload), &samples), 0u);
        EXPECT_EQ(samples, 0u);
        p.encoder->addSamples(pcm.data() + c.samples - 1, 1, true);
        EXPECT_EQ(p.encoder->encode(payload, sizeof(payload), &samples), c.bytes);
        EXPECT_EQ(samples, c.samples);
        // An exact payload's worth leaves nothing pending.
        EXPECT_EQ(p.encoder->pendingSamples().length(), 0u);
        std::vector<int16_t> out(4000);
        // Each payload decodes back to exactly the samples it stands for.
        EXPECT_EQ(p.decoder->decode(payload, c.bytes, out.data(), out.size()), static_cast<int32_t>(c.samples));
    }
}

TEST(MelpeCodecTest, EngineFormatOfSixteenKilohertz) {
    Pair p = started(2400, 1, 16000, 1);
    // A 16 kHz engine differs from the 8000 Hz native format, so start must add a resampler.
    ASSERT_NE(p.encoder->getResampler(), nullptr);
    const std::vector<int16_t> pcm = TestSupport::steadyVowel(16000, 120.0, 1.0);
    p.encoder->addSamples(pcm.data(), pcm.size(), true);
    uint8_t payload[16];
    uint64_t samples = 0;
    size_t taken = 0;
    // Each payload takes 360 engine samples, 180 native ones; the loop ends when fewer than 360
    // are pending.
    while (uint64_t bytes = p.encoder->encode(payload, sizeof(payload), &samples)) {
        EXPECT_EQ(bytes, 7u);
        EXPECT_EQ(samples, 360u);
        taken += samples;
    }
    // Every sample is either encoded or still pending.
    EXPECT_EQ(taken + p.encoder->pendingSamples().length(), pcm.size());
    // Each payload decodes to 180 native samples, 360 engine samples once the
    // converter's delay is filled.
    std::vector<int16_t> out(1000);
    int32_t total = 0;
    // Decodes the last payload 20 times; the converter's delay keeps the total under 7200 by less
    // than 400.
    for (int i = 0; i < 20; ++i) {
        const int32_t count = p.decoder->decode(payload, 7, out.data(), out.size());
        EXPECT_LE(count, 360);
        total += count;
    }
    EXPECT_LE(total, 20 * 360);
    EXPECT_GT(total, 20 * 360 - 400);
}

TEST(MelpeCodecTest, DecodesWholeCallsWithinTheCapacity) {
    Pair p = started(2400, 1);
    std::vector<uint8_t> payload(1500, 0x5A);
    std::vector<int16_t> out(40000);
    // 15 bytes: two calls, the last byte ignored.
    EXPECT_EQ(p.decoder->decode(payload.data(), 15, out.data(), out.size()), 360);
    EXPECT_EQ(p.decoder->getLastStatus(), IDecoder::dsOk);
    // 6 bytes is less than one call, so nothing is decoded.
    EXPECT_EQ(p.decoder->decode(payload.data(), 6, out.data(), out.size()), 0);
    // 1,500 bytes at 600 bit/s would make 154,080 samples: 55 calls fit 40,000.
    Pair q = started(600, 1);
    std::vector<int16_t> guarded(40100, 777);
    // 40,000 / 720 = 55.5, so 55 whole calls make 39,600 samples.
    EXPECT_EQ(q.decoder->decode(payload.data(), payload.size(), guarded.data(), 40000), 39600);
    EXPECT_EQ(q.decoder->getLastStatus(), IDecoder::dsFailedOrCut);
    // The 100 guard samples past the capacity must still hold 777.
    for (size_t i = 40000; i < guarded.size(); ++i) {
        ASSERT_EQ(guarded[i], 777) << i;
    }
    // An encoder payload that does not fit is dropped with its samples.
    const std::vector<int16_t> pcm(720, 100);
    q.encoder->addSamples(pcm.data(), pcm.size(), true);
    uint8_t small[6];
    {
        TestSupport::LogCapture log;
        EXPECT_EQ(q.encoder->encode(small, sizeof(small), nullptr), 0u);
        EXPECT_FALSE(log.matching("E/MelpeEncoder").empty());
    }
    // The dropped payload's samples are consumed, not kept pending.
    EXPECT_EQ(q.encoder->pendingSamples().length(), 0u);
}

TEST(MelpeCodecTest, PayloadTableMakesTheWrappersAndRefusesOtherRates) {
    RtpPayloadManager manager;
    manager.setEngineFormat(8000, 1);
    manager.setRtpMap(RtpPayloadManager::defaultRtpMap());
    struct Case {
        int32_t tessalType;
        int32_t payloadType;
        int32_t bitRate;
    };
    // The default map pairs each internal type with its RTP payload type and bit rate; the encoder
    // carries the payload type the table gave it.
    for (const Case& c : {Case{50, 79, 600}, Case{51, 78, 1200}, Case{52, 77, 2400}}) {
        std::unique_ptr<IEncoder> encoder(manager.createEncoderForTessalType(c.tessalType, 0));
        std::unique_ptr<IDecoder> decoder(manager.createDecoderForPayloadType(c.payloadType));
        auto* melpeEncoder = dynamic_cast<MelpeEncoder*>(encoder.get());
        auto* melpeDecoder = dynamic_cast<MelpeDecoder*>(decoder.get());
        ASSERT_NE(melpeEncoder, nullptr) << c.tessalType;
        ASSERT_NE(melpeDecoder, nullptr) << c.payloadType;
        EXPECT_EQ(melpeEncoder->getBitRate(), c.bitRate);
        EXPECT_EQ(melpeDecoder->getBitRate(), c.bitRate);
        EXPECT_EQ(encoder->getRtpPayloadType(), c.payloadType);
    }
    // Rates without a call size get no state; nothing divides by their zero
    // sizes.
    std::vector<ConfigurationObjects::RtpMapEntry> map = RtpPayloadManager::defaultRtpMap();
    // Two extra map entries name MELPe rates without a call size.
    for (const auto& [tessalType, payloadType, name] :
         {std::tuple{60, 96, "ctMelpe4800"}, std::tuple{61, 95, "ctMelpeX"}}) {
        ConfigurationObjects::RtpMapEntry e;
        e.tessalType = tessalType;
        e.rtpPayloadType = payloadType;
        e.name = name;
        map.push_back(e);
    }
    manager.setRtpMap(map);
    for (const char* name : {"ctMelpe4800", "ctMelpeX"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<IEncoder> encoder(manager.createEncoderByName(name, 0));
        std::unique_ptr<IDecoder> decoder(manager.createDecoderByName(name));
        ASSERT_NE(encoder, nullptr);
        ASSERT_NE(decoder, nullptr);
        TestSupport::LogCapture log;
        // Neither wrapper gets codec state; each start logs exactly one error.
        EXPECT_FALSE(encoder->start());
        EXPECT_FALSE(decoder->start());
        EXPECT_EQ(log.count(ILogger::Error, "MelpeEncoder", "failed to create encoder"), 1u);
        EXPECT_EQ(log.count(ILogger::Error, "MelpeDecoder", "failed to create decoder"), 1u);
        const std::vector<int16_t> pcm(2000, 0);
        encoder->addSamples(pcm.data(), pcm.size(), true);
        uint8_t payload[64];
        // Without state, encode and decode both give nothing.
        EXPECT_EQ(encoder->encode(payload, sizeof(payload), nullptr), 0u);
        int16_t out[1000];
        EXPECT_EQ(decoder->decode(payload, sizeof(payload), out, 1000), 0);
    }
    MelpeEncoder odd(4800);
    // A rate without a call size has no payload duration.
    EXPECT_EQ(odd.getTxDurationMs(), 0.0);
}

TEST(MelpeCodecTest, StopFreesTheStateAndStartMakesAFreshOne) {
    Pair p = started(2400, 1);
    TestSupport::LogCapture log;
    p.encoder->stop();
    p.decoder->stop();
    // The second stop logs nothing more, so the destroy message appears once.
    p.encoder->stop();
    EXPECT_EQ(log.countContaining(ILogger::Debug, "destroyed encoder"), 1u);
    EXPECT_EQ(log.countContaining(ILogger::Debug, "destroyed decoder"), 1u);
    const std::vector<int16_t> pcm(180, 0);
    p.encoder->addSamples(pcm.data(), pcm.size(), true);
    uint8_t payload[8];
    // After stop, the pending 180 samples cannot be encoded.
    EXPECT_EQ(p.encoder->encode(payload, sizeof(payload), nullptr), 0u);
    EXPECT_TRUE(p.encoder->start());
    // The log capture began after the first start, so this counts only the restart.
    EXPECT_EQ(log.countContaining(ILogger::Debug, "created encoder"), 1u);
    // The restarted encoder makes one 7-byte payload from the same 180 pending samples.
    EXPECT_EQ(p.encoder->encode(payload, sizeof(payload), nullptr), 7u);
}

// Held-out speech through the wrappers in an 8000 Hz mono engine meets the
// vocoder's own bounds at each rate: LSD within 1 dB of Codec2 at the matching
// rate (700C for 600 bit/s), clearly voiced frames kept voiced, pitch within
// the rate's tolerance, and at 2400 and 1200 bit/s the energy contour.
TEST(MelpeCodecTest, HeldOutSpeechThroughTheWrappers) {
    using namespace melpe;
    const SpeechCorpus::Speech& speech = SpeechCorpus::heldOutSpeech(TestSupport::sourceRoot());
    ASSERT_TRUE(speech.error.empty()) << speech.error;
    struct Case {
        int32_t bitRate;
        int codec2Mode;
        double pitchTolerance;
        int keptPercent;
        int pitchPercent;
        bool energy;
    };
    for (const Case& c : {Case{2400, CODEC2_MODE_2400, 0.05, 85, 90, true},
                          Case{1200, CODEC2_MODE_1200, 0.05, 85, 85, true},
                          Case{600, CODEC2_MODE_700C, 0.10, 80, 85, false}}) {
        SCOPED_TRACE(c.bitRate);
        Pair p = started(c.bitRate, 2);
        const std::vector<int16_t> decoded = TestSupport::roundTrip(*p.encoder, *p.decoder, speech.samples, 160);
        // The decoded output is shifted by its measured delay and cut to the source length, as the
        // Codec2 output is below, so that both are compared frame by frame.
        const std::vector<int16_t> a =
            Quality::aligned(decoded, Quality::alignDelay(speech.samples, decoded), speech.samples.size());
        const std::vector<int16_t> codec2 = Quality::runCodec2(speech.samples, c.codec2Mode);
        const std::vector<int16_t> b =
            Quality::aligned(codec2, Quality::alignDelay(speech.samples, codec2), speech.samples.size());
        const double lsd = Quality::meanLsd(speech.samples, a);
        const double reference = Quality::meanLsd(speech.samples, b);
        EXPECT_LE(lsd, reference + 1.0) << "MELPe " << lsd << " dB, Codec2 " << reference << " dB";
        const Quality::VoicingAndPitch v = Quality::compareVoicing(speech.samples, a, c.pitchTolerance);
        // At least 500 clearly voiced frames keep the percentages meaningful.
        ASSERT_GT(v.clearlyVoiced, 500);
        // Cross-multiplying keeps the percentage test in integers.
        EXPECT_GE(v.keptVoiced * 100, c.keptPercent * v.clearlyVoiced) << v.keptVoiced << " of " << v.clearlyVoiced;
        EXPECT_GE(v.pitchWithin * 100, c.pitchPercent * v.keptVoiced) << v.pitchWithin << " of " << v.keptVoiced;
        if (c.energy) {
            const Quality::EnergyMatch e = Quality::compareEnergy(speech.samples, a);
            EXPECT_GE(e.correlation, 0.9);
            EXPECT_LE(e.meanAbsDifferenceDb, 3.0);
        }
    }
}

// Arbitrary payloads of any length up to 1,500 bytes decode without a report
// and never write past the capacity, until 34,000, 11,000 and 8,500 random
// vocoder calls have been decoded at 2400, 1200 and 600 bit/s (about 100,000
// frames); noise, DC, square waves and clipped speech encode at every rate.
TEST(MelpeCodecTest, ArbitraryPayloadsAndHostileInput) {
    const melpe::SpeechCorpus::Speech& speech = melpe::SpeechCorpus::heldOutSpeech(TestSupport::sourceRoot());
    ASSERT_TRUE(speech.error.empty()) << speech.error;
    // A fixed seed makes every random payload and capacity repeatable.
    std::mt19937 rng(100000);
    for (int32_t bitRate : {2400, 1200, 600}) {
        SCOPED_TRACE(bitRate);
        Pair p = started(bitRate, 1);
        const int32_t samplesPerCall = MelpeEncoder::samplesPerCall(bitRate);
        // These counts of decoded calls are about 100,000 frames in total at the three rates.
        const long wanted = bitRate == 2400 ? 34000 : (bitRate == 1200 ? 11000 : 8500);
        long decodedCalls = 0;
        long cut = 0;
        std::vector<uint8_t> payload(1500);
        std::vector<int16_t> out(60000);
        while (decodedCalls < wanted) {
            const size_t length = rng() % 1501;
            for (size_t i = 0; i < length; ++i) {
                payload[i] = static_cast<uint8_t>(rng());
            }
            // The capacity runs from 0 to 49,999, so the 60,000-sample buffer always has room for
            // a guard region past it.
            const size_t capacity = rng() % 50000;
            // Sentinels from the capacity onward show any write past it.
            std::fill(out.begin() + static_cast<long>(capacity), out.end(), int16_t{4321});
            const int32_t count = p.decoder->decode(payload.data(), length, out.data(), capacity);
            ASSERT_GE(count, 0);
            ASSERT_LE(static_cast<size_t>(count), capacity);
            // Only whole calls are ever written.
            ASSERT_EQ(count % samplesPerCall, 0);
            for (size_t i = capacity; i < capacity + 2000 && i < out.size(); ++i) {
                ASSERT_EQ(out[i], 4321) << i;
            }
            cut += p.decoder->getLastStatus() == IDecoder::dsFailedOrCut;
            decodedCalls += count / samplesPerCall;
        }
        // At least one payload must have been cut to the capacity.
        EXPECT_GT(cut, 0);
        std::vector<std::vector<int16_t>> signals;
        // Three seconds of full-scale noise, DC at both rails, and square waves with half-periods
        // of 2, 40 and 333 samples.
        std::vector<int16_t> noise(8000 * 3);
        for (auto& s : noise) {
            s = static_cast<int16_t>(static_cast<int>(rng() % 65536) - 32768);
        }
        signals.push_back(noise);
        signals.push_back(std::vector<int16_t>(8000, 32767));
        signals.push_back(std::vector<int16_t>(8000, -32768));
        for (int period : {2, 40, 333}) {
            std::vector<int16_t> square(8000);
            for (size_t n = 0; n < square.size(); ++n) {
                square[n] = static_cast<int16_t>((n / period) % 2 ? 32767 : -32768);
            }
            signals.push_back(square);
        }
        // Three seconds of the held-out speech amplified 16 times and clipped.
        std::vector<int16_t> clipped(speech.samples.begin(), speech.samples.begin() + 8000 * 3);
        for (auto& s : clipped) {
            // Amplifies by 16 and clamps each sample to the 16-bit range.
            s = static_cast<int16_t>(std::max(-32768, std::min(32767, 16 * static_cast<int>(s))));
        }
        signals.push_back(clipped);
        for (const auto& x : signals) {
            const std::vector<int16_t> decoded = TestSupport::roundTrip(*p.encoder, *p.decoder, x, 160);
            // More than half of each signal's length must come back through the round trip.
            EXPECT_GT(decoded.size(), x.size() / 2);
        }
    }
}

}  // namespace
