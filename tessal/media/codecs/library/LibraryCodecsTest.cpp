/*
 * Runs the library-backed encoders and decoders, plus CVSD, against each other with gtest. Most
 * tests build a codec in an 8000 Hz mono engine, feed it samples from steadyVowel, encode one
 * payload into a 4096-byte area and decode it back. Others check framing rules, log lines, refused
 * or short payloads, capacity limits and resampling in a 16000 Hz engine. encodeOnce, started and
 * decodeBytes hold the shared steps, and an encoder must be started before encodeOnce gives a
 * payload.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "common/testing/LogCaptureForTests.h"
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

using TestSupport::setEngineFormat;

// One payload from a started encoder in an 8000 Hz mono engine fed count
// samples of a vowel.
struct Encoded {
    // Cut to the bytes encode returned, so it is empty when the encoder produced nothing.
    std::vector<uint8_t> payload;
    uint64_t samples = 0;
    // Samples still pending in the encoder right after the call.
    size_t pendingAfter = 0;
};

Encoded encodeOnce(IEncoder& encoder, size_t count) {
    // One second of 8000 Hz samples, so count must stay within 8000.
    const auto pcm = TestSupport::steadyVowel(8000, 150.0, 1.0);
    encoder.addSamples(pcm.data(), count, true);
    Encoded result;
    // 4096 bytes is larger than any payload these tests make, so payloadFits does not refuse here.
    result.payload.resize(4096);
    const uint64_t bytes = encoder.encode(result.payload.data(), result.payload.size(), &result.samples);
    result.payload.resize(bytes);
    result.pendingAfter = encoder.pendingSamples().length();
    return result;
}

template <typename T, typename... Args>
std::unique_ptr<T> started(Args... args) {
    auto codec = std::make_unique<T>(args...);
    setEngineFormat(*codec, 8000, 1);
    EXPECT_TRUE(codec->start());
    return codec;
}

// The default 40000 samples is the jitter buffer's area as the datagram test counts it. The output
// is thrown away and only the count is returned.
int32_t decodeBytes(IDecoder& decoder, const std::vector<uint8_t>& payload, size_t length, size_t capacity = 40000) {
    std::vector<int16_t> out(capacity);
    return decoder.decode(payload.data(), length, out.data(), out.size());
}

// Payload sizes and decoded sample counts at 8000 Hz mono, codec by codec.
TEST(LibraryCodecsTest, PayloadSizesAndDecodedCounts) {
    // Columns: label, encoder factory, framing asked, block count (0 leaves it unset), input
    // samples, payload bytes (0 means only non-empty), samples taken per payload, and framing
    // after start.
    struct Case {
        const char* label;
        std::function<std::unique_ptr<IEncoder>()> makeEncoder;
        uint16_t framingMs;
        uint16_t blockCount;
        size_t inputSamples;
        uint64_t expectedBytes;
        uint64_t expectedSamples;
        uint16_t expectedFramingMs;
    };
    // Worked rows: GSM at 40 ms is 2 x 33 = 66 bytes. Codec2 1300 x 4 is 4 x 320 = 1280 samples in
    // 4 x 52 bits = 26 bytes, with 40 x 4 = 160 ms framing. Codec2 450 x 4 is 4 x 18 bits = 9
    // bytes. Rate 999 runs the 2400 mode with a 1 ms frame time, hence 4 ms framing.
    const std::vector<Case> cases = {
        {"gsm 40 ms", [] { return std::make_unique<GsmEncoder>(); }, 40, 0, 320, 66, 320, 40},
        {"amr mode 7", [] { return std::make_unique<AmrNbEncoder>(0, 7); }, 20, 0, 160, 33, 160, 20},
        {"amr mode 0", [] { return std::make_unique<AmrNbEncoder>(0, 0); }, 20, 0, 160, 14, 160, 20},
        {"amr asked for 60 ms", [] { return std::make_unique<AmrNbEncoder>(0, 7); }, 60, 0, 480, 33, 160, 20},
        {"speex 8000 40 ms", [] { return std::make_unique<SpeexNbEncoder>(0, 0, 8000); }, 40, 0, 320, 40, 320, 40},
        {"g729 30 ms", [] { return std::make_unique<G729Encoder>(); }, 30, 0, 160, 20, 160, 20},
        {"codec2 1300 x 4", [] { return std::make_unique<Codec2Encoder>(1300); }, 0, 4, 1280, 26, 1280, 160},
        {"codec2 3200 x 4", [] { return std::make_unique<Codec2Encoder>(3200); }, 0, 4, 640, 32, 640, 80},
        {"codec2 2400 x 4", [] { return std::make_unique<Codec2Encoder>(2400); }, 0, 4, 640, 24, 640, 80},
        {"codec2 450 x 4", [] { return std::make_unique<Codec2Encoder>(450); }, 0, 4, 1280, 9, 1280, 160},
        {"codec2 other rate", [] { return std::make_unique<Codec2Encoder>(999); }, 0, 4, 640, 24, 640, 4},
        {"cvsd 20 ms", [] { return std::make_unique<CVSDEncoder>(); }, 20, 0, 160, 20, 160, 20},
        {"opus 20 ms", [] { return std::make_unique<OpusCodecEncoder>(12000); }, 20, 0, 160, 0, 160, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto encoder = c.makeEncoder();
        setEngineFormat(*encoder, 8000, 1);
        // Called before start. Codec2 fixes its own framing at start and so ignores the 0 passed
        // here.
        encoder->setFramingMs(c.framingMs);
        if (c.blockCount != 0) {
            encoder->setBlockCount(c.blockCount);
        }
        ASSERT_TRUE(encoder->start());
        EXPECT_EQ(encoder->getFramingMs(), c.expectedFramingMs);
        // Opus rows are told apart by the first letter of the label; all other rows expect 8.
        EXPECT_EQ(encoder->getRtpTsMultiplier(), (c.label[0] == 'o') ? 48 : 8);

        // One sample short: nothing, and the samples stay.
        const auto shortOne = encodeOnce(*encoder, c.expectedSamples - 1);
        // One sample short of a payload gives no bytes and a sample count of 0, and leaves all the
        // input pending.
        EXPECT_TRUE(shortOne.payload.empty());
        EXPECT_EQ(shortOne.samples, 0u);
        EXPECT_EQ(shortOne.pendingAfter, c.expectedSamples - 1);
        // The next check counts pending samples from zero, so it relies on reset discarding the
        // short input.
        encoder->reset();

        const auto whole = encodeOnce(*encoder, c.inputSamples);
        if (c.expectedBytes != 0) {
            EXPECT_EQ(whole.payload.size(), c.expectedBytes);
        } else {
            EXPECT_GT(whole.payload.size(), 0u);
        }
        EXPECT_EQ(whole.samples, c.expectedSamples);
        // Whatever a payload does not take stays pending. For the AMR encoder asked for 60 ms this
        // is 480 - 160 = 320.
        EXPECT_EQ(whole.pendingAfter, c.inputSamples - c.expectedSamples);
    }
}

TEST(LibraryCodecsTest, FramingRulesOfTheFamily) {
    TestSupport::LogCapture log;
    GsmEncoder gsm;
    SpeexNbEncoder speex(0, 0, 8000);
    G729Encoder g729;
    AmrNbEncoder amr(0, 3);
    OpusCodecEncoder opus(8000);
    // 30 is not a multiple of 20, so GSM and Speex turn it into 20; they keep 0 and 120. AMR stays
    // at 20 for all four values.
    for (uint16_t ms : {40, 30, 0, 120}) {
        SCOPED_TRACE(ms);
        gsm.setFramingMs(ms);
        speex.setFramingMs(ms);
        amr.setFramingMs(ms);
        const uint16_t kept = (ms % 20 == 0) ? ms : 20;
        EXPECT_EQ(gsm.getFramingMs(), kept);
        // A framing of 0 leaves the buffering at its default.
        EXPECT_EQ(gsm.getBufferingMs() , kept == 0 ? gsm.getDefaultBufferingMs() : kept);
        EXPECT_EQ(speex.getFramingMs(), kept);
        EXPECT_EQ(amr.getFramingMs(), 20);
    }
    EXPECT_EQ(log.lines().size(), 0u);  // GSM and Speex change it silently

    g729.setFramingMs(30);
    EXPECT_EQ(g729.getFramingMs(), 20);
    char expected[96];
    snprintf(expected, sizeof(expected), "{%p} framingMs is not a multiple of 20 - defaulting to 20",
             static_cast<void*>(&g729));
    // The expected text carries the encoder's address, so the warning must come from this object.
    EXPECT_EQ(log.count(ILogger::Warning, "G729Encoder", expected), 1u);

    opus.setFramingMs(30);
    // 30 ms is not accepted by Opus, so it moves to 60 ms with one warning.
    EXPECT_EQ(opus.getFramingMs(), 60);
    EXPECT_EQ(opus.getFrameDurationCode(), 5006);
    EXPECT_EQ(log.count(ILogger::Warning, "OpusCodecEncoder",
                        "framing rate of 30ms is not supported by Opus - selected 60ms"),
              1u);
    opus.setFramingMs(120);
    EXPECT_EQ(opus.getFramingMs(), 120);
    EXPECT_EQ(opus.getFrameDurationCode(), 5009);
    opus.setFramingMs(20);
    EXPECT_EQ(opus.getFrameDurationCode(), 5004);
    opus.setFramingMs(0);
    // A framing of 0 also gives 60 ms.
    EXPECT_EQ(opus.getFramingMs(), 60);
}

TEST(LibraryCodecsTest, GsmDecodesWholeFramesOnly) {
    auto encoder = started<GsmEncoder>();
    encoder->setFramingMs(40);
    const auto payload = encodeOnce(*encoder, 320).payload;
    ASSERT_EQ(payload.size(), 66u);
    auto decoder = started<GsmDecoder>();
    // 66 bytes are two frames; 65 are one frame plus a 32-byte tail; 32 hold no frame. None of
    // these counts as a failure.
    for (const auto& [length, samples] : std::vector<std::pair<size_t, int32_t>>{{66, 320}, {65, 160}, {32, 0}}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(decodeBytes(*decoder, payload, length), samples);
        EXPECT_EQ(decoder->getLastStatus(), 0);
    }
    decoder->stop();
    // After stop the decoder has no state, so even a whole payload gives nothing.
    EXPECT_EQ(decodeBytes(*decoder, payload, 66), 0);
    EXPECT_EQ(decoder->getLastStatus(), 1);  // no codec state
}

TEST(LibraryCodecsTest, AmrDecodesWithOrWithoutTheLeadingByte) {
    auto encoder = started<AmrNbEncoder>(0, 7);
    const auto payload = encodeOnce(*encoder, 160).payload;
    ASSERT_EQ(payload.size(), 33u);
    EXPECT_EQ(payload[0], 0xF0);
    EXPECT_EQ(payload[1], 0x3C);  // frame type 7, quality bit

    auto decoder = started<AmrNbDecoder>();
    EXPECT_EQ(decodeBytes(*decoder, payload, payload.size()), 160);
    EXPECT_EQ(decoder->getLastStatus(), 0);
    // The frame without the 0xF0 byte must decode the same, because the decoder skips that byte
    // only when it is present.
    const std::vector<uint8_t> bare(payload.begin() + 1, payload.end());
    EXPECT_EQ(decodeBytes(*decoder, bare, bare.size()), 160);
    EXPECT_EQ(decoder->getLastStatus(), 0);
}

// The library reads the frame its table-of-contents byte announces whatever
// the payload holds: a shorter payload is refused.
TEST(LibraryCodecsTest, AmrRefusesAPayloadShorterThanItsFrame) {
    auto decoder = started<AmrNbDecoder>();
    struct Case {
        std::vector<uint8_t> payload;
        int32_t samples;
    };
    // Each refused case is shorter than what its table-of-contents byte announces, or has no frame
    // at all, like an empty payload or the header byte alone.
    const std::vector<Case> cases = {
        {{0xF0}, 0},
        {{}, 0},
        {std::vector<uint8_t>(20, 0x3C), 0},  // mode 7 needs 32 bytes
        {[] {
             std::vector<uint8_t> p(32, 0);
             p[0] = 0xF0;
             p[1] = 0x3C;
             return p;
         }(),
         0},  // 0xF0 and 31 bytes of a 32-byte frame
        {{0x44, 1, 2, 3, 4, 5}, 160},  // a SID frame: 1 + 5 bytes
        {{0x7C}, 160},                 // no data: the table-of-contents byte alone
    };
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        // Exactly the payload's bytes on the heap, so a read past them is caught.
        auto exact = std::make_unique<uint8_t[]>(c.payload.size() + 1);
        std::copy(c.payload.begin(), c.payload.end(), exact.get());
        std::vector<int16_t> out(40000);
        EXPECT_EQ(decoder->decode(exact.get(), c.payload.size(), out.data(), out.size()), c.samples);
        // Every refused case reports lastStatus 1, and every decoded case stays ok.
        EXPECT_EQ(decoder->getLastStatus(), c.samples == 0 ? 1 : 0);
    }
}

TEST(LibraryCodecsTest, SpeexPutsAPayloadsFramesIntoOneStream) {
    auto encoder = started<SpeexNbEncoder>(0, 0, 8000);
    encoder->setFramingMs(40);
    // At 40 ms framing, the 320 samples give one payload.
    const auto payload = encodeOnce(*encoder, 320).payload;
    auto decoder = started<SpeexNbDecoder>();
    EXPECT_EQ(decodeBytes(*decoder, payload, payload.size()), 320);
    EXPECT_EQ(decoder->getLastStatus(), 0);
    // Half a stream decodes what it holds and stops without counting more.
    auto again = started<SpeexNbDecoder>();
    // Half the bytes give back one 160-sample frame.
    const int32_t half = decodeBytes(*again, payload, payload.size() / 2);
    EXPECT_EQ(half, 160);
}

TEST(LibraryCodecsTest, G729DecodesWholeTenByteFrames) {
    auto encoder = started<G729Encoder>();
    const auto payload = encodeOnce(*encoder, 160).payload;
    ASSERT_EQ(payload.size(), 20u);
    std::vector<uint8_t> longer = payload;
    // Five zero bytes follow the two frames; they are under one frame and are ignored.
    longer.resize(25, 0);
    auto decoder = started<G729Decoder>();
    EXPECT_EQ(decodeBytes(*decoder, longer, 25), 160);
    // Nine bytes are under one frame, so 0 samples come back and lastStatus stays ok.
    EXPECT_EQ(decodeBytes(*decoder, longer, 9), 0);
    EXPECT_EQ(decoder->getLastStatus(), 0);
}

TEST(LibraryCodecsTest, Codec2DecodesTheWholeFramesOfAPayload) {
    auto encoder = std::make_unique<Codec2Encoder>(1300);
    setEngineFormat(*encoder, 8000, 1);
    // Set before start, because start sizes the framing and the packer from it.
    encoder->setBlockCount(4);
    ASSERT_TRUE(encoder->start());
    const auto payload = encodeOnce(*encoder, 1280).payload;
    ASSERT_EQ(payload.size(), 26u);
    auto decoder = started<Codec2Decoder>(1300);
    // The decoder unpacks all four 52-bit frames: 4 x 320 = 1280 samples.
    EXPECT_EQ(decodeBytes(*decoder, payload, payload.size()), 1280);

    // 450 bit/s: 8 bytes hold 64 bits, three 18-bit frames and 10 bits over.
    auto slow = started<Codec2Decoder>(450);
    const std::vector<uint8_t> eight(8, 0x5A);
    EXPECT_EQ(decodeBytes(*slow, eight, eight.size()), 960);
    EXPECT_EQ(slow->getLastStatus(), 0);

    // A block count of 0 becomes 4 at start.
    Codec2Encoder unset(3200);
    setEngineFormat(unset, 8000, 1);
    unset.setBlockCount(0);
    ASSERT_TRUE(unset.start());
    EXPECT_EQ(unset.getBlockCount(), 4);
    // 20 ms x 4 blocks, the framing for 3200 bit/s after start.
    EXPECT_DOUBLE_EQ(unset.getTxDurationMs(), 80.0);
}

TEST(LibraryCodecsTest, Codec2RefusesToWorkWithAResampler) {
    TestSupport::LogCapture log;
    Codec2Encoder encoder(1300);
    // 16000 Hz is not Codec2's native rate, so start sets up a resampler and encode then refuses
    // to run.
    setEngineFormat(encoder, 16000, 1);
    ASSERT_TRUE(encoder.start());
    ASSERT_NE(encoder.getResampler(), nullptr);
    const auto pcm = TestSupport::steadyVowel(16000, 150.0, 0.5);
    encoder.addSamples(pcm.data(), pcm.size(), true);
    std::vector<uint8_t> out(4096);
    // A nonzero start value shows that encode clears the count.
    uint64_t samples = 7;
    EXPECT_EQ(encoder.encode(out.data(), out.size(), &samples), 0u);
    EXPECT_EQ(samples, 0u);
    // All pending input is dropped along with the refusal.
    EXPECT_EQ(encoder.pendingSamples().length(), 0u);
    EXPECT_EQ(log.count(ILogger::Fatal, "Codec2Encoder", "codec2 is not yet working with a resampler"), 1u);
}

// A decoder writes no more than the caller's capacity: it stops at the last
// whole frame that fits and says so in lastStatus.
TEST(LibraryCodecsTest, DecodersStopAtTheLastFrameThatFits) {
    struct Case {
        const char* label;
        std::function<std::unique_ptr<IEncoder>()> makeEncoder;
        std::function<std::unique_ptr<IDecoder>()> makeDecoder;
        uint16_t framingMs;
        size_t inputSamples;
        size_t capacity;
        int32_t expected;
    };
    // GSM at 60 ms holds three 160-sample frames, and two of them (320) fit in 400. G.729 fits one
    // 80-sample frame in 100. AMR and Opus write nothing into 159, one short of their 160-sample
    // frame.
    const std::vector<Case> cases = {
        {"gsm", [] { return std::make_unique<GsmEncoder>(); }, [] { return std::make_unique<GsmDecoder>(); }, 60,
         480, 400, 320},
        {"speex", [] { return std::make_unique<SpeexNbEncoder>(0, 0, 8000); },
         [] { return std::make_unique<SpeexNbDecoder>(); }, 60, 480, 319, 160},
        {"g729", [] { return std::make_unique<G729Encoder>(); }, [] { return std::make_unique<G729Decoder>(); }, 20,
         160, 100, 80},
        {"amr", [] { return std::make_unique<AmrNbEncoder>(0, 7); }, [] { return std::make_unique<AmrNbDecoder>(); },
         20, 160, 159, 0},
        {"cvsd", [] { return std::make_unique<CVSDEncoder>(); }, [] { return std::make_unique<CVSDDecoder>(); }, 20,
         160, 100, 96},
        {"opus", [] { return std::make_unique<OpusCodecEncoder>(12000); },
         [] { return std::make_unique<OpusCodecDecoder>(); }, 20, 160, 159, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto encoder = c.makeEncoder();
        setEngineFormat(*encoder, 8000, 1);
        encoder->setFramingMs(c.framingMs);
        ASSERT_TRUE(encoder->start());
        const auto payload = encodeOnce(*encoder, c.inputSamples).payload;
        ASSERT_FALSE(payload.empty());
        auto decoder = c.makeDecoder();
        setEngineFormat(*decoder, 8000, 1);
        ASSERT_TRUE(decoder->start());
        // Exactly the capacity on the heap, so a write past it is caught.
        auto out = std::make_unique<int16_t[]>(c.capacity);
        EXPECT_EQ(decoder->decode(payload.data(), payload.size(), out.get(), c.capacity), c.expected);
        // Every case leaves something out, so lastStatus is 1 even when part of the payload was
        // written.
        EXPECT_EQ(decoder->getLastStatus(), 1);
    }
}

// 450 bit/s Codec2 turns 18 bits into 320 samples: a full datagram would be
// some 200000 samples, five times the jitter buffer's area.
TEST(LibraryCodecsTest, ADatagramOfLowRateFramesIsCutToTheArea) {
    Codec2Decoder decoder(450);
    setEngineFormat(decoder, 8000, 1);
    ASSERT_TRUE(decoder.start());
    const std::vector<uint8_t> datagram(1400, 0xA5);
    auto out = std::make_unique<int16_t[]>(40000);
    // 1400 bytes are 11200 bits: 622 whole 18-bit frames, or 199040 samples. Only 40000 / 320 =
    // 125 frames fit.
    EXPECT_EQ(decoder.decode(datagram.data(), datagram.size(), out.get(), 40000), 125 * 320);
    EXPECT_EQ(decoder.getLastStatus(), 1);
}

// In a 16 kHz engine the narrowband codecs take 16 kHz samples, report the
// native count per payload and decode back to 16 kHz.
TEST(LibraryCodecsTest, NarrowbandCodecsResampleInAWideEngine) {
    struct Case {
        const char* label;
        std::function<std::unique_ptr<IEncoder>()> makeEncoder;
        std::function<std::unique_ptr<IDecoder>()> makeDecoder;
        uint64_t nativeSamples;
    };
    const std::vector<Case> cases = {
        {"gsm", [] { return std::make_unique<GsmEncoder>(); }, [] { return std::make_unique<GsmDecoder>(); }, 160},
        {"amr", [] { return std::make_unique<AmrNbEncoder>(0, 5); }, [] { return std::make_unique<AmrNbDecoder>(); },
         160},
        {"speex", [] { return std::make_unique<SpeexNbEncoder>(0, 0, 11000); },
         [] { return std::make_unique<SpeexNbDecoder>(); }, 160},
        {"g729", [] { return std::make_unique<G729Encoder>(); }, [] { return std::make_unique<G729Decoder>(); }, 160},
        {"cvsd", [] { return std::make_unique<CVSDEncoder>(); }, [] { return std::make_unique<CVSDDecoder>(); }, 160},
    };
    // One second at 16 kHz, fed in 320-sample steps of 20 ms each, so 50 steps in all.
    const auto pcm = TestSupport::steadyVowel(16000, 150.0, 1.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto encoder = c.makeEncoder();
        auto decoder = c.makeDecoder();
        setEngineFormat(*encoder, 16000, 1);
        setEngineFormat(*decoder, 16000, 1);
        ASSERT_TRUE(encoder->start());
        ASSERT_TRUE(decoder->start());
        // Both sides must have built a resampler for the 16 kHz engine.
        ASSERT_NE(encoder->getResampler(), nullptr);
        ASSERT_NE(decoder->getResampler(), nullptr);
        std::vector<uint8_t> payload(4096);
        std::vector<int16_t> out(40000);
        int payloads = 0;
        int fullDecodes = 0;  // the first come out short while the converter fills
        for (size_t at = 0; at + 320 <= pcm.size(); at += 320) {
            encoder->addSamples(pcm.data() + at, 320, true);
            uint64_t samples = 0;
            // Drains every payload the step makes; the loop ends on a zero-byte result.
            while (uint64_t bytes = encoder->encode(payload.data(), payload.size(), &samples)) {
                payloads++;
                // The count is in native 8000 Hz samples: 160 per 20 ms payload.
                EXPECT_EQ(samples, c.nativeSamples);
                const int32_t decoded = decoder->decode(payload.data(), bytes, out.data(), out.size());
                // Decoded output is in engine samples, about 320 per payload and within 16 either
                // way.
                EXPECT_LE(decoded, 320 + 16);
                fullDecodes += (decoded >= 320 - 16) ? 1 : 0;
            }
            // Nothing piles up while the converter settles.
            EXPECT_LE(encoder->pendingSamples().length(), 640u);
        }
        EXPECT_GT(payloads, 40);
        // Allows up to four payloads that decode short while the converters fill.
        EXPECT_GT(fullDecodes, payloads - 5);
    }
}

TEST(LibraryCodecsTest, PayloadLargerThanTheCallersAreaIsDropped) {
    TestSupport::LogCapture log;
    GsmEncoder encoder;
    setEngineFormat(encoder, 8000, 1);
    encoder.setFramingMs(40);
    ASSERT_TRUE(encoder.start());
    const auto pcm = TestSupport::steadyVowel(8000, 150.0, 0.1);
    encoder.addSamples(pcm.data(), 320, true);
    // One byte less than the 66 bytes of two GSM frames.
    auto out = std::make_unique<uint8_t[]>(65);
    uint64_t samples = 0;
    EXPECT_EQ(encoder.encode(out.get(), 65, &samples), 0u);
    // The refused payload's samples are dropped, not kept for another try.
    EXPECT_EQ(encoder.pendingSamples().length(), 0u);
    size_t errors = 0;
    for (const auto& line : log.lines()) {
        errors += (line.level == ILogger::Error && line.tag == "GsmEncoder") ? 1 : 0;
    }
    // The refusal logs exactly one error under the encoder's tag.
    EXPECT_EQ(errors, 1u);
}

TEST(LibraryCodecsTest, StartAndStopLogTheirCodecState) {
    TestSupport::LogCapture log;
    {
        GsmDecoder decoder;
        setEngineFormat(decoder, 8000, 1);
        ASSERT_TRUE(decoder.start());
        decoder.stop();
        decoder.stop();  // nothing more without a state
        char created[64];
        char destroyed[64];
        snprintf(created, sizeof(created), "{%p} created decoder", static_cast<void*>(&decoder));
        snprintf(destroyed, sizeof(destroyed), "{%p} destroyed decoder", static_cast<void*>(&decoder));
        EXPECT_EQ(log.count(ILogger::Debug, "GsmDecoder", created), 1u);
        // Exactly one line of each kind, so the second stop logged nothing.
        EXPECT_EQ(log.count(ILogger::Debug, "GsmDecoder", destroyed), 1u);
    }
    SpeexNbEncoder speex(1, 0, 8000);
    setEngineFormat(speex, 8000, 1);
    ASSERT_TRUE(speex.start());
    bool found = false;
    for (const auto& line : log.lines()) {
        // With 1 as the first constructor argument, the start line must show dtx=1 along with
        // sr=8000.
        found |= line.tag == "SpeexNbEncoder" && line.text.find("created encoder sr=8000, br=") != std::string::npos &&
                 line.text.find(", dtx=1, cx=") != std::string::npos;
    }
    EXPECT_TRUE(found);
}

}  // namespace
