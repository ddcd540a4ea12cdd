#pragma once

#include <cstddef>
#include <cstdint>

#include "tessal/media/processing/Watermark.h"

// Finds the identifier of a watermark in received audio: every half second of
// new audio it correlates the newest sequence of the history (offsets 0 and
// 32) with the sequences of identifiers 1 to 500 and keeps the best, ending
// early at a correlation above 0.8.
//
// Moves but does not copy; a moved-from detector holds no state and finds
// nothing. One thread at a time.
class WatermarkDetector {
public:
    struct Extraction {
        bool found = false;          // the best correlation beats the threshold
        uint16_t enterpriseId = 0;   // the best identifier, 0 for none
        double confidence = 0.0;     // the best correlation
    };

    // Throws std::invalid_argument for a configuration out of range.
    explicit WatermarkDetector(const WatermarkConfig& config);
    WatermarkDetector(WatermarkDetector&& other) noexcept = default;
    WatermarkDetector& operator=(WatermarkDetector&& other) noexcept = default;
    WatermarkDetector(const WatermarkDetector&) = delete;
    WatermarkDetector& operator=(const WatermarkDetector&) = delete;

    // Adds the samples and scans when half a second has arrived since the
    // last scan; (not found, 0, 0.0) without a scan. Throws
    // std::invalid_argument for null samples.
    Extraction extractEnterpriseId(const int16_t* samples, size_t count);
    // Best values, positions, counters and history back to zero.
    void reset();

    double getBestCorrelation() const { return _bestCorrelation; }
    uint16_t getBestId() const { return _bestId; }

    static constexpr uint32_t kMaxIdentifiers = 500;
    static constexpr double kEarlyStopCorrelation = 0.8;

private:
    WatermarkConfig _config;
    Watermark::History _history;
    size_t _sinceLastScan = 0;
    double _bestCorrelation = 0.0;
    uint16_t _bestId = 0;
};
