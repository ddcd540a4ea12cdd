/*
 * Builds the sender's sine blocks, reads and writes 8000 Hz mono WAV files through the RIFF
 * helpers, and measures received audio by RMS level and the strongest Goertzel frequency.
 */
#include "tools/rtp-probe/ProbeAudio.h"

#include <cmath>
#include <memory>

#include "tessal/media/recording/RiffUtils.h"

namespace RtpProbe {

std::vector<int16_t> makeTone(double hz, double amplitude, size_t first, size_t count) {
    std::vector<int16_t> out(count);
    for (size_t i = 0; i < count; i++) {
        // Time comes from the absolute sample index, so consecutive blocks continue the same
        // phase.
        const double t = static_cast<double>(first + i) / kRate;
        out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * hz * t)));
    }
    return out;
}

bool readWav(const std::string& path, std::vector<int16_t>& samples, std::string& why) {
    int32_t channels = 0;
    int32_t rate = 0;
    int16_t* data = nullptr;
    size_t count = 0;
    if (!RiffUtils::readRiff(path.c_str(), &channels, &rate, &data, &count, nullptr, nullptr, false, nullptr,
                             nullptr)) {
        why = "not a readable 16-bit PCM WAV file";
        return false;
    }
    // Takes the buffer the reader returned, releasing it with delete[] on both the rejection path
    // and the success path.
    const std::unique_ptr<int16_t[]> owned(data);
    if (channels != 1 || rate != kRate) {
        why = "the file is " + std::to_string(rate) + " Hz with " + std::to_string(channels) +
              " channels; 8000 Hz mono is needed";
        return false;
    }
    samples.assign(data, data + count);
    return true;
}

bool writeWav(const std::string& path, const std::vector<int16_t>& samples) {
    return RiffUtils::writeRiff(path.c_str(), 1, kRate, samples.data(), samples.size(), nullptr, nullptr);
}

ToneMeasure measureTone(const int16_t* samples, size_t count) {
    ToneMeasure m;
    if (samples == nullptr || count == 0) {
        return m;
    }
    double energy = 0.0;
    for (size_t i = 0; i < count; i++) {
        energy += static_cast<double>(samples[i]) * samples[i];
    }
    // The 1e-9 keeps the log finite: silence gives about -180 dBFS, and a full-scale sine with RMS
    // about 23170 gives about -3.0 dBFS.
    m.levelDbfs = 20.0 * std::log10(std::sqrt(energy / static_cast<double>(count)) / 32768.0 + 1e-9);
    // Goertzel power at each candidate frequency over at most one second.
    const size_t n = std::min<size_t>(count, kRate);
    double best = -1.0;
    // Candidates run 50, 55, ... 3995 Hz; a tie keeps the lower frequency because only a strictly
    // greater power replaces best.
    for (int hz = 50; hz < kRate / 2; hz += 5) {
        const double coefficient = 2.0 * std::cos(2.0 * M_PI * hz / kRate);
        double s1 = 0.0;
        double s2 = 0.0;
        for (size_t i = 0; i < n; i++) {
            const double s0 = samples[count - n + i] + coefficient * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        // The Goertzel output power at hz from the last two filter states.
        const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
        if (power > best) {
            best = power;
            m.peakHz = hz;
        }
    }
    return m;
}

}  // namespace RtpProbe
