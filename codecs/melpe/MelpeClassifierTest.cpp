/*
 * Checks the 1200 and 600 bit/s half-frame classifier and pitch-candidate search, both called
 * directly and through the whole analysis. In the direct tests, a Classifier fixture supplies
 * initialised encoder state and two records. records[1] is the one classified, and records[0]
 * serves as its predecessor record[-1]. Input pointers start 100 samples into a 400-sample buffer,
 * so the low-band reads s[-65] .. s[154] land on indices 35 .. 254. The analysis tests run
 * AnalysisRunner over a vowel or over noise and inspect the stored records and candidate lists
 * from index 3 on.
 */
#include "codecs/melpe/MelpeClassifier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "codecs/melpe/MelpeAnalysis.h"
#include "codecs/melpe/MelpeHalfFramePitch.h"
#include "codecs/melpe/MelpeSignalsForTests.h"

using namespace melpe;

namespace {

struct Classifier {
    MelpeEncoderState st;
    HalfFrameRecord records[2];
    Classifier() {
        initAnalysisState(st);
        // Both records start from the same values, so the record being classified and its
        // predecessor begin identical.
        records[0] = HalfFrameRecord{3, -20480, 0, 2048, 0, 100};
        records[1] = records[0];
    }
};

TEST(MelpeClassifierTest, SilentHalfFrameIsSilence) {
    Classifier c;
    std::vector<int16_t> x(400, 0);
    // Aggregate initialisation sets only r[0] to 32767 and leaves the other 16 values zero: an
    // autocorrelation with nothing beyond lag 0.
    const int16_t r[17] = {32767};
    // Lag 147 with correlation 0 is what the candidate search itself leaves for an all-zero half
    // frame, as the silence test below shows.
    c.records[1].corr = 0;
    c.records[1].lag = 147;
    classifyHalfFrame(c.st, x.data() + 100, &c.records[1], r, c.st.levels1200);
    // These expected energy, zero-crossing and peakiness values equal the values the fixture's
    // records start from.
    EXPECT_EQ(c.records[1].energy, -20480);
    EXPECT_EQ(c.records[1].zcr, 0);
    EXPECT_EQ(c.records[1].peakiness, 2048);
    EXPECT_EQ(c.records[1].cls, kClassSilence);
}

TEST(MelpeClassifierTest, NoiseLevelIsKeptThreeDecibelsBelowSpeech) {
    Classifier c;
    std::vector<int16_t> x = TestSignals::whiteNoise(400, 2000, 5);
    const int16_t r[17] = {32767};
    // With both levels equal, the noise level must drop to 3072 below speech: 10240 gives 7168 and
    // 8000 gives 4928. A noise level already 3072 below must stay where it is.
    for (int16_t speech : {int16_t(10240), int16_t(8000)}) {
        BackgroundLevels levels{speech, speech};
        classifyHalfFrame(c.st, x.data() + 100, &c.records[1], r, levels);
        EXPECT_EQ(levels.noise, speech - 3072);
        EXPECT_EQ(levels.speech, speech);
        levels = BackgroundLevels{static_cast<int16_t>(speech - 3072), speech};
        classifyHalfFrame(c.st, x.data() + 100, &c.records[1], r, levels);
        EXPECT_EQ(levels.noise, speech - 3072);
    }
}

// The search covers lag - 5 .. lag + 5, clamped to 20 .. 147. Lag 15 leaves only lag 20, so period
// 20 is found and period 21 is not. Lag 150 leaves 145 .. 147, which holds 146 but not 144. Lag
// 140 covers 135 .. 145, which does hold 144.
TEST(MelpeClassifierTest, LagRangeOfTheLowBandCorrelation) {
    // Periodic low bands: the correlation is perfect only if the period's lag
    // lies within the searched range.
    auto periodic = [](int period) {
        // Seeding with the period makes each cycle repeatable, and random values spread over -8000
        // .. 8000 keep lags other than the period weakly correlated.
        std::mt19937 rng(static_cast<uint32_t>(period));
        std::vector<int16_t> cycle(period);
        for (auto& v : cycle) {
            v = static_cast<int16_t>(static_cast<int>(rng() % 16001) - 8000);
        }
        std::vector<int16_t> L(220);
        for (int n = 0; n < 220; ++n) {
            L[n] = cycle[n % period];
        }
        return L;
    };
    const std::vector<int16_t> p20 = periodic(20);
    const std::vector<int16_t> p21 = periodic(21);
    EXPECT_GE(maxPitchCorrelation(p20.data(), 15), 32000);  // lags 20 .. 20
    EXPECT_LT(maxPitchCorrelation(p21.data(), 15), 20000);
    const std::vector<int16_t> p146 = periodic(146);
    const std::vector<int16_t> p144 = periodic(144);
    EXPECT_GE(maxPitchCorrelation(p146.data(), 150), 32000);  // lags 147 .. 145
    EXPECT_LT(maxPitchCorrelation(p144.data(), 150), 20000);
    EXPECT_GE(maxPitchCorrelation(p144.data(), 140), 32000);
}

// The list holds K lags followed by K strengths. It is prefilled with -1, so any entry the search
// fails to write would show up.
TEST(MelpeHalfFramePitchTest, SilenceListsLag147ThenFillers) {
    for (int K : {8, 10}) {
        std::vector<int16_t> w(220, 0);
        std::vector<int16_t> list(2 * K, -1);
        HalfFrameRecord record{};
        if (K == 8) {
            findPitchCandidates8(w.data(), list.data(), record);
        } else {
            findPitchCandidates10(w.data(), list.data(), record);
        }
        EXPECT_EQ(list[0], 147);
        EXPECT_EQ(list[K], 0);
        for (int k = 1; k < K; ++k) {
            EXPECT_EQ(list[k], 100) << k;
            EXPECT_EQ(list[K + k], 0) << k;
        }
        EXPECT_EQ(record.lag, 147);
        EXPECT_EQ(record.corr, 0);
    }
}

TEST(MelpeHalfFramePitchTest, MultiplesLoseAFifthOfTheShorterLagsStrength) {
    struct Case {
        int16_t strength40, strength80, expected80;
    };
    // The multiple 80 loses a fifth of 40's strength. 15000 - 20000 / 5 = 11000. 2000 - 4000 would
    // go negative and is held at 0. 30000 - 10000 / 5 = 28000. The shorter lag itself keeps its
    // strength.
    for (const Case& c : {Case{20000, 15000, 15000 - 4000}, Case{20000, 2000, 0}, Case{10000, 30000, 28000}}) {
        const int16_t lags[3] = {40, 80, 100};
        int16_t strengths[3] = {c.strength40, c.strength80, 9000};
        penalizeMultipleLags(lags, strengths, 3);
        EXPECT_EQ(strengths[0], c.strength40);
        EXPECT_EQ(strengths[1], c.expected80);
        EXPECT_EQ(strengths[2], 9000);  // 100 is 20% from the multiples 80 and 120
    }
}

TEST(MelpeHalfFramePitchTest, VowelHalfFramesAreVoicedWithTheirPeriodListed) {
    for (int16_t rate : {kRate1200, kRate600}) {
        TestSignals::AnalysisRunner runner(rate);
        const std::vector<int16_t> x = TestSignals::vowel(720 * 6);
        runner.run(x);
        const MelpeEncoderState& st = runner.state();
        // 1200 bit/s keeps 6 records from index 3 on with 8 candidates each, and 600 bit/s keeps 8
        // records with 10 candidates each.
        const int records = rate == kRate1200 ? 6 : 8;
        for (int k = 3; k < 3 + records; ++k) {
            const HalfFrameRecord& rec = rate == kRate1200 ? st.records1200[k] : st.records600[k];
            EXPECT_EQ(rec.cls, kClassVoiced) << "rate " << rate << " record " << k;
            const int K = rate == kRate1200 ? 8 : 10;
            const int16_t* lags = rate == kRate1200 ? st.candidates1200[k].lag : st.candidates600[k].lag;
            const int16_t* strengths = rate == kRate1200 ? st.candidates1200[k].strength : st.candidates600[k].strength;
            bool found = false;
            for (int i = 0; i < K; ++i) {
                // Each judged half frame must be voiced and must list lag 100 with a strength of
                // at least 26000 among its candidates.
                found = found || (lags[i] == 100 && strengths[i] >= 26000);
            }
            EXPECT_TRUE(found) << "rate " << rate << " record " << k;
        }
    }
}

TEST(MelpeHalfFramePitchTest, SteadyNoiseIsMostlyUnvoiced) {
    for (int16_t rate : {kRate1200, kRate600}) {
        TestSignals::AnalysisRunner runner(rate);
        const int block = samplesPerCall(rate);
        const std::vector<int16_t> x = TestSignals::whiteNoise(8000 * 4, 3000, 11);
        int total = 0;
        int unvoiced = 0;
        for (size_t pos = 0; pos + block <= x.size(); pos += block) {
            runner.call(x.data() + pos);
            // Only calls starting at sample 8000 or later are judged.
            if (pos < 8000) {
                continue;
            }
            const MelpeEncoderState& st = runner.state();
            const int records = rate == kRate1200 ? 6 : 8;
            for (int k = 3; k < 3 + records; ++k) {
                const HalfFrameRecord& rec = rate == kRate1200 ? st.records1200[k] : st.records600[k];
                ++total;
                unvoiced += rec.cls == kClassUnvoiced;
            }
        }
        // At least 80 % of all judged records, across every later call, must be unvoiced.
        EXPECT_GE(unvoiced, total * 8 / 10) << "rate " << rate << ": " << unvoiced << " of " << total;
    }
}

}  // namespace
