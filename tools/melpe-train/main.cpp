// melpe-train: writes codecs/melpe/MelpeGeneratedTables.cpp.
//
//   melpe-train --source-dir <project root> [--output <file>]
//
// The output defaults to the unit's place under the project root.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "tools/melpe-train/GeneratedUnit.h"

int main(int argc, char** argv) {
    std::string sourceDir = ".";
    std::string output;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--source-dir") == 0 && i + 1 < argc) {
            sourceDir = argv[++i];
        } else if (std::strcmp(argv[i], "--output") == 0 && i + 1 < argc) {
            output = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s --source-dir <project root> [--output <file>]\n", argv[0]);
            return 2;
        }
    }
    if (output.empty()) {
        output = sourceDir + "/" + MelpeTrain::kGeneratedUnitPath;
    }
    const std::string text = MelpeTrain::generatedUnitSource();
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "melpe-train: cannot write %s\n", output.c_str());
        return 1;
    }
    std::printf("melpe-train: wrote %s\n", output.c_str());
    return 0;
}
