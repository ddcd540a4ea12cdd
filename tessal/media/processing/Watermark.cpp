/*
 * Checks a watermark configuration, keeps the ring of recent samples that embedder and detector
 * both correlate, and turns an identifier into its ±1 chips. History::append writes round a fixed
 * ring and counts how much of it holds audio; History::correlate reads the window ending offset
 * samples before the newest one, averages it chip by chip and compares those levels with a chip
 * sequence. The chips depend only on the identifier, so both sides build the same ones.
 */
#include "tessal/media/processing/Watermark.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace Watermark {

const char* const kTag = "Watermarking";

void validate(const WatermarkConfig& config) {
    if (config.sampleRate != 8000 && config.sampleRate != 16000 && config.sampleRate != 48000) {
        throw std::invalid_argument("Sample rate must be 8000, 16000, or 48000 Hz");
    }
    if (!(config.signatureStrength >= 0.01f && config.signatureStrength <= 0.30f)) {
        throw std::invalid_argument("Signature strength must be 0.01-0.30");
    }
    if (!(config.correlationThreshold >= 0.10f && config.correlationThreshold <= 0.50f)) {
        throw std::invalid_argument("Correlation threshold must be 0.10-0.50");
    }
    if (config.chipRate == 0 || config.chipRate > config.sampleRate) {
        throw std::invalid_argument("Chip rate must be 1 to the sample rate");
    }
    // At 8000 Hz a periodMs of 127 gives 8000 x 127 / 1000 = 1016 samples; the embedder takes its
    // sample index modulo this period, so 0 must not pass.
    if (periodSamples(config) == 0) {
        throw std::invalid_argument("Period must span at least one sample");
    }
}

History::History() : _samples(std::make_unique<int16_t[]>(kHistorySamples)) {}

History::History(History&& other) noexcept
    : _samples(std::move(other._samples)),
      _writePosition(std::exchange(other._writePosition, 0)),
      _fill(std::exchange(other._fill, 0)) {}

History& History::operator=(History&& other) noexcept {
    if (this != &other) {
        _samples = std::move(other._samples);
        _writePosition = std::exchange(other._writePosition, 0);
        _fill = std::exchange(other._fill, 0);
    }
    return *this;
}

void History::append(const int16_t* samples, size_t count) {
    if (!_samples) {
        return;
    }
    for (size_t i = 0; i < count; i++) {
        _samples[_writePosition] = samples[i];
        _writePosition = (_writePosition + 1) % kHistorySamples;
    }
    // Compared before adding so _fill never passes kHistorySamples: with 30000 filled and 5000
    // new, 5000 >= 2768 gives 32768.
    _fill = (count >= kHistorySamples - _fill) ? kHistorySamples : _fill + count;
}

void History::clear() {
    if (_samples) {
        std::fill(_samples.get(), _samples.get() + kHistorySamples, 0);
    }
    _writePosition = 0;
    _fill = 0;
}

double History::correlate(const int8_t* chips, uint32_t samplesPerChip, size_t offset, bool everySecond) const {
    const size_t sequence = static_cast<size_t>(samplesPerChip) * kChips;
    // A window reaching past the audio received so far, or a zero chip length, scores 0 instead of
    // reading unfilled slots.
    if (!_samples || samplesPerChip == 0 || sequence + offset > _fill) {
        return 0.0;
    }
    // Every second sample of a chip is divided by half the chip (at least 1).
    const uint32_t step = everySecond ? 2 : 1;
    // With 8 samples per chip, every second sample sums 4 of them and the divisor is 4, so the
    // level is their mean.
    const double divisor = everySecond ? std::max<uint32_t>(1, samplesPerChip / 2) : samplesPerChip;
    // The window starts sequence + offset samples behind the write position: write position 100,
    // sequence 1016 and offset 0 give start 31852, and the chips then wrap past the ring's end.
    const size_t start = (_writePosition + kHistorySamples - ((sequence + offset) % kHistorySamples)) % kHistorySamples;
    double dot = 0.0;
    double squares = 0.0;
    for (size_t i = 0; i < kChips; i++) {
        const size_t chipStart = start + i * samplesPerChip;
        int64_t sum = 0;
        for (uint32_t k = 0; k < samplesPerChip; k += step) {
            sum += _samples[(chipStart + k) % kHistorySamples];
        }
        const double level = static_cast<double>(sum) / divisor;
        dot += chips[i] * level;
        squares += level * level;
    }
    // Silence gives squares of 1 or less and scores 0 instead of dividing by almost nothing.
    if (squares <= 1.0) {
        return 0.0;
    }
    // Levels of exactly ±L matching the chips give dot 127L and squares 127L², so R = 127L /
    // sqrt(127 x 127L²) = 1; the absolute value lets an inverted copy score the same.
    return std::fabs(dot) / std::sqrt(static_cast<double>(kChips) * squares);
}

}  // namespace Watermark

void generateSpreadingSequence(uint16_t identifier, int8_t* chips) {
    uint32_t s1 = (static_cast<uint32_t>(identifier) * 7919u) % 127u;
    uint32_t s2 = (static_cast<uint32_t>(identifier) * 7927u) % 127u;
    if (s1 == 0) {
        s1 = 1;
    }
    if (s2 == 0) {
        s2 = 1;
    }
    for (size_t i = 0; i < Watermark::kChips; i++) {
        chips[i] = ((s1 & 1u) != (s2 & 1u)) ? 1 : -1;
        const uint32_t feedback1 = ((s1 >> 5) ^ (s1 >> 6)) & 1u;
        const uint32_t feedback2 = ((s2 >> 1) ^ (s2 >> 6)) & 1u;
        // Shifting right and feeding the new bit into bit 6 keeps each register within 7 bits.
        s1 = (s1 >> 1) | (feedback1 << 6);
        s2 = (s2 >> 1) | (feedback2 << 6);
    }
}
