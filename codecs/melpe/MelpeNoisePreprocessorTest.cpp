/*
 * Checks the noise pre-processor in four ways. All-zero input stays zero. The first frame is the
 * input delayed by 76 samples and scaled by 3932/32768 at each rate. The analysis and synthesis
 * framing alone rebuild the input when every gain is one. On speech mixed with white noise,
 * noise-only frames lose at least 6 dB while speech-dominated frames lose at most 3 dB. Each
 * output sample is compared with the input from 76 samples earlier.
 */
#include "codecs/melpe/MelpeNoisePreprocessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpeSignalsForTests.h"
#include "codecs/melpe/SpeechCorpusForTests.h"
#include "config/testing/ProjectPathsForTests.h"

using namespace melpe;

namespace {

// make_unique value-initialises the state, so every array, counter and flag starts at zero; only
// firstCall is set, which the header describes as set until the estimates are initialised.
std::unique_ptr<NpState> freshState() {
    auto st = std::make_unique<NpState>();
    st->firstCall = 1;
    return st;
}

TEST(MelpeNoisePreprocessorTest, SilenceStaysSilent) {
    auto st = freshState();
    std::vector<int16_t> x(180, 0);
    for (int frame = 0; frame < 20; ++frame) {
        // Prefilled with 99 so that any output sample left unwritten fails the zero check.
        std::vector<int16_t> out(180, 99);
        noisePreprocess(*st, x.data(), out.data(), 2400);
        for (int16_t v : out) {
            ASSERT_EQ(v, 0) << frame;
        }
    }
}

TEST(MelpeNoisePreprocessorTest, FirstFrameIsTheDelayedInputTimesPointTwelve) {
    for (int16_t rate : {int16_t(2400), int16_t(1200), int16_t(600)}) {
        auto st = freshState();
        const std::vector<int16_t> x = TestSignals::whiteNoise(256, 5000, 4);
        std::vector<int16_t> out(180);
        noisePreprocess(*st, x.data(), out.data(), rate);
        // 3932 / 32768 is about 0.12. Samples 0..75 come before the delayed input and are not
        // checked. At 1200 bit/s this call reads all 256 samples of x.
        for (int n = 76; n < 180; ++n) {
            EXPECT_NEAR(out[n], (x[n - 76] * 3932) >> 15, 16) << "rate " << rate << " sample " << n;
        }
    }
}

TEST(MelpeNoisePreprocessorTest, UnityGainsReconstructTheInput) {
    // The analysis and synthesis framing alone, every gain 32767: the windows'
    // overlapping halves are power complementary. (The transforms' unit
    // twiddle 32767/32768 and the Q15 window and gain lose about 0.05 % of the
    // amplitude, a few units at this level.)
    const std::vector<int16_t> x = TestSignals::whiteNoise(180 * 12, 1000, 8);
    int16_t window[256] = {0};
    int16_t overlap[76] = {0};
    std::vector<int16_t> out;
    const std::vector<int16_t> unity(kNpBins, 32767);
    for (size_t pos = 0; pos + 180 <= x.size(); pos += 180) {
        // Rebuilds the pre-processor's framing: the last 76 samples of the previous 256-sample
        // window become its first 76, and the new 180 samples fill positions 76..255.
        for (int n = 0; n < 76; ++n) {
            window[n] = window[180 + n];
        }
        for (int n = 0; n < 180; ++n) {
            window[76 + n] = x[pos + n];
        }
        int16_t buf[512];
        const int e = npSpectrum(window, buf);
        int16_t o[256];
        npModifyAndSynthesize(buf, e, unity.data(), o);
        // Overlap-add: the first 76 output samples get the tail saved from the previous frame,
        // which is why out lags x by 76 samples in the check below.
        for (int n = 0; n < 76; ++n) {
            o[n] = sat16(static_cast<int32_t>(o[n]) + overlap[n]);
        }
        out.insert(out.end(), o, o + 180);
        for (int n = 0; n < 76; ++n) {
            overlap[n] = o[180 + n];
        }
    }
    for (size_t n = 76; n < out.size(); ++n) {
        ASSERT_NEAR(out[n], x[n - 76], 4) << n;
    }
}

TEST(MelpeNoisePreprocessorTest, NoiseIsSuppressedAndSpeechKept) {
    const SpeechCorpus::Speech& speech = SpeechCorpus::heldOutSpeech(TestSupport::sourceRoot());
    ASSERT_TRUE(speech.error.empty()) << speech.error;
    const std::vector<int16_t>& s = speech.samples;
    double power = 0;
    for (int16_t v : s) {
        power += static_cast<double>(v) * v;
    }
    // White noise 10 dB below the speech's average power.
    const std::vector<int16_t> noise = TestSignals::whiteNoise(s.size(), std::sqrt(power / s.size() / 10.0), 7);
    std::vector<int16_t> mix(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        mix[i] = sat16(static_cast<int32_t>(s[i]) + noise[i]);
    }
    auto st = freshState();
    std::vector<int16_t> out(mix.size());
    for (size_t pos = 0; pos + 180 <= mix.size(); pos += 180) {
        noisePreprocess(*st, mix.data() + pos, out.data() + pos, 2400);
    }
    double noiseIn = 0, noiseOut = 0, speechIn = 0, speechOut = 0;
    int noiseFrames = 0, speechFrames = 0;
    // After the first 1.62 s (72 frames, the minimum search's window).
    for (size_t f = 72; (f + 1) * 180 + 76 <= mix.size(); ++f) {
        double es = 0, en = 0, ei = 0, eo = 0;
        for (int n = 0; n < 180; ++n) {
            const size_t i = f * 180 + n;
            es += static_cast<double>(s[i]) * s[i];
            en += static_cast<double>(noise[i]) * noise[i];
            ei += static_cast<double>(mix[i]) * mix[i];
            // The output is read 76 samples on, so each output frame is compared with the input
            // frame it was made from.
            eo += static_cast<double>(out[i + 76]) * out[i + 76];
        }
        // A frame counts as noise when its speech energy is 20 dB under the noise, and as speech
        // when it is 10 dB above; frames in between are ignored. Example: en = 1e6 gives noise for
        // es below 1e4 and speech for es above 1e7.
        if (es < en * 0.01) {
            noiseIn += ei;
            noiseOut += eo;
            ++noiseFrames;
        } else if (es > en * 10) {
            speechIn += ei;
            speechOut += eo;
            ++speechFrames;
        }
    }
    ASSERT_GT(noiseFrames, 50);
    ASSERT_GT(speechFrames, 100);
    // Energy ratios are summed over all frames of a class before the dB conversion, so loud frames
    // weigh more than quiet ones.
    EXPECT_GE(10 * std::log10(noiseIn / noiseOut), 6.0);
    EXPECT_LE(10 * std::log10(speechIn / speechOut), 3.0);
}

}  // namespace
