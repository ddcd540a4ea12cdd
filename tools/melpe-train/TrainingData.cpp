#include "tools/melpe-train/TrainingData.h"

#include <memory>

#include "codecs/melpe/Melpe.h"
#include "codecs/melpe/MelpeAnalysis.h"
#include "codecs/melpe/MelpeEncoderState.h"
#include "codecs/melpe/MelpeSmoothing1200.h"

namespace MelpeTrain {

using namespace melpe;

void collectFrames2400(const std::vector<int16_t>& speech, std::vector<FrameSample>& out) {
    auto st = std::make_unique<MelpeEncoderState>();
    initAnalysisState(*st);
    for (size_t pos = 0; pos + kFrameSamples <= speech.size(); pos += kFrameSamples) {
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
        for (int n = 0; n < 210; ++n) {
            f.window[n] = st->history[140 + n];
        }
        out.push_back(f);
        for (int k = 0; k < 360; ++k) {
            st->history[k] = st->history[kFrameSamples + k];
        }
    }
}

void collectSuperframes1200(const std::vector<int16_t>& speech, std::vector<SuperframeSample>& out) {
    auto st = std::make_unique<MelpeEncoderState>();
    melpeInitEncoder(st.get());
    for (size_t pos = 0; pos + 3 * kFrameSamples <= speech.size(); pos += 3 * kFrameSamples) {
        MelpeFrameParams* f = st->frames;
        for (int i = 0; i < 3; ++i) {
            filterInputFrame(speech.data() + pos + kFrameSamples * i, st->history + 360 + kFrameSamples * i,
                             st->highPass);
            analyzeFrame(*st, st->history + kFrameSamples * i, f[i], static_cast<int16_t>(i), kRate1200, st->lpc[i]);
        }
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
        for (int k = 0; k < 360; ++k) {
            st->history[k] = st->history[3 * kFrameSamples + k];
        }
    }
}

}  // namespace MelpeTrain
