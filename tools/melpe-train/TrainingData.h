#pragma once

#include <cstdint>
#include <vector>

// What the codebook trainer needs of each 2400 bit/s frame of the training
// speech, from the coder's own analysis with the noise pre-processor bypassed.
namespace MelpeTrain {

struct FrameSample {
    int16_t lsf[10];      // unquantised LSFs, Q15
    int16_t lpc[10];      // their LPC coefficients, Q12
    int16_t pitch;        // analysed pitch, Q7
    int16_t bands[5];     // analysed band voicing strengths, Q14
    int16_t window[210];  // analysis history s+140 .. s+349 (the LPC window and its filter history)
};

// Runs the 2400 bit/s input filter and frame analysis over the speech (8000 Hz)
// call by call and appends one sample per frame.
void collectFrames2400(const std::vector<int16_t>& speech, std::vector<FrameSample>& out);

}  // namespace MelpeTrain
