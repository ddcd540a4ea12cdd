#pragma once

// The audio side of the probe tools, all at 8000 Hz mono: the tone the
// sender plays, WAV files in and out, and the measure the receiver reports
// (level and strongest frequency).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace RtpProbe {

constexpr int kRate = 8000;

// count samples of a sine of hz and amplitude, starting at sample index
// first of the tone (so that blocks join without a step).
std::vector<int16_t> makeTone(double hz, double amplitude, size_t first, size_t count);

// The samples of an 8000 Hz mono 16-bit WAV file; false, with the reason in
// why, for anything else.
bool readWav(const std::string& path, std::vector<int16_t>& samples, std::string& why);
bool writeWav(const std::string& path, const std::vector<int16_t>& samples);

struct ToneMeasure {
    double levelDbfs = -120.0;  // RMS against full scale
    double peakHz = 0.0;        // strongest frequency, 5 Hz steps from 50 Hz to 3950 Hz
};
ToneMeasure measureTone(const int16_t* samples, size_t count);

}  // namespace RtpProbe
