#pragma once

#include <cstddef>
#include <cstdint>

#include "tessal/media/processing/Watermark.h"

// Marks 16-bit PCM with an identifier: in the first sequence-samples of every
// period each sample gets d = (|x| / 32768 x 0.6 + 0.4) x strength x x x chip
// added, chip after chip of the identifier's sequence. detect() checks the
// embedder's own mark in audio it is given, every tenth of a second of it.
//
// Moves but does not copy; a moved-from embedder holds no state and marks or
// detects nothing. One thread at a time.
class WatermarkEmbedder {
public:
    // Throws std::invalid_argument for a configuration out of range.
    WatermarkEmbedder(uint16_t identifier, const WatermarkConfig& config);
    WatermarkEmbedder(WatermarkEmbedder&& other) noexcept = default;
    WatermarkEmbedder& operator=(WatermarkEmbedder&& other) noexcept = default;
    WatermarkEmbedder(const WatermarkEmbedder&) = delete;
    WatermarkEmbedder& operator=(const WatermarkEmbedder&) = delete;

    // Marks count samples in place. Throws std::invalid_argument for null
    // samples.
    void embed(int16_t* samples, size_t count);
    // Adds the samples to the history; once a tenth of a second has arrived
    // since the last check, correlates the newest sequence (at offsets 0, 16,
    // ... below 256) with the own sequence and answers whether the best beats
    // the threshold. False without a check. Throws for null samples.
    bool detect(const int16_t* samples, size_t count);
    // Positions, counters and history back to zero.
    void reset();

    double getLastCorrelation() const { return _lastCorrelation; }
    uint64_t getDetectionCount() const { return _detections; }
    uint16_t getIdentifier() const { return _identifier; }
    const int8_t* getChips() const { return _chips; }

private:
    uint16_t _identifier;
    WatermarkConfig _config;
    int8_t _chips[Watermark::kChips] = {};
    size_t _chipPosition = 0;         // 0..126
    uint32_t _chipSamples = 0;        // samples marked with the current chip
    uint64_t _sampleIndex = 0;        // running index of embedded samples
    Watermark::History _history;
    size_t _sinceLastCheck = 0;
    double _lastCorrelation = 0.0;
    uint64_t _detections = 0;
    uint64_t _calls = 0;
    uint64_t _samplesSeen = 0;
};
