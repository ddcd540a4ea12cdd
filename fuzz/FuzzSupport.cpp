// The support every harness program links: the replay program's table of
// targets, the logger, scratch files and the failed check.

#include "fuzz/FuzzTarget.h"

#include "common/base/Logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <filesystem>
#include <map>
#include <mutex>

namespace FuzzSupport {

namespace {

// The table is a function-local static so that registrations running during the static
// initialisation of other files find it already built, whatever the order of initialisation; a
// second registration under the same name replaces the first.
std::map<std::string, Target>& targets() {
    static std::map<std::string, Target> table;
    return table;
}

// Formats every line it is given, as a console logger would, and prints it
// only on request: the fuzzer runs the error paths by the million.
class FuzzLogger : public ILogger {
public:
    // Whether to print is read from the environment once, at construction. The maximum level is
    // set to Debug so every level passes isLevelEnabled and gets formatted.
    FuzzLogger() : _print(std::getenv("TESSAL_FUZZ_LOG") != nullptr) { setMaxLevel(Debug); }

    void writeLine(int32_t level, const char* tag, const char* format, va_list args) override {
        if (!isLevelEnabled(level)) {
            return;
        }
        char line[4096];
        // Every enabled line is formatted even when nothing is printed. Text past 4095 characters
        // is cut off by vsnprintf.
        vsnprintf(line, sizeof(line), format, args);
        if (_print) {
            // A level outside Fatal to Debug prints as '?'. Inside that range, the level itself
            // indexes the five letters.
            fprintf(stderr, "%c/%s: %s\n", (level >= Fatal && level <= Debug) ? "FEWID"[level] : '?',
                    tag != nullptr ? tag : "", line);
        }
    }

private:
    const bool _print;
};

std::string& scratchFolder() {
    static std::string folder;
    return folder;
}

void removeScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(scratchFolder(), ignored);
}

}  // namespace

bool registerTarget(const char* name, Target target) {
    targets()[name] = target;
    return true;
}

Target findTarget(const char* name) {
    auto it = targets().find(name);
    return it != targets().end() ? it->second : nullptr;
}

void installLogger() {
    static FuzzLogger logger;
    Logging::setLogger(&logger);
}

std::string scratchPath(const char* name) {
    static std::once_flag made;
    // call_once makes the folder only once per process, even if several threads ask at once.
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created path. An unset or
    // empty TMPDIR falls back to /tmp.
    std::call_once(made, [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tessal-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            perror("fuzz: mkdtemp");
            abort();
        }
        scratchFolder() = pattern;
        // The folder and every file in it are removed at normal exit. Errors from the removal are
        // ignored, and an abort skips the removal.
        atexit(removeScratchFolder);
    });
    return scratchFolder() + "/" + name;
}

void writeFile(const std::string& path, const void* data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        perror(path.c_str());
        abort();
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t written = 0;
    // A write may take fewer bytes than asked, so it loops until all are written; a zero or failed
    // write aborts. A size of 0 leaves an empty, truncated file.
    while (written < size) {
        const ssize_t n = write(fd, bytes + written, size - written);
        if (n <= 0) {
            perror(path.c_str());
            abort();
        }
        written += static_cast<size_t>(n);
    }
    close(fd);
}

void checkFailed(const char* file, int line, const char* condition) {
    fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, condition);
    fflush(stderr);
    abort();
}

}  // namespace FuzzSupport

#if defined(TESSAL_LIBFUZZER)
// libFuzzer calls this once before the first input. The replay main calls installLogger itself.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzSupport::installLogger();
    return 0;
}
#endif
