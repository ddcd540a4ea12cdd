#pragma once

#include <string>

#include "tools/melpe-train/GeneratedUnit.h"

// The whole trainer run: speaks the training corpus, analyses it, trains the
// codebooks and writes the generated unit's text.
namespace MelpeTrain {

struct TrainerOptions {
    std::string sourceDir = ".";
    // When positive, only this many seconds from the start of the first voice's
    // speech are used (a quick, still deterministic run for tests).
    double sliceSeconds = 0;
};

// Returns false with error set when the corpus cannot be spoken.
bool runTrainer(const TrainerOptions& options, std::string& unitText, std::string& error);

}  // namespace MelpeTrain
