#pragma once

#include <cstdint>

// The shared half of the CVSD codec: a leaky integrator that tracks the
// signal and a step size that grows over runs of equal bits and shrinks at
// every change. Encoder and decoder run the same state on the same bits, so
// the decoder's estimate follows the encoder's. Single precision throughout.
struct CVSDState {
    static constexpr float kMinStep = 50.0f;
    static constexpr float kMaxStep = 16000.0f;
    static constexpr float kLeak = 0.98f;
    static constexpr float kStepGrowth = 1.06f;
    static constexpr float kStepDecay = 0.98f;
    static constexpr int32_t kRunForGrowth = 3;
    static constexpr float kInitialStep = 2000.0f;

    float estimate = 0.0f;
    float step = kInitialStep;
    int32_t runLength = 0;  // equal bits in a row, the current one included
    int32_t lastBit = 0;

    // One bit: the integrator moves by the current step, then the step adapts,
    // so a new step applies from the next bit on.
    void apply(int32_t bit) {
        estimate = estimate * kLeak + (bit != 0 ? step : -step);
        if (bit == lastBit) {
            runLength++;
            if (runLength >= kRunForGrowth) {
                const float grown = step * kStepGrowth;
                step = (grown < kMaxStep) ? grown : kMaxStep;
            }
        } else {
            runLength = 1;
            lastBit = bit;
            const float shrunk = step * kStepDecay;
            step = (shrunk > kMinStep) ? shrunk : kMinStep;
        }
    }
};
