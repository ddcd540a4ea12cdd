#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Spread-spectrum audio watermark shared parts: the configuration, the
// 127-chip spreading sequence of an identifier and the history ring that
// embedder and detector correlate against a sequence. Log tag "Watermarking".
//
// The embedder (WatermarkEmbedder) adds the sequence chip by chip to the
// samples at a strength proportional to the signal; the detector
// (WatermarkDetector) correlates the mean level of the audio over each chip
// with the sequences of candidate identifiers.

struct WatermarkConfig {
    uint32_t sampleRate = 8000;        // 8000, 16000 or 48000
    float signatureStrength = 0.1f;    // 0.01 to 0.30
    float correlationThreshold = 0.2f; // 0.10 to 0.50
    uint32_t periodMs = 1000;          // the embedding period
    uint32_t chipRate = 1000;          // chips per second, 1 to sampleRate
};

namespace Watermark {

constexpr size_t kChips = 127;
constexpr size_t kHistorySamples = 32768;
extern const char* const kTag;

// Throws std::invalid_argument when a value is out of range: the sample rate,
// the strength and the threshold (in that order, limits inclusive), then a
// chip rate of 0 or above the sample rate and a period of no whole sample,
// which would leave the chip and period arithmetic without a divisor.
void validate(const WatermarkConfig& config);

// Derived sizes (integer arithmetic).
inline uint32_t samplesPerChip(const WatermarkConfig& c) { return c.sampleRate / c.chipRate; }
inline uint64_t sequenceSamples(const WatermarkConfig& c) { return static_cast<uint64_t>(samplesPerChip(c)) * kChips; }
inline uint64_t periodSamples(const WatermarkConfig& c) {
    return static_cast<uint64_t>(c.sampleRate) * c.periodMs / 1000;
}

// The last kHistorySamples samples seen, as a ring.
class History {
public:
    History();
    History(History&& other) noexcept;
    History& operator=(History&& other) noexcept;

    void append(const int16_t* samples, size_t count);
    void clear();
    size_t fill() const { return _fill; }
    bool holdsState() const { return _samples != nullptr; }

    // R = |sum q_i m_i| / sqrt(127 x sum m_i^2) for the window of
    // sequenceSamples that ends offset samples before the newest sample; m_i
    // is the mean of chip i's samples (every second one when everySecond is
    // set). 0 when the sum of squares is 1 or less. The caller keeps
    // offset + sequenceSamples within fill().
    double correlate(const int8_t* chips, uint32_t samplesPerChip, size_t offset, bool everySecond) const;

private:
    std::unique_ptr<int16_t[]> _samples;
    size_t _writePosition = 0;
    size_t _fill = 0;  // at most kHistorySamples
};

}  // namespace Watermark

// Writes the 127 chips (+1 or -1) of an identifier into chips: two 7-bit
// registers seeded with (id x 7919) mod 127 and (id x 7927) mod 127 (0
// becomes 1); a chip is +1 where their lowest bits differ.
void generateSpreadingSequence(uint16_t identifier, int8_t* chips);
