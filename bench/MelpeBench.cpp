// The MELPe vocoder on the held-out test speech (60 s, 8000 Hz mono): encode
// and decode at each rate, as a multiple of real time on one core
// (counter "xRealTime": seconds of speech per second of processing), beside
// Codec2 at 2400, 1200 and 700C bit/s on the same speech in the same run.
// MELPe should encode at least 20 times and decode at least 50 times faster
// than real time at every rate.

#include <codec2/codec2.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "codecs/melpe/Melpe.h"
#include "codecs/melpe/MelpeTypes.h"
#include "codecs/melpe/SpeechCorpusForTests.h"

namespace {

// The project root: the first of the working directory, the program's
// directory and their parents that holds the speech corpus.
std::string projectRoot() {
    // The error_code overloads keep a failure from throwing: current_path and read_symlink then
    // yield an empty path, which the inner loop skips, and exists yields false, so an unreadable
    // directory is passed over.
    std::error_code error;
    for (std::filesystem::path start :
         {std::filesystem::current_path(error), std::filesystem::read_symlink("/proc/self/exe", error)}) {
        for (std::filesystem::path p = start; !p.empty(); p = p.parent_path()) {
            if (std::filesystem::exists(p / "codecs/melpe/corpus/test.txt", error)) {
                return p.string();
            }
            // At the filesystem root parent_path() returns the same path, so without this break
            // the walk would never end.
            if (p == p.parent_path()) {
                break;
            }
        }
    }
    // When no candidate holds the corpus, loading is tried from the working directory; the
    // benchmarks skip themselves if that gives no samples.
    return ".";
}

// The function-local static loads the speech on the first call only, and every benchmark shares
// it; the first case to run pays for the load outside its timed loop.
const std::vector<int16_t>& speech() {
    static const std::vector<int16_t> samples = melpe::SpeechCorpus::heldOutSpeech(projectRoot()).samples;
    return samples;
}

// kIsRate divides the value by the measured time, giving seconds of speech per second: 480000
// samples (60 s at 8000 Hz) run 10 times in 12 s gives 600 / 12 = 50.
void realTime(benchmark::State& state, size_t samples) {
    state.counters["xRealTime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(samples) / 8000.0, benchmark::Counter::kIsRate);
}

// The state is an opaque byte buffer whose size comes from the codec; it is initialised before
// being returned, and the caller owns it.
std::unique_ptr<uint8_t[]> encoderState() {
    int32_t size = 0;
    melpe::melpeGetEncoderStateSize(&size);
    auto st = std::make_unique<uint8_t[]>(static_cast<size_t>(size));
    melpe::melpeInitEncoder(st.get());
    return st;
}

std::unique_ptr<uint8_t[]> decoderState() {
    int32_t size = 0;
    melpe::melpeGetDecoderStateSize(&size);
    auto st = std::make_unique<uint8_t[]>(static_cast<size_t>(size));
    melpe::melpeInitDecoder(st.get());
    return st;
}

// The whole speech encoded call by call (the noise pre-processor runs).
std::vector<uint8_t> melpeStream(int16_t rate, void* state, const std::vector<int16_t>& x) {
    const size_t block = static_cast<size_t>(melpe::samplesPerCall(rate));
    const size_t bytes = static_cast<size_t>(melpe::bytesPerCall(rate));
    // Trailing samples short of a whole block are dropped, so the stream holds exactly x.size() /
    // block frames of `bytes` each.
    std::vector<uint8_t> stream((x.size() / block) * bytes);
    // The encoder takes a non-const pointer, so each block is copied from the const shared speech
    // into this scratch buffer.
    std::vector<int16_t> copy(block);
    for (size_t i = 0; i < x.size() / block; ++i) {
        std::copy(x.begin() + static_cast<long>(i * block), x.begin() + static_cast<long>((i + 1) * block),
                  copy.begin());
        melpe::melpeEncode(state, copy.data(), 0, rate, stream.data() + i * bytes);
    }
    return stream;
}

void BM_MelpeEncode(benchmark::State& state) {
    const int16_t rate = static_cast<int16_t>(state.range(0));
    const std::vector<int16_t>& x = speech();
    if (x.empty()) {
        state.SkipWithError("no held-out speech (espeak-ng missing?)");
        return;
    }
    // One encoder state serves every iteration, so each pass continues from the state the previous
    // one left rather than starting fresh.
    auto st = encoderState();
    for (auto _ : state) {
        // Each iteration allocates and fills the whole stream vector; DoNotOptimize keeps the
        // result from being discarded.
        benchmark::DoNotOptimize(melpeStream(rate, st.get(), x));
    }
    realTime(state, x.size());
}

void BM_MelpeDecode(benchmark::State& state) {
    const int16_t rate = static_cast<int16_t>(state.range(0));
    const std::vector<int16_t>& x = speech();
    if (x.empty()) {
        state.SkipWithError("no held-out speech (espeak-ng missing?)");
        return;
    }
    auto enc = encoderState();
    // The stream is built once, before the timed loop, so only decoding is measured.
    const std::vector<uint8_t> stream = melpeStream(rate, enc.get(), x);
    const size_t block = static_cast<size_t>(melpe::samplesPerCall(rate));
    const size_t bytes = static_cast<size_t>(melpe::bytesPerCall(rate));
    auto st = decoderState();
    std::vector<int16_t> out(block);
    for (auto _ : state) {
        // The loop advances by whole frames and stops before any partial frame at the end.
        for (size_t pos = 0; pos + bytes <= stream.size(); pos += bytes) {
            melpe::melpeDecode(st.get(), out.data(), 0, static_cast<int32_t>(block), rate, stream.data() + pos);
            benchmark::DoNotOptimize(out.data());
        }
    }
    realTime(state, x.size());
}

// Codec2 modes of the reference: 2400, 1200 and 700C (argument 700).
int codec2Mode(int64_t rate) {
    // Any rate other than 2400 or 1200 selects 700C, which covers the registered argument 700.
    return rate == 2400 ? CODEC2_MODE_2400 : (rate == 1200 ? CODEC2_MODE_1200 : CODEC2_MODE_700C);
}

void BM_Codec2Encode(benchmark::State& state) {
    const std::vector<int16_t>& x = speech();
    if (x.empty()) {
        state.SkipWithError("no held-out speech (espeak-ng missing?)");
        return;
    }
    CODEC2* c2 = codec2_create(codec2Mode(state.range(0)));
    const size_t n = static_cast<size_t>(codec2_samples_per_frame(c2));
    std::vector<uint8_t> bits(static_cast<size_t>(codec2_bytes_per_frame(c2)));
    std::vector<int16_t> copy(n);
    for (auto _ : state) {
        for (size_t pos = 0; pos + n <= x.size(); pos += n) {
            // As in melpeStream, each frame goes through a scratch copy, so the timed work matches
            // the MELPe encode case.
            std::copy(x.begin() + static_cast<long>(pos), x.begin() + static_cast<long>(pos + n), copy.begin());
            codec2_encode(c2, bits.data(), copy.data());
            benchmark::DoNotOptimize(bits.data());
        }
    }
    codec2_destroy(c2);
    realTime(state, x.size());
}

void BM_Codec2Decode(benchmark::State& state) {
    const std::vector<int16_t>& x = speech();
    if (x.empty()) {
        state.SkipWithError("no held-out speech (espeak-ng missing?)");
        return;
    }
    CODEC2* c2 = codec2_create(codec2Mode(state.range(0)));
    const size_t n = static_cast<size_t>(codec2_samples_per_frame(c2));
    const size_t bytes = static_cast<size_t>(codec2_bytes_per_frame(c2));
    std::vector<uint8_t> stream;
    std::vector<int16_t> copy(n);
    std::vector<uint8_t> bits(bytes);
    // The stream is encoded untimed with the same CODEC2 instance that then decodes it.
    for (size_t pos = 0; pos + n <= x.size(); pos += n) {
        std::copy(x.begin() + static_cast<long>(pos), x.begin() + static_cast<long>(pos + n), copy.begin());
        codec2_encode(c2, bits.data(), copy.data());
        stream.insert(stream.end(), bits.begin(), bits.end());
    }
    std::vector<int16_t> out(n);
    for (auto _ : state) {
        for (size_t pos = 0; pos + bytes <= stream.size(); pos += bytes) {
            codec2_decode(c2, out.data(), stream.data() + pos);
            benchmark::DoNotOptimize(out.data());
        }
    }
    codec2_destroy(c2);
    realTime(state, x.size());
}

}  // namespace

// The cases are grouped by direction, with Codec2 before MELPe each time; the third argument is
// 700 for Codec2 (700C) but 600 for MELPe.
BENCHMARK(BM_Codec2Encode)->Arg(2400)->Arg(1200)->Arg(700)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MelpeEncode)->Arg(2400)->Arg(1200)->Arg(600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Codec2Decode)->Arg(2400)->Arg(1200)->Arg(700)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MelpeDecode)->Arg(2400)->Arg(1200)->Arg(600)->Unit(benchmark::kMillisecond);
