/*
 * Tests the frame analysis against signals whose expected result is known. Probe signals locate
 * the gain windows exactly, silence and a sine check the gains, a synthetic vowel and white noise
 * check pitch and voicing, held-out speech is compared with a double-precision autocorrelation
 * pitch reference, and hostile inputs check output ranges. AnalysisRunner runs a signal through
 * the analysis at one rate and returns one MelpeFrameParams per frame; all three rates are
 * exercised where the result should not depend on rate.
 */
#include "codecs/melpe/MelpeAnalysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "codecs/melpe/MelpeSignalsForTests.h"
#include "codecs/melpe/SpeechCorpusForTests.h"
#include "config/testing/ProjectPathsForTests.h"

using namespace melpe;

namespace {

const int16_t kRates[] = {kRate2400, kRate1200, kRate600};

// Gain windows are located exactly by two probes: a quiet window in a loud
// surrounding (any sample beyond the window raises the gain) and a window whose
// two end samples are loud (any window that misses one lowers it).
int16_t gainOfProbe(int start, int length, bool loudOutside, int16_t pitch, int16_t minimum) {
    // Background is 30000 or 1000 and the window itself is 1000, so with a loud outside any extra
    // sample measured adds 9e8 of energy and shows up as a raised gain.
    std::vector<int16_t> x(800, loudOutside ? 30000 : 1000);
    for (int n = start; n < start + length; ++n) {
        x[n] = 1000;
    }
    // With a quiet outside, the two end samples are made loud, so a window that falls one sample
    // short loses 9e8 of energy.
    if (!loudOutside) {
        x[start] = 30000;
        x[start + length - 1] = 30000;
    }
    // The probe centre is x+400; maximum 320 is never reached by the tested lengths.
    return computeFrameGain(x.data() + 400, pitch, minimum, 320);
}

double probeGain(int length, bool loudEnds) {
    // Expected gain in dB Q8 (2560 per decade): for example length 120 at 1000 gives mean square
    // 1e6, 60 dB, 15360.
    const double energy = loudEnds ? 2.0 * 30000.0 * 30000.0 + (length - 2) * 1e6 : length * 1e6;
    return 2560.0 * std::log10(energy / length);
}

TEST(MelpeAnalysisTest, GainWindowsFollowTheFractionalPitch) {
    struct Case {
        int16_t pitch;
        int16_t minimum;
        int length;
    };
    // Voiced frames measure over the first multiple of the pitch of at least 120
    // samples; unvoiced ones over 119 samples (pitch 15257 or 15258, minimum 0).
    for (const Case& c : {Case{40 * 128, 120, 120}, Case{61 * 128, 120, 122}, Case{100 * 128, 120, 200},
                          Case{150 * 128, 120, 150}, Case{15257, 0, 119}, Case{15258, 0, 119}}) {
        // Centres the window on sample 400, so length 122 starts at 339 and length 119 at 341.
        const int start = 400 - c.length / 2;
        // The logarithms are interpolated coarsely below 2^24, within 0.3 dB.
        EXPECT_NEAR(gainOfProbe(start, c.length, true, c.pitch, c.minimum), probeGain(c.length, false), 80.0)
            << c.pitch;
        // The tolerance of 80 in Q8 is about 0.31 dB, small next to the jump one extra or missing
        // loud sample would cause.
        EXPECT_NEAR(gainOfProbe(start, c.length, false, c.pitch, c.minimum), probeGain(c.length, true), 80.0)
            << c.pitch;
    }
    // Band 1 at 9830 counts as unvoiced, 9831 as voiced.
    std::vector<int16_t> x(800, 1000);
    // Every third sample from 200 on is loud, so windows of different length or place give
    // different gains and the comparisons below can tell them apart.
    for (int n = 200; n < 800; n += 3) {
        x[n] = 20000;
    }
    int16_t gains[2];
    int16_t expected[2];
    // Band 1 at 9830 is unvoiced, so both gains must equal the unvoiced window (pitch 15257,
    // minimum 0) centred at s+160 and s+250.
    computeFrameGains(x.data(), 9830, 100 * 128, kRate2400, gains);
    expected[0] = computeFrameGain(x.data() + 160, 15257, 0, 320);
    expected[1] = computeFrameGain(x.data() + 250, 15257, 0, 320);
    EXPECT_EQ(gains[0], expected[0]);
    EXPECT_EQ(gains[1], expected[1]);
    computeFrameGains(x.data(), 9831, 100 * 128, kRate2400, gains);
    expected[0] = computeFrameGain(x.data() + 160, 100 * 128, 120, 320);
    expected[1] = computeFrameGain(x.data() + 250, 100 * 128, 120, 320);
    EXPECT_EQ(gains[0], expected[0]);
    EXPECT_EQ(gains[1], expected[1]);
    // Guards against a vacuous test: the voiced and unvoiced windows really do differ on this
    // signal.
    EXPECT_NE(gains[0], computeFrameGain(x.data() + 160, 15257, 0, 320));
    EXPECT_FALSE(isVoicedBand1(9830));
    EXPECT_TRUE(isVoicedBand1(9831));
}

TEST(MelpeAnalysisTest, GainsOfSilenceAndOfA77DecibelSine) {
    for (int16_t rate : kRates) {
        TestSignals::AnalysisRunner silent(rate);
        // Silence must give gains of exactly 0, the lower bound computeFrameGain keeps.
        for (const auto& f : silent.run(std::vector<int16_t>(720 * 3, 0))) {
            EXPECT_EQ(f.gain[0], 0);
            EXPECT_EQ(f.gain[1], 0);
        }
        TestSignals::AnalysisRunner sine(rate);
        const std::vector<MelpeFrameParams> frames = sine.run(TestSignals::sine(720 * 4, 1000, 10000));
        for (size_t i = 4; i < frames.size(); ++i) {
            // 19712 is 77 dB in Q8 (77 × 256); the tolerance of 128 is half a decibel. Frames
            // before index 4 are not checked.
            EXPECT_NEAR(frames[i].gain[0], 19712, 128) << "rate " << rate << " frame " << i;
            EXPECT_NEAR(frames[i].gain[1], 19712, 128) << "rate " << rate << " frame " << i;
        }
    }
}

TEST(MelpeAnalysisTest, VowelIsVoicedAtItsPeriod) {
    for (int16_t rate : kRates) {
        TestSignals::AnalysisRunner runner(rate);
        const std::vector<MelpeFrameParams> frames = runner.run(TestSignals::vowel(720 * 5));
        ASSERT_GE(frames.size(), 12u);
        for (size_t i = 10; i < frames.size(); ++i) {
            const MelpeFrameParams& f = frames[i];
            // 12800 is a period of 100 samples in Q7; the tolerance is one sample.
            EXPECT_NEAR(f.pitch, 12800, 128) << "rate " << rate << " frame " << i;
            for (int b = 0; b < 5; ++b) {
                // 9831 is the lowest strength isVoicedBand1 accepts as voiced.
                EXPECT_GE(f.bandVoicing[b], 9831) << "rate " << rate << " frame " << i << " band " << b;
            }
            EXPECT_EQ(f.jitter, 0);
            EXPECT_EQ(f.unvoiced, 0);
        }
    }
}

TEST(MelpeAnalysisTest, WhiteNoiseIsUnvoicedInBandOne) {
    for (int16_t rate : kRates) {
        TestSignals::AnalysisRunner runner(rate);
        const std::vector<MelpeFrameParams> frames = runner.run(TestSignals::whiteNoise(8000 * 3, 3000, 21));
        int unvoiced = 0;
        for (const auto& f : frames) {
            // Counts frames below the voiced threshold of band 1.
            unvoiced += f.bandVoicing[0] < 9831;
        }
        // The 0-500 Hz band of white noise correlates above 0.6 near the
        // analysis' best lag in about 6% of frames (checked against a
        // double-precision evaluation of the same correlation).
        EXPECT_GE(unvoiced * 100, 90 * static_cast<int>(frames.size()))
            << "rate " << rate << ": " << unvoiced << " of " << frames.size();
    }
}

// A double-precision pitch estimator: normalised autocorrelation of a 40 ms
// window at lags 20..160; the best lag and its peak.
bool referencePitch(const std::vector<int16_t>& x, long centre, double& period, double& peak) {
    // The 320-sample window (40 ms at 8 kHz) is shifted by lag/2 on each side of centre, so at lag
    // 160 it reaches start-80 to centre+239; the check keeps every index inside x.
    const long start = centre - 160;
    if (start < 80 || centre + 240 >= static_cast<long>(x.size())) {
        return false;
    }
    peak = -1;
    for (int lag = 20; lag <= 160; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (int n = 0; n < 320; ++n) {
            const double u = x[start + n - lag / 2];
            const double v = x[start + n - lag / 2 + lag];
            xy += u * v;
            xx += u * u;
            yy += v * v;
        }
        // Zero-energy segments score 0; the strict comparison below keeps the smallest lag on
        // ties.
        const double r = (xx > 0 && yy > 0) ? xy / std::sqrt(xx * yy) : 0;
        if (r > peak) {
            peak = r;
            period = lag;
        }
    }
    return true;
}

TEST(MelpeAnalysisTest, PitchOfHeldOutSpeech) {
    const SpeechCorpus::Speech& speech = SpeechCorpus::heldOutSpeech(TestSupport::sourceRoot());
    ASSERT_TRUE(speech.error.empty()) << speech.error;
    TestSignals::AnalysisRunner runner(kRate2400);
    const std::vector<MelpeFrameParams> frames = runner.run(speech.samples);
    int clear = 0;
    int within = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        // At 2400 bit/s the analysis centre of call i lies 19 samples into its input.
        double period = 0, peak = 0;
        // Frames whose reference peak is below 0.8 are not counted as clear; the reference lag is
        // in samples and frames[i].pitch is Q7.
        if (!referencePitch(speech.samples, 180 * static_cast<long>(i) + 19, period, peak) || peak < 0.8) {
            continue;
        }
        ++clear;
        within += std::fabs(frames[i].pitch / 128.0 - period) <= 0.05 * period;
    }
    // Requires enough clear frames for the 90% rate to mean something.
    ASSERT_GT(clear, 500);
    EXPECT_GE(within * 100, 90 * clear) << within << " of " << clear;
}

// Hostile input: full-scale noise, DC, square waves, clipped speech and silence.
TEST(MelpeAnalysisTest, AnyInputGivesPitchInRangeAndNonNegativeGains) {
    const SpeechCorpus::Speech& speech = SpeechCorpus::heldOutSpeech(TestSupport::sourceRoot());
    ASSERT_TRUE(speech.error.empty()) << speech.error;
    std::vector<std::vector<int16_t>> signals;
    signals.push_back(TestSignals::whiteNoise(720 * 250, 30000, 3));
    signals.push_back(std::vector<int16_t>(720 * 50, 32767));
    signals.push_back(std::vector<int16_t>(720 * 50, -32768));
    for (int period : {2, 37, 160, 400}) {
        std::vector<int16_t> square(720 * 60);
        for (size_t n = 0; n < square.size(); ++n) {
            // Half-periods of `period` samples at full scale; period 2 gives a 4-sample cycle.
            square[n] = static_cast<int16_t>((n / period) % 2 ? 32767 : -32768);
        }
        signals.push_back(square);
    }
    const size_t clippedLength = std::min<size_t>(speech.samples.size(), 720 * 400);
    std::vector<int16_t> clipped(speech.samples.begin(), speech.samples.begin() + clippedLength);
    for (auto& v : clipped) {
        // Amplifies speech 16 times and clips it to the int16 range.
        const int32_t amplified = v * 16;
        v = static_cast<int16_t>(amplified > 32767 ? 32767 : (amplified < -32768 ? -32768 : amplified));
    }
    signals.push_back(clipped);
    signals.push_back(std::vector<int16_t>(720 * 50, 0));

    size_t total = 0;
    for (int16_t rate : kRates) {
        TestSignals::AnalysisRunner runner(rate);
        for (const auto& x : signals) {
            for (const auto& f : runner.run(x)) {
                ++total;
                // Pitch must stay within 20 to 160 samples (Q7), gains non-negative and strengths
                // at most 1.0 in Q14.
                ASSERT_GE(f.pitch, 2560);
                ASSERT_LE(f.pitch, 20480);
                ASSERT_GE(f.gain[0], 0);
                ASSERT_GE(f.gain[1], 0);
                for (int b = 0; b < 5; ++b) {
                    ASSERT_LE(f.bandVoicing[b], 16384);
                }
            }
        }
    }
    // Makes sure the signals really produced many frames, so the range checks were exercised.
    EXPECT_GE(total, 10000u);
}

}  // namespace
