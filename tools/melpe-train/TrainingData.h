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

// One 1200 bit/s superframe after the analysis and the superframe smoothing.
struct SuperframeSample {
    int16_t lsf[3][10];
    int16_t unvoiced[3];
    int16_t pitch[3];  // Q7
    int16_t gain[3][2];
};

// Runs the 1200 bit/s analysis and smoothing over the speech call by call.
void collectSuperframes1200(const std::vector<int16_t>& speech, std::vector<SuperframeSample>& out);

// One 600 bit/s superframe after the analysis, the smoothing, the voicing
// quantiser and the mode selection.
struct SuperframeSample600 {
    int16_t lsf[4][10];
    int16_t lpc[4][10];
    int16_t gain[4][2];
    int16_t pairClass[2];
    int16_t allocation[2];
    int16_t gainSet;
};

// Runs the 600 bit/s analysis, smoothing, voicing quantiser and mode selection
// over the speech call by call.
void collectSuperframes600(const std::vector<int16_t>& speech, std::vector<SuperframeSample600>& out);

}  // namespace MelpeTrain
