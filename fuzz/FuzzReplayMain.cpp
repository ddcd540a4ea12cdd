// The corpus replay: runs every input of the given files and folders through
// one harness of this program, as `make test` does for each harness with its
// corpus (the seeds and every finding kept), so a finding stays a regression
// test in the GCC sanitizer build.
//
//   tessal_fuzz_replay <Name> <file or folder>...
//
// Fails when the harness is unknown, when no input is found, or (by the
// sanitizers' or the harness's abort) on the first input that fails; the name
// of the input is printed before it runs.

#include "fuzz/FuzzTarget.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace {

std::vector<std::filesystem::path> replayInputs(int argc, char** argv) {
    std::vector<std::filesystem::path> inputs;
    for (int i = 2; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            std::vector<std::filesystem::path> entries;
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                if (entry.is_regular_file()) {
                    entries.push_back(entry.path());
                }
            }
            std::sort(entries.begin(), entries.end());
            inputs.insert(inputs.end(), entries.begin(), entries.end());
        } else if (std::filesystem::is_regular_file(path)) {
            inputs.push_back(path);
        } else {
            fprintf(stderr, "fuzz replay: no such file or folder: %s\n", argv[i]);
        }
    }
    return inputs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <harness> <file or folder>...\n", argv[0]);
        return 2;
    }
    const FuzzSupport::Target target = FuzzSupport::findTarget(argv[1]);
    if (target == nullptr) {
        fprintf(stderr, "fuzz replay: no harness named '%s' in this program\n", argv[1]);
        return 2;
    }
    const auto inputs = replayInputs(argc, argv);
    if (inputs.empty()) {
        fprintf(stderr, "fuzz replay: no inputs for '%s'\n", argv[1]);
        return 1;
    }
    FuzzSupport::installLogger();
    for (const auto& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            fprintf(stderr, "fuzz replay: cannot read %s\n", path.c_str());
            return 1;
        }
        printf("replay %s (%zu bytes)\n", path.c_str(), bytes.size());
        fflush(stdout);
        // A copy of exactly the input's size, as libFuzzer hands it over, so a
        // read past its end is seen.
        std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), data.get());
        target(data.get(), bytes.size());
    }
    printf("fuzz replay: %zu inputs through %s\n", inputs.size(), argv[1]);
    return 0;
}
