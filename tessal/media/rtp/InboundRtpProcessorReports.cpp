/*
 * Copies the processor's counters and queue levels for the group's reports and writes its
 * diagnostic lines. getStatistics and markStatisticsReported take _lock and copy through
 * statisticsNoLock. markStatisticsReported keeps its copy, which getLastReportedStatistics returns
 * until the next mark. The queue-state, state-info and NoLock writers read fields without taking
 * _lock, and the playout code calls them with it held. Each writer checks the global logger first,
 * and most check the level, so a disabled level costs no formatting.
 */
#include "tessal/media/rtp/InboundRtpProcessor.h"

#include <cstdarg>

#include "common/base/Logging.h"

// Statistics for the group's reports, and the statistics lines.

namespace {

// Names the profile's jitter mode for the settings line; unknown values print as "?".
const char* modeName(uint32_t mode) {
    switch (mode) {
        case ConfigurationObjects::RtpProfile::jmStandard:
            return "jmStandard";
        case ConfigurationObjects::RtpProfile::jmLowLatency:
            return "jmLowLatency";
        case ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd:
            return "jmReleaseOnTxEnd";
        default:
            return "?";
    }
}

// False when no logger is installed, so callers skip building the line.
bool logEnabled(int32_t level) {
    ILogger* logger = Logging::getLogger();
    return logger != nullptr && logger->isLevelEnabled(level);
}

// The format attribute lets the compiler check the arguments from position 4 against the format
// string at position 3.
void logAt(int32_t level, const char* tag, const char* format, ...) TESSAL_PRINTF_FORMAT(3, 4);
void logAt(int32_t level, const char* tag, const char* format, ...) {
    ILogger* logger = Logging::getLogger();
    if (logger == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    // Hands the argument list to the logger without checking the level; callers check it first.
    logger->writeLine(level, tag, format, args);
    va_end(args);
}

}  // namespace

// ---------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------

InboundRtpProcessor::Statistics InboundRtpProcessor::getStatistics() {
    // Taken under _lock so the fields are copied together, not in the middle of a poll.
    std::lock_guard<std::mutex> guard(_lock);
    return statisticsNoLock();
}

InboundRtpProcessor::Statistics InboundRtpProcessor::getLastReportedStatistics() {
    std::lock_guard<std::mutex> guard(_lock);
    // Default-constructed values until markStatisticsReported is first called.
    return _lastReported;
}

void InboundRtpProcessor::markStatisticsReported() {
    std::lock_guard<std::mutex> guard(_lock);
    // A later getStatistics can be compared with this copy to see what changed since the report.
    _lastReported = statisticsNoLock();
}

// Counters and current levels at this moment. underruns is the aged count, which continuous
// playout lowers, so it can go down between snapshots.
InboundRtpProcessor::Statistics InboundRtpProcessor::statisticsNoLock() const {
    Statistics s;
    s.packetsReceived = _packetsReceived;
    s.packetsLost = _packetsLost;
    s.packetsDiscarded = _packetsDiscarded;
    s.samplesTrimmed = _samplesTrimmed;
    s.underruns = _underruns;
    s.overflows = _overflows;
    s.samplesInQueue = _samplesInQueue;
    s.minSamples = _min;
    s.maxSamples = _max;
    s.releaseSamples = _release;
    s.optimalSamples = _optimal;
    s.jitterMs = _jitterMs;
    s.queueReleased = _queueReleased;
    return s;
}

// ---------------------------------------------------------------------------
// Statistics lines
// ---------------------------------------------------------------------------

void InboundRtpProcessor::logStats() {
    std::lock_guard<std::mutex> guard(_lock);
    logStatsNoLock();
}

void InboundRtpProcessor::logQueueState(int32_t level, const char* label) {
    if (!logEnabled(level)) {
        return;
    }
    // Loss is shown as 0 % until a packet has been received, avoiding a division by zero.
    const double lossPercent =
        _packetsReceived > 0 ? static_cast<double>(_packetsLost) * 100.0 / static_cast<double>(_packetsReceived) : 0.0;
    // bufMs is the queue length in ms at 8 samples per ms, e.g. 960 samples shows as 120.0.
    logAt(level, _tag,
          "#JB# %s jit=%.3f ms siq=%zu bufMs=%.1f min=%zu max=%zu rel=%zu opt=%zu under=%zu over=%zu pktsRx=%lu "
          "pktsLost=%lu (%.2f%%) discarded=%lu trimmed=%zu released=%d",
          label != nullptr ? label : "periodic", _jitterMs, static_cast<size_t>(_samplesInQueue),
          static_cast<double>(_samplesInQueue) / 8.0, static_cast<size_t>(_min), static_cast<size_t>(_max),
          static_cast<size_t>(_release), static_cast<size_t>(_optimal), static_cast<size_t>(_underruns),
          static_cast<size_t>(_overflows), static_cast<unsigned long>(_packetsReceived),
          static_cast<unsigned long>(_packetsLost), lossPercent, static_cast<unsigned long>(_packetsDiscarded),
          static_cast<size_t>(_samplesTrimmed), _queueReleased ? 1 : 0);
}

void InboundRtpProcessor::logStateInfo(const char* label) {
    // Written only when state-info lines are turned on and debug logging is enabled.
    if (!_stateInfoLines || !logEnabled(ILogger::Debug)) {
        return;
    }
    TESSAL_LOGD(_tag,
                "#JBSI#: %-42s rlsd=%d, jit=%5.3f, siq=%zu, min=%zu, max=%zu, trimmed=%zu, over=%zu, under=%zu, "
                "opt=%zu",
                label, _queueReleased ? 1 : 0, _jitterMs, static_cast<size_t>(_samplesInQueue),
                static_cast<size_t>(_min), static_cast<size_t>(_max), static_cast<size_t>(_samplesTrimmed),
                static_cast<size_t>(_overflows), static_cast<size_t>(_underruns), static_cast<size_t>(_optimal));
}

void InboundRtpProcessor::logStatsNoLock() {
    // Needs both detailed mode and debug logging.
    if (!detailed() || !logEnabled(ILogger::Debug)) {
        return;
    }
    const double lossPercent =
        _packetsReceived > 0 ? static_cast<double>(_packetsLost) * 100.0 / static_cast<double>(_packetsReceived) : 0.0;
    TESSAL_LOGD(_tag,
                "logStats: pktsRx=%lu, pktsLost=%lu (%.4f%%), pktsDiscarded=%lu, jit=%.4f, siq=%zu, min=%zu, max=%zu, "
                "trim=%zu, over=%zu, under=%zu, opt=%zu",
                static_cast<unsigned long>(_packetsReceived), static_cast<unsigned long>(_packetsLost), lossPercent,
                static_cast<unsigned long>(_packetsDiscarded), _jitterMs, static_cast<size_t>(_samplesInQueue),
                static_cast<size_t>(_min), static_cast<size_t>(_max), static_cast<size_t>(_samplesTrimmed),
                static_cast<size_t>(_overflows), static_cast<size_t>(_underruns), static_cast<size_t>(_optimal));
}

// Not gated here; resetQueueNoLock calls it only in detailed mode.
void InboundRtpProcessor::logSettings(const char* label) {
    TESSAL_LOGD(_tag,
                "#JB# settings %s ssrc=0x%08X mode=%s jitterMinMs=%d jitterMaxMs=%d jitterMaxFactor=%d "
                "jitterTrimPct=%d jitterMaxTrimMs=%d",
                label, _ssrc, modeName(_profile.mode), _profile.jitterMinMs, _profile.jitterMaxMs,
                _profile.jitterMaxFactor, _profile.jitterTrimPercentage, _profile.jitterMaxTrimMs);
    TESSAL_LOGD(_tag,
                "#JB# settings %s lateSeqRange=%d lateTsRangeMs=%d underrunThreshMs=%d underrunAger=%d "
                "forceTrimAtMs=%d maxExceededClipPct=%d maxExceededClipHangMs=%d inactivityMs=%d "
                "signalledInactivityMs=%d zombieLifetimeMs=%d",
                label, _profile.latePacketSequenceRange, _profile.latePacketTimestampRangeMs,
                _profile.jitterUnderrunReductionThresholdMs, _profile.jitterUnderrunReductionAger,
                _profile.jitterForceTrimAtMs, _profile.jitterMaxExceededClipPerc, _profile.jitterMaxExceededClipHangMs,
                _profile.inboundProcessorInactivityMs, _profile.signalledInboundProcessorInactivityMs,
                _profile.zombieLifetimeMs);
}

void InboundRtpProcessor::logPacket(int32_t level, const char* order, uint16_t sequence, uint32_t timestamp,
                                    bool marker) {
    // order is the caller's label for where the packet fell in arrival order, and siq is the queue
    // level at the time of logging.
    logAt(level, _tag, "#JB# pkt ssrc=0x%08X seq=%u ts=%u order=%s marker=%d siq=%zu", _ssrc, sequence, timestamp,
          order, marker ? 1 : 0, static_cast<size_t>(_samplesInQueue));
}
