#pragma once

// Test helpers for audio that crossed a bridge: a sine tone in blocks that
// join without a step, and what a listener would measure of it (RMS level
// and the strongest frequency).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace TestSupport {

// count samples of a sine of hz and amplitude at rate, from sample index first.
inline std::vector<int16_t> sineTone(double hz, double amplitude, int rate, size_t first, size_t count) {
    std::vector<int16_t> out(count);
    for (size_t i = 0; i < count; i++) {
        out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * hz * (first + i) / rate)));
    }
    return out;
}

inline double rmsDbfs(const int16_t* samples, size_t count) {
    double energy = 0.0;
    for (size_t i = 0; i < count; i++) {
        energy += static_cast<double>(samples[i]) * samples[i];
    }
    return 20.0 * std::log10(std::sqrt(energy / static_cast<double>(count > 0 ? count : 1)) / 32768.0 + 1e-9);
}

// Power of one frequency (Goertzel) over the samples.
inline double tonePower(const int16_t* samples, size_t count, double hz, int rate) {
    const double coefficient = 2.0 * std::cos(2.0 * M_PI * hz / rate);
    double s1 = 0.0;
    double s2 = 0.0;
    for (size_t i = 0; i < count; i++) {
        const double s0 = samples[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// The strongest frequency in 5 Hz steps from 50 Hz to just below half the rate.
inline double strongestFrequency(const int16_t* samples, size_t count, int rate) {
    double best = -1.0;
    double at = 0.0;
    for (int hz = 50; hz < rate / 2; hz += 5) {
        const double p = tonePower(samples, count, hz, rate);
        if (p > best) {
            best = p;
            at = hz;
        }
    }
    return at;
}

}  // namespace TestSupport
