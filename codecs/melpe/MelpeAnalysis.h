#pragma once

#include <cstdint>

#include "codecs/melpe/MelpeEncoderState.h"

// Input filtering and per-frame analysis of the encoder. For every 180-sample
// frame of a call the new samples are high-pass filtered into the 1080-sample
// analysis history, and the frame is measured on a base s inside it: pitch,
// five band voicing strengths, LSFs, jitter, two gains and, at 1200 and 600
// bit/s, the unvoiced flag and the two half frames' pitch candidates and
// classes. Positions are relative to s: pitch and band-voicing window
// s+90..s+410 (centre s+250), LPC window s+150..s+349, gains centred at s+160
// and s+250, half frames s+360.. and s+450.. (classified at s+295 and s+385).
namespace melpe {

// Copies 180 samples to dest and runs the three input high-pass sections over
// them in place.
void filterInputFrame(const int16_t* in, int16_t* dest, SectionLongMemory* memories);

// Analyses the frame at base s (inside st.history) into params and its LPC
// coefficients; frameIndex is the frame's place in the call (half-frame
// records 2i+3 and 2i+4 at 1200 and 600 bit/s).
void analyzeFrame(MelpeEncoderState& st, const int16_t* s, MelpeFrameParams& params, int16_t frameIndex, int16_t rate,
                  int16_t* lpc);

// Band-pass voicing strengths (Q14) of the five bands around centre (s+250)
// and the fractional pitch (Q7) found on band 1.
void analyzeBandVoicing(MelpeEncoderState& st, const int16_t* centre, int16_t* strengths, int16_t& fractionalPitch);

// 10 log10 of the mean square (dB, Q8, not below 0) over a window around centre
// whose length is the first multiple of the pitch (Q7) of at least minimum
// samples, halved when above maximum.
int16_t computeFrameGain(const int16_t* centre, int16_t pitch, int16_t minimum, int16_t maximum);

// The last three half-frame records (with their candidate sets) of a 1200 or
// 600 bit/s superframe become records 0-2 of the next one.
void shiftHalfFrameRecords(MelpeEncoderState& st, int16_t rate);

// Whether a band-1 strength counts as voiced for the gain windows and the 1200
// and 600 bit/s unvoiced flag (above 9830).
bool isVoicedBand1(int16_t strength);

// The frame's two gains (step 9 of the analysis) at base s.
void computeFrameGains(const int16_t* s, int16_t band1, int16_t fractionalPitch, int16_t rate, int16_t* gains);

}  // namespace melpe
