// The 600 bit/s codec end to end: held-out speech through melpeEncode and
// melpeDecode against Codec2 700C on the same speech, the reader's agreement
// with the encoder, the trained tables, and arbitrary bits.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <iterator>
#include <random>
#include <vector>

#include "codecs/melpe/Melpe.h"
#include "codecs/melpe/MelpeCodecForTests.h"
#include "codecs/melpe/MelpeEncoderState.h"
#include "codecs/melpe/MelpeSignalsForTests.h"
#include "codecs/melpe/MelpeSuperframe600.h"
#include "codecs/melpe/MelpeTables.h"
#include "codecs/melpe/SpeechCorpusForTests.h"
#include "config/testing/ProjectPathsForTests.h"

using namespace melpe;

namespace {

// At 600 bit/s, pitch tolerance is 10 % and Codec2 700C is the reference. The voicing limits are
// 80 % and 85 %, and there are no energy checks.
TEST(MelpeCodec600Test, HeldOutSpeechAgainstCodec2) {
    const SpeechCorpus::Speech& speech = SpeechCorpus::heldOutSpeech(TestSupport::sourceRoot());
    ASSERT_TRUE(speech.error.empty()) << speech.error;
    TestCodec codec(kRate600);
    const Report melpe = measure(speech.samples, codec.decode(codec.encode(speech.samples)), 0.10);
    const Report codec2 = measure(speech.samples, Quality::runCodec2(speech.samples, CODEC2_MODE_700C), 0.10);
    RecordProperty("melpeLsd", std::to_string(melpe.lsd));
    RecordProperty("codec2Lsd", std::to_string(codec2.lsd));
    const auto& v = melpe.voicing;
    std::cout << "MELPe 600: LSD " << melpe.lsd << " dB (Codec2 700C " << codec2.lsd << " dB), voiced kept "
              << v.keptVoiced << " of " << v.clearlyVoiced << ", pitch within 10 % " << v.pitchWithin << ", energy r "
              << melpe.energy.correlation << " mean |d| " << melpe.energy.meanAbsDifferenceDb << " dB\n";
    EXPECT_LE(melpe.lsd, codec2.lsd + 1.0) << "MELPe " << melpe.lsd << " dB, Codec2 " << codec2.lsd << " dB";
    ASSERT_GT(v.clearlyVoiced, 500);
    EXPECT_GE(v.keptVoiced * 100, 80 * v.clearlyVoiced) << v.keptVoiced << " of " << v.clearlyVoiced;
    EXPECT_GE(v.pitchWithin * 100, 85 * v.keptVoiced) << v.pitchWithin << " of " << v.keptVoiced;
}

// Superframe by superframe over the held-out speech: the reader's fields,
// band voicing, unvoiced flags and gains are the encoder's, and the two pitch
// memories agree.
TEST(MelpeCodec600Test, ReaderAgreesWithTheEncoderOnHeldOutSpeech) {
    const SpeechCorpus::Speech& speech = SpeechCorpus::heldOutSpeech(TestSupport::sourceRoot());
    ASSERT_TRUE(speech.error.empty()) << speech.error;
    TestCodec codec(kRate600);
    // The encoder buffer is read as its state, so that after each call the sent indices and the
    // four frames' parameters can be compared with what the reader recovers.
    MelpeEncoderState& enc = *reinterpret_cast<MelpeEncoderState*>(codec.encoder.data());
    MelpeDecoderState& dec = codec.decoderState();
    int16_t block[720];
    uint8_t bytes[7];
    int superframes = 0, voiced = 0;
    // Each 600 bit/s call encodes 720 samples into 7 bytes. A trailing part shorter than 720
    // samples is not encoded.
    for (size_t pos = 0; pos + 720 <= speech.samples.size(); pos += 720) {
        std::memcpy(block, speech.samples.data() + pos, sizeof(block));
        melpeEncode(codec.encoder.data(), block, 0, kRate600, bytes);
        const MelpeQuantIndices& sent = enc.indices;
        MelpeQuantIndices r{};
        MelpeFrameParams d[4]{};
        // r and d start zeroed for every superframe, so a field the reader does not fill stays
        // zero rather than keeping an earlier value.
        unpackSuperframe600(dec, bytes, r, d);
        ++superframes;
        // The voicing index and mode are asserted rather than expected, so the test stops at the
        // first superframe where they differ.
        ASSERT_EQ(r.voicingIndex600, sent.voicingIndex600);
        ASSERT_EQ(r.mode600, sent.mode600);
        // Pitch level is compared only when mode600 is non-zero, and position and hold only when
        // it exceeds 1.
        if (sent.mode600 != 0) {
            EXPECT_EQ(r.pitchLevel600, sent.pitchLevel600);
        }
        if (sent.mode600 > 1) {
            EXPECT_EQ(r.pitchPosition600, sent.pitchPosition600);
            EXPECT_EQ(r.pitchHold600, sent.pitchHold600);
        }
        for (int p = 0; p < 2; ++p) {
            // Only the LSF and gain stages the sender actually used, per lsfStageCount and
            // gainStage600 count, are compared.
            for (int s = 0; s < sent.lsfStageCount[p]; ++s) {
                EXPECT_EQ(r.lsfStage600[p][s], sent.lsfStage600[p][s]);
            }
        }
        for (int s = 0; s < sent.gainStageCount600; ++s) {
            EXPECT_EQ(r.gainStage600[s], sent.gainStage600[s]);
        }
        // The reader's pitch frequency must equal the encoder's after every superframe, so any
        // drift between the two memories is caught in the superframe where it first appears.
        EXPECT_EQ(dec.frequency600, enc.pitchFrequency600) << "superframe " << superframes;
        for (int k = 0; k < 4; ++k) {
            const MelpeFrameParams& e = enc.frames[k];
            // A mismatch in the unvoiced flag stops the test before that frame's gains and band
            // voicing are compared.
            ASSERT_EQ(d[k].unvoiced, e.unvoiced);
            voiced += e.unvoiced == 0;
            EXPECT_EQ(d[k].gain[0], e.gain[0]);
            EXPECT_EQ(d[k].gain[1], e.gain[1]);
            for (int b = 0; b < 5; ++b) {
                EXPECT_EQ(d[k].bandVoicing[b], e.bandVoicing[b]);
            }
        }
    }
    // More than 500 voiced frames ensure the voiced paths of the reader were really exercised.
    EXPECT_GT(voiced, 500);
}

// Fixed leading values of the LSF and gain tables are checked first. Then come the tables' shapes,
// and finally the ordering inside each voiced mean.
TEST(MelpeCodec600Test, TrainedTablesHoldTheirGivenValues) {
    const int16_t mean0[20] = {2654, 4628, 7605, 10950, 14186, 16777, 20239, 22932, 26133, 28281,
                               2685, 4634, 7571, 10924, 14153, 16723, 20194, 22885, 26090, 28244};
    for (int j = 0; j < 20; ++j) {
        EXPECT_EQ(kLsf600Class0Mean[0][j], mean0[j]);
    }
    const int16_t stage1[4] = {3638, 10380, 18362, 15688};
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(kLsf600Class0Stage1[0][j], stage1[j]);
    }
    const int16_t class1[2][3] = {{2540, 4435, 7433}, {2547, 4436, 7399}};
    for (int f = 0; f < 2; ++f) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(kLsf600VoicedMeans[f][j], class1[f][j]);
        }
    }
    const int16_t gains[5][8] = {{18008, 18302, 18435, 18486, 18482, 18424, 18282, 18007},
                                 {962, -587, -2576, -1787, 4, 781, 428, -82},
                                 {17784, 18094, 18216, 18252, 18237, 18163, 18010, 17719},
                                 {2754, 1475, -182, -729, -289, 277, 483, 470},
                                 {18652, 18851, 18936, 18967, 18957, 18918, 18818, 18611}};
    const int16_t* firstRows[5] = {kGain600Set0Stage1[0], kGain600Set0Stage2[0], kGain600Set1Stage1[0],
                                   kGain600Set1Stage2[0], kGain600Set2[0]};
    for (int s = 0; s < 5; ++s) {
        for (int j = 0; j < 8; ++j) {
            EXPECT_EQ(firstRows[s][j], gains[s][j]) << "gain stage " << s;
        }
    }
    // Shapes: the class-0 set 64/16/16/16, per class 128/32/16 (flag 0) and
    // 64/32/16 (flag 1), all of 20 values; gain sets 128 + 64, 64 + 32 and 512
    // vectors of 8.
    auto rows = [](const auto& table) { return std::size(table); };
    auto columns = [](const auto& table) { return std::size(table[0]); };
    EXPECT_EQ(rows(kLsf600Class0Mean), 1u);
    EXPECT_EQ(rows(kLsf600Class0Stage1), 64u);
    EXPECT_EQ(rows(kLsf600Class0Stage2), 16u);
    EXPECT_EQ(rows(kLsf600Class0Stage3), 16u);
    EXPECT_EQ(rows(kLsf600Class0Stage4), 16u);
    // The 10 rows are 5 voiced classes times 2 flag values, and the stage tables are likewise 5
    // classes times each stage's size.
    EXPECT_EQ(rows(kLsf600VoicedMeans), 5u * 2u);
    EXPECT_EQ(rows(kLsf600VoicedStage1Flag0), 5u * 128u);
    EXPECT_EQ(rows(kLsf600VoicedStage2Flag0), 5u * 32u);
    EXPECT_EQ(rows(kLsf600VoicedStage3Flag0), 5u * 16u);
    EXPECT_EQ(rows(kLsf600VoicedStage1Flag1), 5u * 64u);
    EXPECT_EQ(rows(kLsf600VoicedStage2Flag1), 5u * 32u);
    EXPECT_EQ(rows(kLsf600VoicedStage3Flag1), 5u * 16u);
    for (size_t n : {columns(kLsf600Class0Mean), columns(kLsf600Class0Stage1), columns(kLsf600Class0Stage4),
                     columns(kLsf600VoicedMeans), columns(kLsf600VoicedStage1Flag0), columns(kLsf600VoicedStage3Flag1)}) {
        EXPECT_EQ(n, 20u);
    }
    EXPECT_EQ(rows(kGain600Set0Stage1), 128u);
    EXPECT_EQ(rows(kGain600Set0Stage2), 64u);
    EXPECT_EQ(rows(kGain600Set1Stage1), 64u);
    EXPECT_EQ(rows(kGain600Set1Stage2), 32u);
    EXPECT_EQ(rows(kGain600Set2), 512u);
    for (size_t n : {columns(kGain600Set0Stage1), columns(kGain600Set1Stage2), columns(kGain600Set2)}) {
        EXPECT_EQ(n, 8u);
    }
    // Each voiced class's flag-0 mean starts a plausible LSF vector of its own
    // (the trainer fills every class).
    for (int m = 0; m < 10; ++m) {
        EXPECT_GT(kLsf600VoicedMeans[m][0], 0) << m;
        for (int j = 1; j < 20; ++j) {
            // Index 10 begins the second LSF vector, so it is not required to exceed index 9; in
            // the first class-0 mean it falls from 28281 to 2685.
            if (j != 10) {
                EXPECT_GT(kLsf600VoicedMeans[m][j], kLsf600VoicedMeans[m][j - 1]) << m << " " << j;
            }
        }
    }
}

// 8500 random 7-byte superframes, each decoded into 720 samples. After them the same decoder must
// still decode held-out speech within the clean 600 bit/s voicing limits, measured from sample
// 16000 on.
TEST(MelpeCodec600Test, ArbitraryBitsDecodeAndTheDecoderRecovers) {
    TestCodec codec(kRate600);
    std::mt19937 rng(8500);
    int16_t out[720];
    uint8_t bits[7];
    for (int i = 0; i < 8500; ++i) {
        for (auto& b : bits) {
            b = static_cast<uint8_t>(rng());
        }
        melpeDecode(codec.decoder.data(), out, 0, 720, kRate600, bits);
    }
    const SpeechCorpus::Speech& speech = SpeechCorpus::heldOutSpeech(TestSupport::sourceRoot());
    ASSERT_TRUE(speech.error.empty()) << speech.error;
    std::vector<int16_t> decoded = codec.decode(codec.encode(speech.samples));
    const size_t skip = 16000;
    const std::vector<int16_t> original(speech.samples.begin() + skip, speech.samples.end());
    decoded.erase(decoded.begin(), decoded.begin() + skip);
    const Report r = measure(original, decoded, 0.10);
    EXPECT_GE(r.voicing.keptVoiced * 100, 80 * r.voicing.clearlyVoiced);
    EXPECT_GE(r.voicing.pitchWithin * 100, 85 * r.voicing.keptVoiced);
}

// The hostile inputs are sized in 720-sample superframes: 45 of noise and 15 of each other kind.
TEST(MelpeCodec600Test, HostileInputEncodes) {
    std::vector<std::vector<int16_t>> signals;
    signals.push_back(TestSignals::whiteNoise(720 * 45, 30000, 9));
    signals.push_back(std::vector<int16_t>(720 * 15, 32767));
    signals.push_back(std::vector<int16_t>(720 * 15, -32768));
    for (int period : {2, 40, 333}) {
        std::vector<int16_t> square(720 * 15);
        for (size_t n = 0; n < square.size(); ++n) {
            square[n] = static_cast<int16_t>((n / period) % 2 ? 32767 : -32768);
        }
        signals.push_back(square);
    }
    signals.push_back(std::vector<int16_t>(720 * 15, 0));
    TestCodec codec(kRate600);
    for (const auto& x : signals) {
        const std::vector<int16_t> decoded = codec.decode(codec.encode(x));
        EXPECT_EQ(decoded.size(), x.size());
    }
}

}  // namespace
