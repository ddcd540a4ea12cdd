// Encode plus decode of 20 ms of speech-like audio at 8000 Hz mono, codec by
// codec, as a multiple of real time (counter "xRealTime": seconds of audio per
// second of processing). The baseline is G.711 mu-law, the cheapest codec a
// group can use, in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "tessal/media/codecs/library/AmrNbDecoder.h"
#include "tessal/media/codecs/library/AmrNbEncoder.h"
#include "tessal/media/codecs/CVSDDecoder.h"
#include "tessal/media/codecs/CVSDEncoder.h"
#include "tessal/media/codecs/library/Codec2Decoder.h"
#include "tessal/media/codecs/library/Codec2Encoder.h"
#include "tessal/media/codecs/G711Decoder.h"
#include "tessal/media/codecs/G711Encoder.h"
#include "tessal/media/codecs/library/G729Decoder.h"
#include "tessal/media/codecs/library/G729Encoder.h"
#include "tessal/media/codecs/library/GsmDecoder.h"
#include "tessal/media/codecs/library/GsmEncoder.h"
#include "tessal/media/codecs/library/OpusCodecDecoder.h"
#include "tessal/media/codecs/library/OpusCodecEncoder.h"
#include "tessal/media/codecs/library/SpeexNbDecoder.h"
#include "tessal/media/codecs/library/SpeexNbEncoder.h"

namespace {

constexpr size_t kBlock = 160;  // 20 ms at 8000 Hz

// Two seconds of a 150 Hz pulse train through a formant resonator.
std::vector<int16_t> speechLike() {
    const size_t n = 16000;
    std::vector<int16_t> out(n);
    double y1 = 0.0;
    double y2 = 0.0;
    // The pole radius for a 130 Hz bandwidth at 8000 Hz, r = exp(-pi * 130 / 8000), about 0.95;
    // its square is the feedback on y2 below.
    const double r = std::exp(-M_PI * 130.0 / 8000.0);
    // With y = x + a1 * y1 - r * r * y2, the two poles sit at r * e^(+/-j * 2 * pi * 700 / 8000),
    // so the resonance is at 700 Hz.
    const double a1 = 2.0 * r * std::cos(2.0 * M_PI * 700.0 / 8000.0);
    for (size_t i = 0; i < n; i++) {
        // One impulse every 53 samples: 8000 / 53 is about 151 Hz, the pulse train's pitch.
        const double x = (i % 53 == 0) ? 400.0 : 0.0;
        const double y = x + a1 * y1 - r * r * y2;
        y2 = y1;
        y1 = y;
        // Scaled up tenfold and clamped to +/-32000 so the cast to int16_t never wraps on a peak.
        out[i] = static_cast<int16_t>(std::max(-32000.0, std::min(32000.0, y * 10.0)));
    }
    return out;
}

template <typename T>
void engineFormat(T& codec) {
    codec.setSamplingRate(8000);
    codec.setChannels(1);
    codec.setEngineSamplingRate(8000);
    codec.setEngineChannels(1);
}

// Encoder and decoder run at 8000 Hz mono on both the codec and engine side. Each iteration adds
// one 20 ms block and decodes every payload the encoder then yields, so a codec whose frame spans
// several blocks makes a payload only on some iterations.
void runCodec(benchmark::State& state, IEncoder& encoder, IDecoder& decoder) {
    engineFormat(encoder);
    engineFormat(decoder);
    // A codec that fails to start skips the benchmark; no iteration runs.
    if (!encoder.start() || !decoder.start()) {
        state.SkipWithError("codec did not start");
        return;
    }
    const auto pcm = speechLike();
    std::vector<uint8_t> payload(4096);
    std::vector<int16_t> out(40000);
    size_t at = 0;
    for (auto _ : state) {
        encoder.addSamples(pcm.data() + at, kBlock, true);
        // Moves on only while a whole block follows this one. With 100 blocks in 16000 samples:
        // from 15680, 15680 + 320 = 16000 fits, so the next block is 15840; from 15840, 16160 does
        // not fit and the next block is 0.
        at = (at + kBlock + kBlock <= pcm.size()) ? at + kBlock : 0;
        uint64_t samples = 0;
        // The loop ends when encode returns 0 bytes, meaning no full payload is pending.
        while (uint64_t bytes = encoder.encode(payload.data(), payload.size(), &samples)) {
            benchmark::DoNotOptimize(decoder.decode(payload.data(), bytes, out.data(), out.size()));
        }
        benchmark::ClobberMemory();
    }
    // Each iteration is 0.020 s of audio; as a rate it is divided by the run's seconds. For
    // example, 50000 iterations in 1 s give 1000, a thousand times real time.
    state.counters["xRealTime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 0.020, benchmark::Counter::kIsRate);
}

void BM_G711Baseline(benchmark::State& state) {
    G711Encoder encoder(G711Encoder::lawUlaw);
    G711Decoder decoder(G711Encoder::lawUlaw);
    runCodec(state, encoder, decoder);
}

void BM_Opus12000(benchmark::State& state) {
    OpusCodecEncoder encoder(12000);
    encoder.setFramingMs(20);
    OpusCodecDecoder decoder;
    runCodec(state, encoder, decoder);
}

void BM_Gsm(benchmark::State& state) {
    GsmEncoder encoder;
    GsmDecoder decoder;
    runCodec(state, encoder, decoder);
}

void BM_AmrNb12200(benchmark::State& state) {
    AmrNbEncoder encoder(0, 7);
    AmrNbDecoder decoder;
    runCodec(state, encoder, decoder);
}

void BM_SpeexNb8000(benchmark::State& state) {
    SpeexNbEncoder encoder(0, 0, 8000);
    SpeexNbDecoder decoder;
    runCodec(state, encoder, decoder);
}

void BM_G729(benchmark::State& state) {
    G729Encoder encoder;
    G729Decoder decoder;
    runCodec(state, encoder, decoder);
}

// One frame per payload: 20 ms at 3200 bit/s, 40 ms at 1300 bit/s (every
// other iteration makes a payload).
void BM_Codec2(benchmark::State& state) {
    // The argument, in bit/s, sets both the encoder's and the decoder's rate, so both sides use
    // the same mode.
    const int32_t rate = static_cast<int32_t>(state.range(0));
    Codec2Encoder encoder(rate);
    encoder.setBlockCount(1);
    Codec2Decoder decoder(rate);
    runCodec(state, encoder, decoder);
}

void BM_Cvsd(benchmark::State& state) {
    CVSDEncoder encoder;
    CVSDDecoder decoder;
    runCodec(state, encoder, decoder);
}

}  // namespace

BENCHMARK(BM_G711Baseline);
BENCHMARK(BM_Opus12000);
BENCHMARK(BM_Gsm);
BENCHMARK(BM_AmrNb12200);
BENCHMARK(BM_SpeexNb8000);
BENCHMARK(BM_G729);
BENCHMARK(BM_Codec2)->Arg(3200)->Arg(1300);
BENCHMARK(BM_Cvsd);
