#include "codecs/melpe/MelpePitch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "codecs/melpe/MelpeAnalysis.h"
#include "codecs/melpe/MelpeEncoderState.h"
#include "codecs/melpe/MelpeSignalsForTests.h"

using namespace melpe;

namespace {

TEST(MelpePitchTest, SilenceGivesTheShortestIntegerLagAndNoCorrelation) {
    std::vector<int16_t> buf(321, 0);
    EXPECT_EQ(normalizePitchBuffer(buf.data()), 0);
    EXPECT_EQ(estimateIntegerPitch(buf.data() + 160), 40);
    int16_t corr = -1;
    refineFractionalPitch(buf.data() + 160, corr, 12800, 5);
    EXPECT_EQ(corr, 0);
    corr = -1;
    searchPitchLag(buf.data() + 160, corr, 30, 60, 160);
    EXPECT_EQ(corr, 0);
}

TEST(MelpePitchTest, ExactlyPeriodicInputRefinesToItsPeriod) {
    // A waveform that repeats exactly every 100 samples.
    std::vector<int16_t> period = TestSignals::vowel(100 * 8, 100);
    std::vector<int16_t> buf(321);
    for (int n = 0; n < 321; ++n) {
        buf[n] = period[400 + (n % 100)];
    }
    normalizePitchBuffer(buf.data());
    EXPECT_EQ(estimateIntegerPitch(buf.data() + 160) % 100, 0);
    // The fraction of the pair (99, 100) comes out a hair below 1 after the
    // truncations of its fixed-point steps, so 100 samples may read as
    // 12799 (1/128 sample short).
    for (int16_t start : {int16_t(97 * 128), int16_t(100 * 128), int16_t(103 * 128)}) {
        int16_t corr = 0;
        const int16_t p = refineFractionalPitch(buf.data() + 160, corr, start, 5);
        EXPECT_NEAR(p, 12800, 1) << start;
        EXPECT_GE(corr, 16000) << start;
    }
    for (int16_t start : {int16_t(99 * 128 + 40), int16_t(100 * 128 + 40)}) {
        int16_t corr = 0;
        EXPECT_NEAR(refineFractionalPitch(buf.data() + 160, corr, start, 0), 12800, 1) << start;
        EXPECT_GE(corr, 16000) << start;
    }
    // At a period of 50 samples, 100 is replaced by the period itself.
    std::vector<int16_t> half = TestSignals::vowel(50 * 16, 50);
    for (int n = 0; n < 321; ++n) {
        buf[n] = half[400 + (n % 50)];
    }
    normalizePitchBuffer(buf.data());
    int16_t corr = 0;
    EXPECT_NEAR(checkPitchDoubling(buf.data() + 160, corr, 12800, 96), 6400, 1);
    EXPECT_GE(corr, 16000);
}

TEST(MelpePitchTest, WeakFramesPullTheAverageBackToFiftySamples) {
    MelpeEncoderState st;
    initAnalysisState(st);
    for (int i = 0; i < 3; ++i) {
        updatePitchAverage(st, 15000, 14000);
    }
    EXPECT_EQ(updatePitchAverage(st, 15000, 16384), 15000);
    int16_t average = 0;
    for (int i = 0; i < 200; ++i) {
        average = updatePitchAverage(st, 15000, 13107);  // not above 0.8: no pitch appended
    }
    EXPECT_NEAR(average, 6400, 20);
}

}  // namespace
