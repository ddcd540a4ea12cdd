/*
 * Quantises the pitch, gains, aperiodic flag and Fourier magnitudes of a three-frame superframe at
 * 1200 bit/s. It writes the indices into MelpeQuantIndices and replaces each frame's value with
 * its quantised one. The three unvoiced flags choose between scalar, vector and fill-in rules
 * throughout. Pitch and magnitudes carry values from one superframe to the next in the encoder's
 * quantizer1200 block, so each must be called once per superframe, in order.
 */
#include "codecs/melpe/MelpeQuantizer1200.h"

#include "codecs/melpe/MelpeBitPacking.h"
#include "codecs/melpe/MelpeEncoderState.h"
#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpeLsfSearch1200.h"
#include "codecs/melpe/MelpePrimitives.h"
#include "codecs/melpe/MelpeQuantizer2400.h"
#include "codecs/melpe/MelpeTables.h"

namespace melpe {

const Codebooks1200& codebooks1200() {
    // The local static is built once on first use. gainSize tells the search how many of the gain
    // rows to scan.
    static const Codebooks1200 codebooks{kPitchCodebook1200Two, kPitchCodebook1200Three, kGainCodebook1200, 1024};
    return codebooks;
}

void quantizePitch1200(MelpeEncoderState& st, MelpeFrameParams* frames, MelpeQuantIndices& q) {
    quantizePitch1200(st, frames, q, codebooks1200());
}

void quantizePitch1200(MelpeEncoderState& st, MelpeFrameParams* f, MelpeQuantIndices& q, const Codebooks1200& cb) {
    Quantizer1200State& s = st.quantizer1200;
    int16_t lp[3];
    int16_t voiced[3];
    int N = 0;
    for (int k = 0; k < 3; ++k) {
        // Pitches move to the log domain of the codebooks and the uniform grid. voiced[k] is 1 for
        // a voiced frame, and N counts the voiced frames, from 0 to 3.
        lp[k] = fxLog10(f[k].pitch, 7);
        voiced[k] = static_cast<int16_t>(f[k].unvoiced == 0 ? 1 : 0);
        N += voiced[k];
    }
    // 2. Frame-to-frame changes where both frames are voiced.
    int16_t enabled[3];
    int16_t change[3];
    // Frame 0's change is measured against the previous superframe's last log pitch. It counts
    // only when both that frame and frame 0 are voiced.
    enabled[0] = static_cast<int16_t>(voiced[0] != 0 && s.pitchPreviousUnvoiced == 0 ? 1 : 0);
    enabled[1] = static_cast<int16_t>(voiced[0] != 0 && voiced[1] != 0 ? 1 : 0);
    enabled[2] = static_cast<int16_t>(voiced[1] != 0 && voiced[2] != 0 ? 1 : 0);
    // lo16 wraps each difference to 16 bits.
    change[0] = lo16(static_cast<int32_t>(lp[0]) - s.previousLogPitch);
    change[1] = lo16(static_cast<int32_t>(lp[1]) - lp[0]);
    change[2] = lo16(static_cast<int32_t>(lp[2]) - lp[1]);
    // 3.
    s.previousLogPitch = lp[2];
    s.pitchPreviousUnvoiced = f[2].unvoiced;
    if (N == 0) {
        // 4. (50 samples, in Q7 like every other unvoiced pitch.)
        for (int k = 0; k < 3; ++k) {
            f[k].pitch = 6400;
        }
        // 6963 is the log value this code assigns to an unvoiced frame on every path.
        s.previousQuantizedLogPitch = 6963;
        return;
    }
    if (N == 1) {
        // 5. The scalar grid of 2400 bit/s.
        int16_t logPitch[3];
        for (int k = 0; k < 3; ++k) {
            if (voiced[k] != 0) {
                int16_t v = lp[k];
                // Only one frame is voiced here, so pitchIndex1200 ends up as that frame's grid
                // index. The decoded grid level becomes its log pitch.
                quantizeUniform(v, q.pitchIndex1200, 5329, 9028, 98, 25088, 1, 7);
                dequantizeUniform(q.pitchIndex1200, logPitch[k], 5329, 9028, 25088, 7);
            } else {
                logPitch[k] = 6963;
            }
        }
        s.previousQuantizedLogPitch = logPitch[2];
        for (int k = 0; k < 3; ++k) {
            // Every frame takes the power of its log value here. Unvoiced frames therefore get
            // fxPow10(6963) on this path, not the 6400 of the other paths.
            f[k].pitch = fxPow10(logPitch[k], 7);
        }
        return;
    }
    // 6-8. The vector quantiser's two passes.
    const int16_t(*codebook)[3] = N == 2 ? cb.pitchTwo : cb.pitchThree;
    const int size = N == 2 ? 512 : 2048;
    int32_t distances[16];
    int16_t indices[16];
    // The first pass keeps 16 candidate indices and distances. The second picks the winner from
    // them, using the enabled frame-to-frame changes and the previous quantised log pitch.
    searchPitchVqBest(lp, voiced, codebook, size, distances, indices);
    const int16_t winner =
        searchPitchVqStage(distances, indices, codebook, change, enabled, s.previousQuantizedLogPitch);
    q.pitchIndex1200 = winner;
    for (int k = 0; k < 3; ++k) {
        f[k].pitch = voiced[k] != 0 ? fxPow10(codebook[winner][k], 7) : static_cast<int16_t>(6400);
    }
    // The next superframe's reference is frame 2's codevector component only if frame 2 is voiced.
    s.previousQuantizedLogPitch = voiced[2] != 0 ? codebook[winner][2] : static_cast<int16_t>(6963);
}

void quantizeGain1200(MelpeFrameParams* frames, MelpeQuantIndices& q) {
    quantizeGain1200(frames, q, codebooks1200());
}

void quantizeGain1200(MelpeFrameParams* f, MelpeQuantIndices& q, const Codebooks1200& cb) {
    int16_t x[6];
    // The six gains are laid out frame by frame, two per frame, to match the codebook rows.
    for (int k = 0; k < 3; ++k) {
        x[2 * k] = f[k].gain[0];
        x[2 * k + 1] = f[k].gain[1];
    }
    int64_t best = INT32_MAX;
    int bestIndex = 0;
    for (int i = 0; i < cb.gainSize; ++i) {
        const int16_t* c = cb.gain[i];
        const int32_t e0 = lo16(static_cast<int32_t>(x[0]) - c[0]);
        // Each element's error is wrapped to 16 bits and its square divided by 4.
        int64_t d = (static_cast<int64_t>(e0) * e0) >> 2;
        // If the first element alone already reaches the best distance, the other five are
        // skipped.
        if (d >= best) {
            continue;
        }
        for (int k = 1; k < 6; ++k) {
            const int32_t e = lo16(static_cast<int32_t>(x[k]) - c[k]);
            d += (static_cast<int64_t>(e) * e) >> 2;
        }
        // The strict comparison keeps the lower index on ties. For example, rows of 5100 and 4900
        // against 5000 both cost 100²>>2 = 2500, and the first one stays.
        if (d < best) {
            best = d;
            bestIndex = i;
        }
    }
    q.gainIndex1200 = static_cast<int16_t>(bestIndex);
    for (int k = 0; k < 3; ++k) {
        f[k].gain[0] = cb.gain[bestIndex][2 * k];
        f[k].gain[1] = cb.gain[bestIndex][2 * k + 1];
    }
}

void decideAperiodic1200(MelpeFrameParams* f, MelpeQuantIndices& q) {
    const bool v0 = f[0].unvoiced == 0, v1 = f[1].unvoiced == 0, v2 = f[2].unvoiced == 0;
    // A jitter of exactly 8192 marks a frame as aperiodic.
    const bool a0 = f[0].jitter == 8192, a1 = f[1].jitter == 8192, a2 = f[2].jitter == 8192;
    if (v0 && v1 && v2) {
        // With all three voiced the bit is a majority vote, and every frame's jitter is set to
        // match it.
        q.aperiodic = static_cast<int16_t>((a0 + a1 + a2) >= 2 ? 1 : 0);
        for (int k = 0; k < 3; ++k) {
            f[k].jitter = static_cast<int16_t>(q.aperiodic != 0 ? 8192 : 0);
        }
        return;
    }
    // Any pattern with frame 1 voiced takes frame 1's flag. Otherwise the single voiced end frame
    // supplies it, and VUV or UUU give 0.
    if (v1 && (v0 || v2)) {  // VVU, UVV
        q.aperiodic = a1;
    } else if (v1) {  // UVU
        q.aperiodic = a1;
    } else if (v0 && !v2) {  // VUU
        q.aperiodic = a0;
    } else if (v2 && !v0) {  // UUV
        q.aperiodic = a2;
    } else {  // VUV, UUU
        q.aperiodic = 0;
    }
    for (int k = 0; k < 3; ++k) {
        // Outside the all-voiced case, jitter is reset from voicing alone: 8192 for unvoiced
        // frames, 0 for voiced ones.
        f[k].jitter = static_cast<int16_t>(f[k].unvoiced != 0 ? 8192 : 0);
    }
}

void quantizeFourierMagnitudes1200(MelpeEncoderState& st, MelpeFrameParams* f, MelpeQuantIndices& q) {
    Quantizer1200State& s = st.quantizer1200;
    int N = 0;
    int last = -1;
    for (int k = 0; k < 3; ++k) {
        // Voiced magnitudes are weighted in place, unvoiced ones set to 8192. last ends as the
        // index of the last voiced frame.
        if (f[k].unvoiced == 0) {
            weightMagnitudes(f[k].fourierMagnitudes, kFourierWeightsEncoder, f[k].fourierMagnitudes);
            ++N;
            last = k;
        } else {
            fillVector(f[k].fourierMagnitudes, 8192, 10);
        }
    }
    if (N > 0) {
        int16_t Q[10];
        // Only the last voiced frame's magnitudes are coded. Q is their quantised vector and the
        // other voiced frames are derived from it.
        quantizeFourierMagnitudes2400(f[last].fourierMagnitudes, Q, q.fourierIndex);
        const int16_t* P = s.previousMagnitudes;
        const bool v0 = f[0].unvoiced == 0, v1 = f[1].unvoiced == 0, v2 = f[2].unvoiced == 0;
        // With one voiced frame, an unvoiced previous superframe or frame 0 unvoiced, every voiced
        // frame simply takes Q.
        if (N == 1 || s.fourierPreviousUnvoiced != 0 || !v0) {
            for (int k = 0; k < 3; ++k) {
                if (f[k].unvoiced == 0) {
                    vecCopy16(f[k].fourierMagnitudes, Q, 10);
                }
            }
        } else if (v0 && v1 && v2) {
            for (int i = 0; i < 10; ++i) {
                // 21845 is two thirds in Q15, so frame 0 is about 2/3 P + 1/3 Q and frame 1 about
                // 1/3 P + 2/3 Q. For example, P = 6000 and Q = 9000 give 3999+3000 = 6999 and
                // 2000+5999 = 7999.
                f[0].fourierMagnitudes[i] = lo16(((21845 * static_cast<int32_t>(P[i])) >> 15) + Q[i] / 3);
                f[1].fourierMagnitudes[i] = lo16(P[i] / 3 + ((21845 * static_cast<int32_t>(Q[i])) >> 15));
                f[2].fourierMagnitudes[i] = Q[i];
            }
        } else if (v0 && v1) {  // VVU
            for (int i = 0; i < 10; ++i) {
                f[0].fourierMagnitudes[i] = static_cast<int16_t>((P[i] >> 1) + (Q[i] >> 1));
                f[1].fourierMagnitudes[i] = Q[i];
            }
        } else {  // VUV
            // The remaining case has frame 0 voiced, at least two voiced and frame 1 unvoiced,
            // which is VUV. Frame 0 takes P and frame 2 takes Q.
            vecCopy16(f[0].fourierMagnitudes, P, 10);
            vecCopy16(f[2].fourierMagnitudes, Q, 10);
        }
    }
    // The next superframe's P is frame 2's final magnitudes, or all 8192 if frame 2 is unvoiced.
    s.fourierPreviousUnvoiced = f[2].unvoiced;
    if (f[2].unvoiced != 0) {
        fillVector(s.previousMagnitudes, 8192, 10);
    } else {
        vecCopy16(s.previousMagnitudes, f[2].fourierMagnitudes, 10);
    }
}

}  // namespace melpe
