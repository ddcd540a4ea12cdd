#pragma once

// Synthetic speech for the vocoder's tests, benchmarks and codebook trainer.
//
// The committed texts under codecs/melpe/corpus/ are spoken by espeak-ng (run
// directly with an argument vector, never through a shell) with a fixed set of
// voice variants, pitches and speeds, and resampled from espeak-ng's 22050 Hz
// to the vocoder's 8000 Hz by a fixed filter of this file. Only variants whose
// output is byte-identical from run to run are used (the klatt and breathy
// variants draw on a random source), so the same text always gives the same
// samples and the same FNV-1a digest.
//
// train.txt is spoken by every training voice (about an hour in all);
// test.txt, held-out sentences of about a minute, by one voice that no training
// run hears. Header-only so that the trainer and the benchmarks, which live
// above this layer, can use it without a library of test code.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

extern char** environ;

namespace melpe {
namespace SpeechCorpus {

// One espeak-ng voice: variant name (after "en-us+"), pitch 0..99, words per minute.
struct Voice {
    const char* variant;
    int pitch;
    int speed;
};

struct Speech {
    std::vector<int16_t> samples;  // 8000 Hz mono
    uint64_t digest = 0;           // FNV-1a 64 over the samples' little-endian bytes
    std::string error;             // empty on success
};

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// FNV-1a 64 of the samples as little-endian 16-bit values, continuing from h.
inline uint64_t fnv1a64(const int16_t* x, size_t n, uint64_t h = kFnvOffset) {
    for (size_t i = 0; i < n; ++i) {
        const uint16_t v = static_cast<uint16_t>(x[i]);
        h = (h ^ (v & 0xFFu)) * kFnvPrime;
        h = (h ^ (v >> 8)) * kFnvPrime;
    }
    return h;
}

inline const std::vector<Voice>& trainingVoices() {
    static const std::vector<Voice> voices = {
        {"m1", 40, 160}, {"m3", 30, 175}, {"m4", 60, 140}, {"m6", 45, 185},
        {"m7", 55, 165}, {"f1", 50, 155}, {"f4", 65, 170},
    };
    return voices;
}

// The held-out voice: a variant that no training voice uses.
inline Voice heldOutVoice() {
    return {"m5", 45, 160};
}

// Fixed 22050 -> 8000 Hz resampler: 160/441 polyphase, 96 taps per phase from a
// Kaiser-windowed sinc (beta 7, cut-off 3650 Hz), each phase normalised to unit
// gain at DC and rounded to Q14; the filtering itself is integer arithmetic
// (16-bit products summed in 32 bits, which the taps' total magnitude keeps
// from overflowing), so the output depends only on the input and these
// coefficients.
class Resampler22050To8000 {
public:
    static constexpr int kUp = 160;
    static constexpr int kDown = 441;
    static constexpr int kHalfTaps = 48;
    static constexpr int kTaps = 2 * kHalfTaps;

    Resampler22050To8000() : _coef(static_cast<size_t>(kUp) * kTaps) {
        const double fc = 3650.0 / 22050.0;  // cut-off in cycles per input sample
        const double beta = 7.0;
        const double i0beta = besselI0(beta);
        for (int phase = 0; phase < kUp; ++phase) {
            const double frac = static_cast<double>(phase) / kUp;
            double taps[kTaps];
            double sum = 0.0;
            for (int k = 0; k < kTaps; ++k) {
                // Tap k multiplies input sample base - kHalfTaps + 1 + k.
                const double t = static_cast<double>(k - kHalfTaps + 1) - frac;
                const double x = 2.0 * fc * t;
                const double sinc = (x == 0.0) ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
                const double r = t / kHalfTaps;
                const double win = (r * r >= 1.0) ? 0.0 : besselI0(beta * std::sqrt(1.0 - r * r)) / i0beta;
                taps[k] = 2.0 * fc * sinc * win;
                sum += taps[k];
            }
            for (int k = 0; k < kTaps; ++k) {
                _coef[static_cast<size_t>(phase) * kTaps + k] =
                    static_cast<int16_t>(std::lround(taps[k] / sum * 16384.0));
            }
        }
    }

    std::vector<int16_t> run(const std::vector<int16_t>& in) const {
        std::vector<int16_t> out;
        if (in.empty()) {
            return out;
        }
        const int64_t n = static_cast<int64_t>(in.size());
        const int64_t outCount = (n * kUp) / kDown;
        out.reserve(static_cast<size_t>(outCount));
        for (int64_t j = 0; j < outCount; ++j) {
            const int64_t pos = j * kDown;  // in 1/160 input samples
            const int64_t base = pos / kUp;
            const int phase = static_cast<int>(pos % kUp);
            const int16_t* c = &_coef[static_cast<size_t>(phase) * kTaps];
            const int64_t first = base - kHalfTaps + 1;
            int32_t acc = 0;
            if (first >= 0 && first + kTaps <= n) {
                const int16_t* x = &in[static_cast<size_t>(first)];
                for (int k = 0; k < kTaps; ++k) {
                    acc += static_cast<int32_t>(c[k]) * x[k];
                }
            } else {
                for (int k = 0; k < kTaps; ++k) {
                    const int64_t idx = first + k;
                    if (idx >= 0 && idx < n) {
                        acc += static_cast<int32_t>(c[k]) * in[static_cast<size_t>(idx)];
                    }
                }
            }
            int32_t v = (acc + 8192) >> 14;
            v = v > 32767 ? 32767 : (v < -32768 ? -32768 : v);
            out.push_back(static_cast<int16_t>(v));
        }
        return out;
    }

private:
    static double besselI0(double x) {
        double sum = 1.0;
        double term = 1.0;
        for (int k = 1; k < 40; ++k) {
            term *= (x / (2.0 * k)) * (x / (2.0 * k));
            sum += term;
        }
        return sum;
    }

    std::vector<int16_t> _coef;
};

// Speaks the text file at textPath with the voice; on failure the result has an
// error text and no samples. maxSeconds > 0 keeps only that much from the start.
inline Speech speakFile(const std::string& textPath, const Voice& voice, double maxSeconds = 0) {
    Speech result;
    const std::string variant = std::string("en-us+") + voice.variant;
    const std::string pitch = std::to_string(voice.pitch);
    const std::string speed = std::to_string(voice.speed);
    std::vector<std::string> args = {"espeak-ng", "-v", variant, "-p", pitch, "-s", speed, "-f", textPath, "--stdout"};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) {
        result.error = std::string("cannot create a pipe for espeak-ng: ") + std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "espeak-ng", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        result.error = std::string("cannot run espeak-ng (") + std::strerror(rc) +
                       "): install the Debian package espeak-ng (scripts/install-deps.sh does)";
        return result;
    }
    std::vector<uint8_t> wav;
    uint8_t buf[65536];
    for (;;) {
        const ssize_t got = read(fds[0], buf, sizeof(buf));
        if (got > 0) {
            wav.insert(wav.end(), buf, buf + got);
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        result.error = "espeak-ng failed on " + textPath + " (is the Debian package espeak-ng installed?)";
        return result;
    }
    // espeak-ng streams a 22050 Hz mono 16-bit RIFF file whose sizes are
    // placeholders: take everything after the data chunk's header.
    size_t pos = 12;
    if (wav.size() < 12 || std::memcmp(wav.data(), "RIFF", 4) != 0 || std::memcmp(wav.data() + 8, "WAVE", 4) != 0) {
        result.error = "espeak-ng wrote no RIFF/WAVE output";
        return result;
    }
    bool formatOk = false;
    while (pos + 8 <= wav.size()) {
        const uint32_t size =
            wav[pos + 4] | (wav[pos + 5] << 8) | (wav[pos + 6] << 16) | (uint32_t(wav[pos + 7]) << 24);
        if (std::memcmp(wav.data() + pos, "fmt ", 4) == 0 && pos + 24 <= wav.size()) {
            const uint32_t channels = wav[pos + 10] | (wav[pos + 11] << 8);
            const uint32_t rate =
                wav[pos + 12] | (wav[pos + 13] << 8) | (wav[pos + 14] << 16) | (uint32_t(wav[pos + 15]) << 24);
            const uint32_t bits = wav[pos + 22] | (wav[pos + 23] << 8);
            formatOk = channels == 1 && rate == 22050 && bits == 16;
        }
        if (std::memcmp(wav.data() + pos, "data", 4) == 0) {
            pos += 8;
            break;
        }
        pos += 8 + size;
    }
    if (!formatOk || pos > wav.size()) {
        result.error = "espeak-ng output is not 22050 Hz mono 16-bit";
        return result;
    }
    size_t rawCount = (wav.size() - pos) / 2;
    if (maxSeconds > 0) {
        const size_t limit = static_cast<size_t>(maxSeconds * 22050.0);
        rawCount = rawCount < limit ? rawCount : limit;
    }
    std::vector<int16_t> raw(rawCount);
    for (size_t i = 0; i < raw.size(); ++i) {
        raw[i] = static_cast<int16_t>(wav[pos + 2 * i] | (wav[pos + 2 * i + 1] << 8));
    }
    static const Resampler22050To8000 resampler;
    result.samples = resampler.run(raw);
    result.digest = fnv1a64(result.samples.data(), result.samples.size());
    return result;
}

inline std::string trainingTextPath(const std::string& sourceDir) {
    return sourceDir + "/codecs/melpe/corpus/train.txt";
}
inline std::string heldOutTextPath(const std::string& sourceDir) {
    return sourceDir + "/codecs/melpe/corpus/test.txt";
}

// The held-out speech, made once per process.
inline const Speech& heldOutSpeech(const std::string& sourceDir) {
    static const Speech speech = speakFile(heldOutTextPath(sourceDir), heldOutVoice());
    return speech;
}

// Calls sink(voiceIndex, speech) for every training voice in order and returns
// the digest of the whole training corpus (all voices' samples in that order),
// or 0 with error set when a voice could not be spoken.
template <typename Sink>
uint64_t forEachTrainingVoice(const std::string& sourceDir, Sink&& sink, std::string* error = nullptr) {
    uint64_t h = kFnvOffset;
    const auto& voices = trainingVoices();
    for (size_t v = 0; v < voices.size(); ++v) {
        Speech s = speakFile(trainingTextPath(sourceDir), voices[v]);
        if (!s.error.empty()) {
            if (error) {
                *error = s.error;
            }
            return 0;
        }
        h = fnv1a64(s.samples.data(), s.samples.size(), h);
        sink(v, s);
    }
    return h;
}

}  // namespace SpeechCorpus
}  // namespace melpe
