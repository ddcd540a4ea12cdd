/*
 * Scans accumulated audio for the identifier whose chip sequence it matches best. Each call
 * appends to the history; only when half a second of new audio has arrived and the history holds a
 * full sequence does it correlate the newest window with each identifier's sequence in turn. The
 * best score and identifier go into the result and into the fields the getters read, and scores
 * for a few fixed identifiers are logged.
 */
#include "tessal/media/processing/WatermarkDetector.h"

#include <stdexcept>

#include "common/base/Logging.h"

namespace {

// The identifier whose score is reported in detail on every scan.
constexpr uint32_t kTracedId = 122;

}  // namespace

WatermarkDetector::WatermarkDetector(const WatermarkConfig& config) : _config(config) {
    Watermark::validate(config);
}

WatermarkDetector::Extraction WatermarkDetector::extractEnterpriseId(const int16_t* samples, size_t count) {
    const char* tag = Watermark::kTag;
    // The null check comes first, so even a moved-from detector throws on null samples.
    if (samples == nullptr) {
        throw std::invalid_argument("Buffer cannot be null");
    }
    Extraction result;
    if (!_history.holdsState()) {
        return result;  // moved from
    }
    TESSAL_LOGD(tag, "Starting extractEnterpriseId with %zu samples", count);
    _history.append(samples, count);
    _sinceLastScan += count;
    TESSAL_LOGD(tag, "Added samples to history buffer. Fill: %zu, SinceLastCheck: %zu", _history.fill(),
                _sinceLastScan);

    // At 8000 Hz the interval is 4000 samples: 3999 samples do not scan, one more does.
    const size_t interval = _config.sampleRate / 2;
    if (_sinceLastScan < interval) {
        TESSAL_LOGD(tag, "Not enough samples since last check (%zu < %zu)", _sinceLastScan, interval);
        return result;
    }
    // The counter restarts before the history check, so a history still too short waits another
    // half second.
    _sinceLastScan = 0;

    const size_t sequence = static_cast<size_t>(Watermark::sequenceSamples(_config));
    if (_history.fill() < sequence) {
        TESSAL_LOGD(tag, "Not enough samples in history (%zu < %zu)", _history.fill(), sequence);
        return result;
    }

    TESSAL_LOGD(tag, "Starting enterprise ID scan");
    const size_t spare = _history.fill() - sequence;
    // Offsets run 0, 32 below this limit: 4064 samples against a 1016-sample sequence leave 3048
    // spare, so both offsets are tried.
    const size_t limit = (spare < 64) ? spare : 64;
    const uint32_t perChip = Watermark::samplesPerChip(_config);
    double best = 0.0;
    uint16_t bestId = 0;
    uint32_t checked = 0;
    bool reachedTracedId = false;
    int8_t chips[Watermark::kChips];
    for (uint32_t id = 1; id <= kMaxIdentifiers; id++) {
        generateSpreadingSequence(static_cast<uint16_t>(id), chips);
        double score = 0.0;
        for (size_t offset = 0; offset < limit; offset += 32) {
            const double r = _history.correlate(chips, perChip, offset, true);
            if (r > score) {
                score = r;
            }
        }
        if (id == kTracedId) {
            reachedTracedId = true;
            TESSAL_LOGI(tag, "Enterprise ID 122 correlation: %.3f (threshold: %.3f) - %s", score,
                        static_cast<double>(_config.correlationThreshold),
                        (score >= _config.correlationThreshold) ? "DETECTED!" : "below threshold");
        }
        if (id >= 120 && id <= 125) {
            TESSAL_LOGI(tag, "Enterprise ID %u correlation: %.3f", id, score);
        }
        // Strictly greater, so when every score is 0 the best identifier stays 0.
        if (score > best) {
            best = score;
            bestId = static_cast<uint16_t>(id);
            TESSAL_LOGD(tag, "New best correlation %.3f for ID %u", best, id);
        }
        // The break comes before checked++, so the identifier that stops the scan is not counted:
        // stopping at 100 reports 99.
        if (best > kEarlyStopCorrelation) {
            TESSAL_LOGD(tag, "Found very high correlation (%.3f) - early termination", best);
            break;
        }
        checked++;
    }
    TESSAL_LOGD(tag, "Checked %u enterprise IDs, best correlation: %.3f", checked, best);
    // reachedTracedId stays false when an early stop comes before identifier 122.
    if (!reachedTracedId) {
        TESSAL_LOGW(tag, "Enterprise ID 122 was not tested (outside search range or limit)");
    }

    _bestCorrelation = best;
    _bestId = bestId;
    result.found = best > _config.correlationThreshold;
    result.enterpriseId = bestId;
    result.confidence = best;
    TESSAL_LOGD(tag, "Extraction complete. Found: %d, ID: %u, Correlation: %.3f", result.found ? 1 : 0,
                static_cast<unsigned>(bestId), best);
    return result;
}

void WatermarkDetector::reset() {
    _history.clear();
    _sinceLastScan = 0;
    _bestCorrelation = 0.0;
    _bestId = 0;
}
