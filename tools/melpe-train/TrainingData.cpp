#include "tools/melpe-train/TrainingData.h"

#include <memory>

#include "codecs/melpe/MelpeAnalysis.h"
#include "codecs/melpe/MelpeEncoderState.h"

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

}  // namespace MelpeTrain
