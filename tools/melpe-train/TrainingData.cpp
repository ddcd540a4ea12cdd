/*
 * Feeds speech through the coder's own input filter and frame analysis and records what the
 * codebook trainer needs: one sample per frame at 2400 bit/s, and per superframe of three frames
 * at 1200 bit/s or four at 600 bit/s. Each collector owns a fresh heap-allocated encoder state, so
 * runs never share history. Every step writes filtered input into the state's history, analyses
 * it, copies the results out, then shifts 360 history samples to the front for the next step.
 * Trailing speech too short for a whole frame or superframe is dropped.
 */
#include "tools/melpe-train/TrainingData.h"

#include <memory>

#include "codecs/melpe/Melpe.h"
#include "codecs/melpe/MelpeAnalysis.h"
#include "codecs/melpe/MelpeEncoderState.h"
#include "codecs/melpe/MelpeQuantizer600.h"
#include "codecs/melpe/MelpeSmoothing1200.h"
#include "codecs/melpe/MelpeSmoothing600.h"
#include "codecs/melpe/MelpeSuperframe600.h"

namespace MelpeTrain {

using namespace melpe;

void collectFrames2400(const std::vector<int16_t>& speech, std::vector<FrameSample>& out) {
    auto st = std::make_unique<MelpeEncoderState>();
    // Only the analysis state is initialised here, unlike the superframe collectors which
    // initialise the whole encoder.
    initAnalysisState(*st);
    // Writing pos + kFrameSamples <= size keeps the test from underflowing on short input; speech
    // of 2.5 frames yields two samples.
    for (size_t pos = 0; pos + kFrameSamples <= speech.size(); pos += kFrameSamples) {
        // The filtered frame lands at offset 231 of the history, and analysis reads from the
        // history's start with frame index 0.
        filterInputFrame(speech.data() + pos, st->history + 231, st->highPass);
        MelpeFrameParams p;
        int16_t lpc[10];
        analyzeFrame(*st, st->history, p, 0, kRate2400, lpc);
        FrameSample f;
        for (int i = 0; i < 10; ++i) {
            f.lsf[i] = p.lsf[i];
            f.lpc[i] = lpc[i];
        }
        f.pitch = p.pitch;
        for (int b = 0; b < 5; ++b) {
            f.bands[b] = p.bandVoicing[b];
        }
        // Copies history 140 through 349, the LPC window with its filter history, as it stands
        // after analysis.
        for (int n = 0; n < 210; ++n) {
            f.window[n] = st->history[140 + n];
        }
        out.push_back(f);
        // Moves the 360 samples that follow this frame to the front, so the next frame's analysis
        // sees continuous history.
        for (int k = 0; k < 360; ++k) {
            st->history[k] = st->history[kFrameSamples + k];
        }
    }
}

void collectSuperframes1200(const std::vector<int16_t>& speech, std::vector<SuperframeSample>& out) {
    auto st = std::make_unique<MelpeEncoderState>();
    melpeInitEncoder(st.get());
    // The three frames of one superframe are filtered side by side after the 360 kept samples and
    // analysed with their index 0 to 2 at the 1200 bit/s rate.
    for (size_t pos = 0; pos + 3 * kFrameSamples <= speech.size(); pos += 3 * kFrameSamples) {
        MelpeFrameParams* f = st->frames;
        for (int i = 0; i < 3; ++i) {
            filterInputFrame(speech.data() + pos + kFrameSamples * i, st->history + 360 + kFrameSamples * i,
                             st->highPass);
            analyzeFrame(*st, st->history + kFrameSamples * i, f[i], static_cast<int16_t>(i), kRate1200, st->lpc[i]);
        }
        // Smoothing runs across all three frames before anything is copied, so the samples hold
        // smoothed values.
        smoothSuperframe1200(*st, f);
        SuperframeSample s;
        for (int k = 0; k < 3; ++k) {
            for (int i = 0; i < 10; ++i) {
                s.lsf[k][i] = f[k].lsf[i];
            }
            s.unvoiced[k] = f[k].unvoiced;
            s.pitch[k] = f[k].pitch;
            s.gain[k][0] = f[k].gain[0];
            s.gain[k][1] = f[k].gain[1];
        }
        out.push_back(s);
        // Shifts by the whole superframe, three frames, keeping 360 samples of history.
        for (int k = 0; k < 360; ++k) {
            st->history[k] = st->history[3 * kFrameSamples + k];
        }
    }
}

void collectSuperframes600(const std::vector<int16_t>& speech, std::vector<SuperframeSample600>& out) {
    auto st = std::make_unique<MelpeEncoderState>();
    melpeInitEncoder(st.get());
    // Four frames per superframe; e.g. speech of nine frames yields two superframes and drops one
    // frame.
    for (size_t pos = 0; pos + 4 * kFrameSamples <= speech.size(); pos += 4 * kFrameSamples) {
        MelpeFrameParams* f = st->frames;
        for (int i = 0; i < 4; ++i) {
            filterInputFrame(speech.data() + pos + kFrameSamples * i, st->history + 360 + kFrameSamples * i,
                             st->highPass);
            analyzeFrame(*st, st->history + kFrameSamples * i, f[i], static_cast<int16_t>(i), kRate600, st->lpc[i]);
        }
        smoothSuperframe600(*st, f);
        // Zero-initialised so any field the voicing quantiser or mode selection leaves unset reads
        // as 0.
        MelpeQuantIndices q{};
        // The voicing quantiser fills q first; the mode selection then works from the frames and
        // those indices.
        quantizeVoicing600(*st, f, q);
        selectVoicingModes600(f, q);
        SuperframeSample600 s;
        for (int k = 0; k < 4; ++k) {
            for (int i = 0; i < 10; ++i) {
                s.lsf[k][i] = f[k].lsf[i];
                // LPC coefficients come from the state's per-frame buffer that the analysis
                // filled, not from the frame parameters.
                s.lpc[k][i] = st->lpc[k][i];
            }
            s.gain[k][0] = f[k].gain[0];
            s.gain[k][1] = f[k].gain[1];
        }
        s.pairClass[0] = q.pairClass[0];
        s.pairClass[1] = q.pairClass[1];
        s.allocation[0] = q.allocation[0];
        s.allocation[1] = q.allocation[1];
        s.gainSet = q.gainSet600;
        out.push_back(s);
        for (int k = 0; k < 360; ++k) {
            st->history[k] = st->history[4 * kFrameSamples + k];
        }
    }
}

}  // namespace MelpeTrain
