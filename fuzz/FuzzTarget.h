#pragma once

// What a fuzz harness includes: the entry point, a check that fails the run,
// and a reader that takes typed values off the front of the input.
//
//   #include "fuzz/FuzzTarget.h"
//   TESSAL_FUZZ_TARGET(RtpPacket) {        // data, size: the input
//       ... call the reader as production does ...
//       FUZZ_CHECK(header <= size);        // what the reader promises
//       return 0;
//   }
//
// The name is the file's name without "Fuzz.cpp" (RtpPacketFuzz.cpp:
// RtpPacket) and names the corpus folder fuzz/corpus/<Name>/. Built with
// TESSAL_LIBFUZZER (make fuzz) the target is the libFuzzer entry point of a
// program of its own; otherwise it is registered under its name in the replay
// program that `make test` runs over the corpus (FuzzReplayMain.cpp).
//
// A harness runs many thousand times in one process: state it keeps between
// runs lives in function-local statics (made on first use, so the replay
// program, which holds every harness, makes only the state of the harness it
// runs), and it leaves no thread, file or socket behind per run.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace FuzzSupport {

using Target = int (*)(const uint8_t* data, size_t size);

// The replay program's table of targets; registerTarget runs during static
// initialisation and always returns true.
bool registerTarget(const char* name, Target target);
Target findTarget(const char* name);

// Installs the logger the harnesses run under: it formats every line (so the
// format arguments of every log call are exercised) and prints it only when
// TESSAL_FUZZ_LOG is set in the environment. Called once before the first
// input, by the replay main and by libFuzzer's initialisation hook.
void installLogger();

// A path in a private scratch folder of the process (made on first use,
// removed at exit), for readers that take a file.
std::string scratchPath(const char* name);

// Writes the bytes to the file at path; aborts when it cannot.
void writeFile(const std::string& path, const void* data, size_t size);

[[noreturn]] void checkFailed(const char* file, int line, const char* condition);

// Takes typed values off the front of the input and the rest as a whole. Past
// the end every value is 0 or empty, so a short input still runs.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : _data(data), _size(size) {}

    size_t remaining() const { return _size - _at; }

    uint8_t takeByte() { return _at < _size ? _data[_at++] : 0; }
    bool takeBool() { return (takeByte() & 1) != 0; }

    // A little-endian integer of sizeof(T) bytes.
    template <class T>
    T takeInt() {
        static_assert(sizeof(T) <= sizeof(uint64_t));
        uint64_t value = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            value |= uint64_t(takeByte()) << (8 * i);
        }
        return static_cast<T>(value);
    }

    // A value from low to high inclusive, from as few bytes as the range needs.
    uint32_t takeInRange(uint32_t low, uint32_t high) {
        if (high <= low) {
            return low;
        }
        const uint64_t span = uint64_t(high) - low + 1;
        uint64_t value = 0;
        for (uint64_t covered = 1; covered < span; covered <<= 8) {
            value = (value << 8) | takeByte();
        }
        return low + static_cast<uint32_t>(value % span);
    }

    // Up to n bytes (fewer at the end of the input).
    std::vector<uint8_t> takeBytes(size_t n) {
        n = n < remaining() ? n : remaining();
        std::vector<uint8_t> out(_data + _at, _data + _at + n);
        _at += n;
        return out;
    }

    // A piece whose length is the next byte (0 to 255).
    std::vector<uint8_t> takeShortBytes() { return takeBytes(takeByte()); }
    std::string takeShortText() {
        const auto bytes = takeShortBytes();
        return std::string(bytes.begin(), bytes.end());
    }

    std::vector<uint8_t> takeRest() { return takeBytes(remaining()); }
    std::string takeRestAsText() {
        const auto bytes = takeRest();
        return std::string(bytes.begin(), bytes.end());
    }

private:
    const uint8_t* _data;
    size_t _size;
    size_t _at = 0;
};

// The input as a text; an embedded NUL ends it for a reader of C strings, as
// it would for the production caller.
inline std::string inputText(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace FuzzSupport

// Fails the run (an abort: a crash to libFuzzer, a failed test in the replay)
// when a promise of the reader does not hold.
#define FUZZ_CHECK(condition)                                         \
    do {                                                              \
        if (!(condition)) {                                           \
            ::FuzzSupport::checkFailed(__FILE__, __LINE__, #condition); \
        }                                                             \
    } while (0)

#if defined(TESSAL_LIBFUZZER)
#define TESSAL_FUZZ_TARGET(Name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
#else
#define TESSAL_FUZZ_TARGET(Name)                                                                   \
    static int tessalFuzzTarget##Name(const uint8_t* data, size_t size);                          \
    [[maybe_unused]] static const bool kTessalFuzzRegistered##Name =                               \
        ::FuzzSupport::registerTarget(#Name, &tessalFuzzTarget##Name);                             \
    static int tessalFuzzTarget##Name(const uint8_t* data, size_t size)
#endif
