#pragma once

// Test signals of the vocoder's tests: "the vowel" (a pulse train of period 100
// samples through a fixed two-formant filter), a sine, seeded white noise and a
// runner that feeds frames through the encoder's input filter and analysis.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "codecs/melpe/MelpeAnalysis.h"
#include "codecs/melpe/MelpeEncoderState.h"
#include "codecs/melpe/MelpeTypes.h"

namespace melpe {
namespace TestSignals {

// A pulse train of the given period through two resonators (700 and 1200 Hz,
// radius 0.95 and 0.93), scaled to a peak near 12000.
inline std::vector<int16_t> vowel(size_t samples, int period = 100) {
    std::vector<double> y(samples, 0.0);
    const double r1 = 0.95, f1 = 700.0, r2 = 0.93, f2 = 1200.0;
    const double a1 = 2 * r1 * std::cos(2 * M_PI * f1 / 8000), b1 = -r1 * r1;
    const double a2 = 2 * r2 * std::cos(2 * M_PI * f2 / 8000), b2 = -r2 * r2;
    double u1 = 0, u2 = 0, v1 = 0, v2 = 0;
    double peak = 0;
    for (size_t n = 0; n < samples; ++n) {
        const double x = (n % period == 0) ? 1.0 : 0.0;
        const double u = x + a1 * u1 + b1 * u2;
        u2 = u1;
        u1 = u;
        const double v = u + a2 * v1 + b2 * v2;
        v2 = v1;
        v1 = v;
        y[n] = v;
        peak = std::max(peak, std::fabs(v));
    }
    std::vector<int16_t> out(samples);
    for (size_t n = 0; n < samples; ++n) {
        out[n] = static_cast<int16_t>(std::lround(y[n] / peak * 12000.0));
    }
    return out;
}

inline std::vector<int16_t> sine(size_t samples, double hz, double amplitude) {
    std::vector<int16_t> out(samples);
    for (size_t n = 0; n < samples; ++n) {
        out[n] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * n / 8000.0)));
    }
    return out;
}

inline std::vector<int16_t> whiteNoise(size_t samples, double rms, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(0.0, rms);
    std::vector<int16_t> out(samples);
    for (auto& v : out) {
        const double x = dist(rng);
        v = static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, x))));
    }
    return out;
}

// Feeds whole calls through the input filter and the frame analysis, shifting
// the history as the encoder does.
class AnalysisRunner {
public:
    explicit AnalysisRunner(int16_t rate) : _rate(rate) { initAnalysisState(_st); }

    MelpeEncoderState& state() { return _st; }

    // Analyses one call (180, 540 or 720 samples); returns its frames.
    std::vector<MelpeFrameParams> call(const int16_t* speech) {
        const int frames = framesPerCall(_rate);
        std::vector<MelpeFrameParams> out(frames);
        for (int i = 0; i < frames; ++i) {
            int16_t* dest = _rate == kRate2400 ? _st.history + 231 : _st.history + 360 + 180 * i;
            filterInputFrame(speech + 180 * i, dest, _st.highPass);
            const int16_t* s = _rate == kRate2400 ? _st.history : _st.history + 180 * i;
            analyzeFrame(_st, s, out[i], static_cast<int16_t>(i), _rate, _st.lpc[i]);
        }
        // The superframe smoothing hands the last three half frames on.
        shiftHalfFrameRecords(_st, _rate);
        const int block = samplesPerCall(_rate);
        for (int k = 0; k < 360; ++k) {
            _st.history[k] = _st.history[block + k];
        }
        return out;
    }

    // Analyses a whole signal call by call (a partial last call is dropped).
    std::vector<MelpeFrameParams> run(const std::vector<int16_t>& x) {
        std::vector<MelpeFrameParams> all;
        const size_t block = static_cast<size_t>(samplesPerCall(_rate));
        for (size_t pos = 0; pos + block <= x.size(); pos += block) {
            for (const auto& f : call(x.data() + pos)) {
                all.push_back(f);
            }
        }
        return all;
    }

private:
    int16_t _rate;
    MelpeEncoderState _st;
};

}  // namespace TestSignals
}  // namespace melpe
