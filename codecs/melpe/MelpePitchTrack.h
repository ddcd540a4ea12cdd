#pragma once

#include <cstdint>

#include "codecs/melpe/MelpeEncoderState.h"

// Decisions of the 1200 and 600 bit/s superframe smoothing on the half-frame
// pitch candidates: a dynamic-programming track over consecutive half frames,
// the candidate that matches a pitch, relative differences and multiple
// tests, and a power-domain mix of two log energies.
namespace melpe {

// Pitch (Q7) of the chosen candidate of sets[0] over the track sets[0..last];
// index receives its place in sets[0]. Path costs are written into the sets.
int16_t trackPitch1200(CandidateSet8* sets, int last, int16_t* index = nullptr);
int16_t trackPitch600(CandidateSet10* sets, int last, int16_t* index = nullptr);

// The candidate of a set matching a pitch (Q7): the strongest within 20 %, or
// else the nearest.
int16_t matchCandidate8(int16_t pitch, const CandidateSet8& set);
int16_t matchCandidate10(int16_t pitch, const CandidateSet10& set);

// |a - b| / max(a, b), Q15.
int16_t relativeDifference(int16_t a, int16_t b);
int16_t relativeDifferenceWide(int16_t a, int32_t b);

// Relative distance of the larger pitch from the nearest multiple of the
// smaller, Q15.
int16_t distanceToMultiple(int16_t a, int16_t b);

// 1/2 log10(w 10^(2A) + (1 - w) 10^(2B)), the log energies A, B in Q12.
int16_t mixLogEnergy(int16_t a, int16_t w, int16_t b);

}  // namespace melpe
