/*
 * Marks samples in place with the embedder's own chip sequence and checks audio for that same
 * sequence. embed keeps its place in the period and the sequence across calls in _sampleIndex,
 * _chipPosition and _chipSamples, while detect keeps a separate history; the two share only the
 * chips and the configuration.
 */
#include "tessal/media/processing/WatermarkEmbedder.h"

#include <cmath>
#include <stdexcept>

WatermarkEmbedder::WatermarkEmbedder(uint16_t identifier, const WatermarkConfig& config)
    : _identifier(identifier), _config(config) {
    Watermark::validate(config);
    generateSpreadingSequence(identifier, _chips);
}

void WatermarkEmbedder::embed(int16_t* samples, size_t count) {
    if (samples == nullptr) {
        throw std::invalid_argument("Buffer cannot be null");
    }
    if (!_history.holdsState()) {
        return;  // moved from
    }
    const uint64_t period = Watermark::periodSamples(_config);
    const uint64_t sequence = Watermark::sequenceSamples(_config);
    const uint32_t perChip = Watermark::samplesPerChip(_config);
    for (size_t i = 0; i < count; i++) {
        // _sampleIndex counts every sample, marked or not, so periods run on across calls.
        const uint64_t p = _sampleIndex % period;
        if (p < sequence) {
            const float x = samples[i];
            const float chip = _chips[_chipPosition];
            // At x = 10000 and strength 0.3, d = (0.305 x 0.6 + 0.4) x 0.3 x 10000 ≈ 1749.3, so
            // chip +1 gives 11749 and chip -1 gives 8250 after truncation toward zero.
            const float d = (std::fabs(x) / 32768.0f * 0.6f + 0.4f) * _config.signatureStrength * x * chip;
            const float marked = std::trunc(x + d);
            // Clamped before the cast: 32000 with chip +1 would reach about 41465.
            samples[i] = static_cast<int16_t>(marked > 32767.0f ? 32767.0f : (marked < -32768.0f ? -32768.0f : marked));
            if (++_chipSamples >= perChip) {
                _chipSamples = 0;
                _chipPosition = (_chipPosition + 1) % Watermark::kChips;
            }
        } else if (p == sequence) {
            _chipPosition = 0;
            _chipSamples = 0;
        }
        _sampleIndex++;
    }
    _calls++;
    _samplesSeen += count;
}

bool WatermarkEmbedder::detect(const int16_t* samples, size_t count) {
    if (samples == nullptr) {
        throw std::invalid_argument("Buffer cannot be null");
    }
    if (!_history.holdsState()) {
        return false;
    }
    _history.append(samples, count);
    _sinceLastCheck += count;
    // At 8000 Hz a check needs 800 new samples.
    if (_sinceLastCheck < _config.sampleRate / 10) {
        return false;
    }
    _sinceLastCheck = 0;
    const size_t sequence = static_cast<size_t>(Watermark::sequenceSamples(_config));
    if (_history.fill() < sequence) {
        return false;
    }
    const size_t spare = _history.fill() - sequence;
    const size_t limit = (spare < 256) ? spare : 256;
    double best = 0.0;
    for (size_t offset = 0; offset < limit; offset += 16) {
        const double r = _history.correlate(_chips, Watermark::samplesPerChip(_config), offset, false);
        if (r > best) {
            best = r;
        }
    }
    _lastCorrelation = best;
    const bool detected = best > _config.correlationThreshold;
    if (detected) {
        _detections++;
    }
    return detected;
}

// The identifier, configuration and chips stay as they are.
void WatermarkEmbedder::reset() {
    _chipPosition = 0;
    _chipSamples = 0;
    _sampleIndex = 0;
    _history.clear();
    _sinceLastCheck = 0;
    _lastCorrelation = 0.0;
    _detections = 0;
    _calls = 0;
    _samplesSeen = 0;
}
