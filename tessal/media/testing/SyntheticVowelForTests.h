#pragma once

// Test helper: vowel-like sounds for the voice detector, the denoiser and the
// codec round trips.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace TestSupport {

// A pulse train (1.0 at each glottal pulse, rate samples a second) through two
// formant resonators at 700 and 1200 Hz, scaled to a peak of peakLevel.
inline std::vector<int16_t> shapeVowel(const std::vector<double>& excitation, int rate, double peakLevel) {
    auto resonate = [rate](const std::vector<double>& in, double frequency, double bandwidth) {
        const double r = std::exp(-M_PI * bandwidth / rate);
        const double a1 = 2.0 * r * std::cos(2.0 * M_PI * frequency / rate);
        const double a2 = -r * r;
        std::vector<double> out(in.size(), 0.0);
        for (size_t i = 0; i < in.size(); i++) {
            out[i] = in[i] + a1 * (i >= 1 ? out[i - 1] : 0.0) + a2 * (i >= 2 ? out[i - 2] : 0.0);
        }
        return out;
    };
    const auto shaped = resonate(resonate(excitation, 700.0, 130.0), 1200.0, 170.0);
    double peak = 0.0;
    for (double v : shaped) {
        peak = std::max(peak, std::abs(v));
    }
    std::vector<int16_t> samples(excitation.size());
    for (size_t i = 0; i < samples.size(); i++) {
        samples[i] = static_cast<int16_t>(shaped[i] / peak * peakLevel);
    }
    return samples;
}

// A vowel-like sound: a glottal pulse train (pitch gliding between 120 and
// 200 Hz) through the formant resonators, scaled to a peak of about 6000.
inline std::vector<int16_t> syntheticVowel(int rate, double seconds) {
    const size_t n = static_cast<size_t>(rate * seconds);
    std::vector<double> excitation(n, 0.0);
    double phase = 0.0;
    for (size_t i = 0; i < n; i++) {
        const double t = static_cast<double>(i) / rate;
        const double pitch = 160.0 + 40.0 * std::sin(2.0 * M_PI * 1.5 * t);
        phase += pitch / rate;
        if (phase >= 1.0) {
            phase -= 1.0;
            excitation[i] = 1.0;
        }
    }
    return shapeVowel(excitation, rate, 6000.0);
}

}  // namespace TestSupport
