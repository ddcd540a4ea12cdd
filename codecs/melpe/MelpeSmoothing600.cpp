#include "codecs/melpe/MelpeSmoothing600.h"

#include "codecs/melpe/MelpeAnalysis.h"
#include "codecs/melpe/MelpePitchTrack.h"
#include "codecs/melpe/MelpeSmoothingRules.h"
#include "codecs/melpe/MelpeTables.h"

namespace melpe {

using namespace smoothing;

void smoothSuperframe600(MelpeEncoderState& st, MelpeFrameParams* f) {
    SmoothingState& sm = st.smoothing600;
    HalfFrameRecord* records = st.records600;
    Track<10> t{st.candidates600, st.records600};

    // 1. Noise level from pairs of silent half frames.
    for (int a = 1; a <= 7; a += 2) {
        if (records[a].cls == kClassSilence && records[a + 1].cls == kClassSilence) {
            st.levels600.noise = mixLogEnergy(st.levels600.noise, 29491, records[a + 1].energy);
        }
    }

    int16_t& p1 = f[0].pitch;
    int16_t& p2 = f[1].pitch;
    int16_t& p3 = f[2].pitch;
    int16_t& p4 = f[3].pitch;
    const bool u1 = f[0].unvoiced != 0;
    const bool u2 = f[1].unvoiced != 0;
    const bool u3 = f[2].unvoiced != 0;
    const bool u4 = f[3].unvoiced != 0;

    // 2. Frames 1 to 4 in order; N counts the voiced run, P follows each frame.
    // Frame 1: the form of the 1200 bit/s frame 1, on set 2.
    if (u1) {
        sm.voicedRun = 0;
    } else {
        sm.voicedRun = static_cast<int16_t>(sm.voicedRun + 1);
        if (!u2) {
            decideStep3(t, 2, p1, p2, p3, u3, sm.voicedRun <= 1, sm.pitchMemory, sm.lastUnvoiced != 0);
        }
    }
    sm.pitchMemory = fractionCleared(p1);
    // Frame 2: the same form on set 4, after frame 1 rather than the previous
    // superframe.
    if (u2) {
        sm.voicedRun = 0;
    } else {
        sm.voicedRun = static_cast<int16_t>(sm.voicedRun + 1);
        if (!u3) {
            decideStep3(t, 4, p2, p3, p4, u4, u1, sm.pitchMemory, u1);
        }
    }
    sm.pitchMemory = fractionCleared(p2);
    // Frame 3: the form of the 1200 bit/s frame 2, on sets 6 and 7.
    if (u3) {
        sm.voicedRun = 0;
    } else {
        sm.voicedRun = static_cast<int16_t>(sm.voicedRun + 1);
        decideStep4(t, 6, p2, p3, p4, u2, sm.pitchMemory);
    }
    sm.pitchMemory = fractionCleared(p3);
    // Frame 4: the form of the 1200 bit/s frame 3, on sets 8 and 9.
    if (u4) {
        sm.voicedRun = 0;
    } else {
        sm.voicedRun = static_cast<int16_t>(sm.voicedRun + 1);
        decideStep5(t, 8, p4, u3, sm.voicedRun, sm.pitchMemory);
    }

    // 3. Speech level.
    for (int k = 2; k <= 8; k += 2) {
        const int16_t E = records[k].energy;
        if (sm.voicedRun > 2) {
            st.levels600.speech = mixLogEnergy(st.levels600.speech, 29491, E);
        }
        st.levels600.speech = st.levels600.speech > E ? st.levels600.speech : E;
    }

    // 4. Hand the last three half frames on.
    shiftHalfFrameRecords(st, kRate600);
    sm.lastUnvoiced = static_cast<int16_t>(u4 ? 1 : 0);
    sm.pitchMemory = fractionCleared(p4);
}

}  // namespace melpe
