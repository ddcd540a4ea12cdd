// melpe-train: trains the vocoder's codebooks and writes
// codecs/melpe/MelpeGeneratedTables.cpp.
//
//   melpe-train --source-dir <project root> [--output <file>] [--slice-seconds <s>]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tools/melpe-train/Trainer.h"

int main(int argc, char** argv) {
    MelpeTrain::TrainerOptions options;
    std::string output;
    // Each option takes its value from the next argument; an option without one, or any unknown
    // argument, prints the usage and exits with 2.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--source-dir") == 0 && i + 1 < argc) {
            options.sourceDir = argv[++i];
        } else if (std::strcmp(argv[i], "--output") == 0 && i + 1 < argc) {
            output = argv[++i];
        } else if (std::strcmp(argv[i], "--slice-seconds") == 0 && i + 1 < argc) {
            // atof yields 0 for text that is not a number, which leaves the full-corpus run.
            options.sliceSeconds = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s --source-dir <project root> [--output <file>] [--slice-seconds <s>]\n",
                         argv[0]);
            return 2;
        }
    }
    if (output.empty()) {
        // Without --output the unit is written under the source directory.
        output = options.sourceDir + "/" + MelpeTrain::kGeneratedUnitPath;
    }
    std::string text;
    std::string error;
    if (!MelpeTrain::runTrainer(options, text, error)) {
        std::fprintf(stderr, "melpe-train: %s\n", error.c_str());
        return 1;
    }
    // The file is opened only after training succeeded, so a failed run leaves an existing file
    // untouched; binary mode writes the text byte for byte.
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // Checked after close so that a failed final flush is reported too.
    if (!out) {
        std::fprintf(stderr, "melpe-train: cannot write %s\n", output.c_str());
        return 1;
    }
    std::printf("melpe-train: wrote %s\n", output.c_str());
    return 0;
}
