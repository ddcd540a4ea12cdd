/*
 * Speaks the training corpus, runs the coder's analysis over it at 2400, 1200 and 600 bit/s,
 * trains the codebooks from the collected samples and renders the generated unit's source text.
 * With a positive slice length only the first voice is spoken and truncated; otherwise every
 * training voice is spoken through a callback that feeds all three collectors. The corpus
 * description, digest and duration in seconds travel with the codebooks into the generated text.
 */
#include "tools/melpe-train/Trainer.h"

#include "codecs/melpe/SpeechCorpusForTests.h"
#include "tools/melpe-train/TrainingData.h"

namespace MelpeTrain {

using namespace melpe;

bool runTrainer(const TrainerOptions& options, std::string& unitText, std::string& error) {
    std::vector<FrameSample> frames;
    std::vector<SuperframeSample> superframes;
    std::vector<SuperframeSample600> superframes600;
    CorpusInfo corpus;
    corpus.description = "codecs/melpe/corpus/train.txt spoken by";
    const auto& voices = SpeechCorpus::trainingVoices();
    size_t samples = 0;
    if (options.sliceSeconds > 0) {
        // The third argument asks for one second more than the slice; the result is cut back to
        // the exact slice length below.
        SpeechCorpus::Speech s = SpeechCorpus::speakFile(SpeechCorpus::trainingTextPath(options.sourceDir), voices[0],
                                                         options.sliceSeconds + 1);
        if (!s.error.empty()) {
            error = s.error;
            return false;
        }
        // The min keeps a short result from being grown by the resize; e.g. 2.5 s gives 20000
        // samples at 8000 Hz, and a 15000-sample result stays 15000.
        const size_t n = std::min(s.samples.size(), static_cast<size_t>(options.sliceSeconds * 8000));
        s.samples.resize(n);
        // The digest covers only the kept samples, so equal slices give equal digests.
        corpus.digest = SpeechCorpus::fnv1a64(s.samples.data(), n);
        corpus.description += std::string(" ") + voices[0].variant + " (a slice)";
        collectFrames2400(s.samples, frames);
        collectSuperframes1200(s.samples, superframes);
        collectSuperframes600(s.samples, superframes600);
        samples = n;
    } else {
        for (const auto& v : voices) {
            corpus.description +=
                std::string(" ") + v.variant + "/" + std::to_string(v.pitch) + "/" + std::to_string(v.speed);
        }
        // A zero digest is taken as failure, leaving error as this call left it.
        corpus.digest = SpeechCorpus::forEachTrainingVoice(
            options.sourceDir,
            [&](size_t, const SpeechCorpus::Speech& s) {
                // Samples from every voice accumulate in the same vectors, while each collector
                // call starts a fresh encoder state.
                collectFrames2400(s.samples, frames);
                collectSuperframes1200(s.samples, superframes);
                collectSuperframes600(s.samples, superframes600);
                samples += s.samples.size();
            },
            &error);
        if (corpus.digest == 0) {
            return false;
        }
        corpus.description += " (variant/pitch/words per minute)";
    }
    // E.g. 16000 samples give 2.0 s.
    corpus.seconds = static_cast<double>(samples) / 8000.0;
    const TrainedCodebooks codebooks = trainCodebooks(frames, superframes, superframes600);
    unitText = generatedUnitSource(codebooks, corpus);
    return true;
}

}  // namespace MelpeTrain
