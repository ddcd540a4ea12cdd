/*
 * Plays queued RTP audio out on each poll from the output device and keeps the jitter queue's
 * levels. pollSourceAudio works under _lock. It records poll timing, sheds audio held past the
 * lateness bound and finishes the packet in _current. While the queue is released it then takes
 * packets from the queue, and goes back to buffering when the queue runs dry or sits below the
 * release threshold. updateQueueLimits derives the minimum, maximum, hard limit and release
 * threshold from the profile, measured jitter, loss and underruns. trimQueueIfNecessary and
 * shedPastLatenessBound cut samples from the queue head against those levels, and emptied entries
 * are spliced onto _spare.
 */
#include "tessal/media/rtp/InboundRtpProcessor.h"

#include <algorithm>
#include <cstring>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "tessal/media/processing/AudioUtils.h"
#include "tessal/media/rtp/IInboundRtpProcessorOwner.h"
#include "tessal/media/rtp/RtpPacket.h"

// Playout to the output device's poll, and the queue's levels, trimming and
// return to buffering.

namespace {

// Shared by every processor: the periodic state line is written on every 16th
// update across all of them.
std::atomic<uint64_t> g_periodicUpdates{0};

// Converts millisecond profile settings into sample counts, e.g. a jitterMaxMs of 300 gives a hard
// limit of 2400 samples.
constexpr uint64_t kSamplesPerMs = 8;

}  // namespace

// ---------------------------------------------------------------------------
// Playout
// ---------------------------------------------------------------------------

bool InboundRtpProcessor::getSourceMixParameters(bool& muted, int32_t& leftPercent, int32_t& rightPercent,
                                                 int32_t& gainPercent) {
    // The owner's per-processor traits win. The group's receive state is used only when the owner
    // declines, so this method always reports success.
    if (_owner->getRxAudioTraits(this, muted, leftPercent, rightPercent, gainPercent)) {
        return true;
    }
    IInboundRtpProcessorOwner::GroupRxAudioState state;
    _owner->getGroupRxAudioState(state);
    // Muted when the group's receive is muted, or while transmitting on a group that is not full
    // duplex.
    muted = state.rxMuted || (state.transmitting && !state.fullDuplex);
    leftPercent = state.leftPercent;
    rightPercent = state.rightPercent;
    gainPercent = state.gainPercent;
    return true;
}

// Writes n samples from the packet's read position at buffer+offset. Mixing adds onto what is
// there, and otherwise the samples overwrite it. A specializer mute leaves the buffer untouched
// when mixing and writes silence when not. Samples are taken from the packet even when silenced,
// so playout still advances. The caller keeps n within the packet's remaining samples and the
// buffer's room.
void InboundRtpProcessor::serve(RtpPacket* packet, int16_t* buffer, size_t offset, size_t n, bool mix) {
    const int16_t* source = packet->getReadPosition();
    if (_notify) {
        _owner->onAudioPolled(this, source, n);
    }
    if (!_silenced) {
        if (mix) {
            if (!_mutedBySpecializer) {
                AudioUtils::mixSamples(source, buffer + offset, n);
            }
        } else if (_mutedBySpecializer) {
            std::memset(buffer + offset, 0, n * sizeof(int16_t));
        } else {
            std::memcpy(buffer + offset, source, n * sizeof(int16_t));
        }
    }
    packet->takeSamples(n);
}

// Fills up to count samples and returns how many were written, or 0 when silenced even though the
// queue still advanced. Owner callbacks are made only after the lock is released.
size_t InboundRtpProcessor::pollSourceAudio(int16_t* buffer, size_t count, bool mix) {
    size_t taken = 0;
    bool drained = false;
    bool reportHints = false;
    _JitterBufferHints_t hints;
    {
        std::lock_guard<std::mutex> guard(_lock);
        updatePollStatistics(count);
        if (count == 0) {
            TESSAL_LOGF(_tag, "maxSamples == 0");
            // Statistics and the poll time are already updated, so a zero-size poll still counts
            // toward the average request size.
            return 0;
        }
        // Uses the poll time just stored by updatePollStatistics.
        shedPastLatenessBound(_lastPollMs);

        // 3. The packet being played first.
        if (_current != nullptr) {
            // E.g. 160 samples left in the current packet and a count of 80: 80 are served and the
            // packet stays current for the next poll.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(_current->getRemainingSamples(), count));
            serve(_current, buffer, 0, n, mix);
            taken += n;
            if (_current->getRemainingSamples() == 0) {
                releaseCurrent();
            }
        }

        // 4. Then the queue.
        if (taken < count) {
            bool stopped = false;
            while (taken < count) {
                if (!_queueReleased) {
                    // Recomputed on every pass while buffering, because settling and the smoothed
                    // poll period both move the threshold.
                    _release = computeReleaseThreshold();
                    if (_samplesInQueue < _release) {
                        if (detailed()) {
                            logQueueState(ILogger::Debug, "buffering");
                        }
                        logStateInfo("pollSourceAudio - queue is buffering");
                        stopped = true;
                        break;
                    }
                    _queueReleased = true;
                    if (detailed()) {
                        logQueueState(ILogger::Info, "------> release_queue");
                    }
                    logStateInfo("pollSourceAudio - releasing queue");
                    // A zero threshold can release an empty queue; that counts as buffering again,
                    // not as an underrun.
                    if (_queue.empty()) {
                        logStateInfo("pollSourceAudio - queue is but released, return to buffering");
                        returnToBuffering();
                        stopped = true;
                        break;
                    }
                }
                if (_queue.empty()) {
                    // Each underrun restarts the ager countdown, so forgiving it needs a full ager
                    // cycle of continuous playout.
                    _underruns++;
                    _agerCountdown = _profile.jitterUnderrunReductionAger;
                    if (detailed()) {
                        logQueueState(ILogger::Error, "------> underrun_queue_dry");
                    }
                    returnToBuffering();
                    logStateInfo("pollSourceAudio - queue has run dry, return to buffering");
                    stopped = true;
                    break;
                }

                Entry& head = _queue.front();
                RtpPacket* packet = head.packet;
                const uint64_t remaining = packet->getRemainingSamples();
                // _samplesInQueue must cover every queued packet's remaining samples. A shortfall
                // means the counters are out of step, and the process is aborted.
                if (_samplesInQueue < remaining) {
                    TESSAL_LOGF(_tag,
                                "pollSourceAudio - _samplesInQueue %zu is less than the packet we're extracting %zu!!!",
                                static_cast<size_t>(_samplesInQueue), static_cast<size_t>(remaining));
                    PlatformAbort();
                }
                // The whole packet leaves the queue count at once. Whatever is not served now
                // stays in _current, which the queue count does not include.
                _samplesInQueue -= remaining;
                if (detailed()) {
                    char label[48];
                    snprintf(label, sizeof(label), "consumed %zu", static_cast<size_t>(remaining));
                    logQueueState(ILogger::Debug, label);
                }
                // Gap check, skipped while nothing has been played. E.g. last played 10 and head
                // 13: 10 < 12, so 13-10-1 = 2 packets are counted lost.
                if (_lastPlayedSequence != 0 &&
                    static_cast<int32_t>(_lastPlayedSequence) < static_cast<int32_t>(head.sequence) - 1) {
                    const uint32_t missing = static_cast<uint32_t>(head.sequence) - _lastPlayedSequence - 1;
                    _packetsLost += missing;
                    if (detailed()) {
                        TESSAL_LOGW(_tag, "#JB# missing_packets ssrc=0x%08X last_seq=%u current_seq=%u missing=%u",
                                    _ssrc, _lastPlayedSequence, head.sequence, missing);
                    }
                }
                _lastPlayedSequence = head.sequence;
                _lastPlayedTimestamp = head.timestamp;
                _current = packet;
                _currentArrivedAtMs = head.arrivedAtMs;
                // The packet now belongs to _current. Clearing the entry keeps the spare node from
                // pointing at it.
                head.packet = nullptr;
                _spare.splice(_spare.begin(), _queue, _queue.begin());

                // Limited by the room left in this poll, so a long packet can end up partly in
                // _current.
                const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, count - taken));
                serve(_current, buffer, taken, n, mix);
                taken += n;
                if (_current->getRemainingSamples() == 0) {
                    releaseCurrent();
                }
            }

            if (stopped) {
                // Any stop breaks continuous playout, so the aging accumulator starts over.
                _playoutAccumulatorMs = 0;
            } else {
                // 5. Continuous playout ages the underruns away.
                _playoutAccumulatorMs += taken / kSamplesPerMs;
                // The accumulator is not reset here, so once past the threshold every poll ticks
                // the countdown. With an ager of 3, one underrun is forgiven per 3 polls. An ager
                // of 0 or less forgives one on every poll.
                if (_playoutAccumulatorMs >=
                        static_cast<uint64_t>(std::max(0, _profile.jitterUnderrunReductionThresholdMs)) &&
                    _underruns > 0) {
                    if (_agerCountdown > 0) {
                        _agerCountdown--;
                    }
                    if (_agerCountdown <= 0) {
                        _underruns--;
                        _agerCountdown = _profile.jitterUnderrunReductionAger;
                    }
                }
            }
        }

        if (taken > 0) {
            _servedPolls.fetch_add(1, std::memory_order_relaxed);
        }

        // 6. Played out after an end of transmission.
        if (_drainNotify && _queue.empty() && _current == nullptr) {
            _drainNotify = false;
            drained = true;
        }

        // A run of polls served in full settles the playout.
        if (!_settled && taken == count && ++_settlePolls >= kPollsToSettle) {
            _settled = true;
            if (_startHints.releaseSamples != 0 || _startHints.minSamples != 0) {
                updateQueueLimits();  // its own levels from now on
            }
        }
        reportHints = hintsToReport(_lastPollMs, hints);
    }
    // The owner's callbacks run outside _lock.
    if (reportHints) {
        _owner->onInboundProcessorJitterBufferHintsUpdate(&hints);
    }
    if (drained) {
        _owner->onInboundRtpProcessorDrained(_ssrc);
    }
    // _silenced is read after the lock is released.
    return _silenced ? 0 : taken;
}

// Keeps the average request size over up to 999 polls and a smoothed poll period. The first poll
// only records its time.
void InboundRtpProcessor::updatePollStatistics(size_t requested) {
    // On the 1000th poll the average restarts from this request alone, so it follows recent
    // request sizes.
    if (_pollCount + 1 > 999) {
        _pollCount = 1;
        _pollTotal = requested;
    } else {
        _pollCount++;
        _pollTotal += requested;
    }
    const uint64_t nowMs = _owner->steadyNowMs();
    if (_lastPollMs != 0) {
        const uint64_t d = nowMs - _lastPollMs;
        // Gaps of 0 ms or of 10 s and more are ignored, so pauses in polling do not distort the
        // period.
        if (d > 0 && d < 10000) {
            const double dd = static_cast<double>(d);
            // Moves one eighth of the way toward the new gap, e.g. a period of 20 ms and a gap of
            // 28 ms give 21 ms.
            _pollPeriodMs = (_pollPeriodMs == 0.0) ? dd : _pollPeriodMs + (dd - _pollPeriodMs) / 8.0;
        }
    }
    _lastPollMs = nowMs;
}

// Reports the release and minimum levels only once settled, and at most once per
// kHintsReportIntervalMs. Zero levels and unchanged values are skipped.
bool InboundRtpProcessor::hintsToReport(uint64_t nowMs, _JitterBufferHints_t& hints) {
    if (!_settled || (_hintsReported && nowMs - _lastHintsReportMs < kHintsReportIntervalMs)) {
        return false;
    }
    hints.releaseSamples = _release;
    hints.minSamples = _min;
    // An unchanged value does not update _lastHintsReportMs, so after the interval this check runs
    // again on every poll until a change is reported.
    if (hints.releaseSamples == 0 || hints.minSamples == 0 || (_hintsReported && hints == _lastHints)) {
        return false;
    }
    _hintsReported = true;
    _lastHints = hints;
    _lastHintsReportMs = nowMs;
    return true;
}

// ---------------------------------------------------------------------------
// Queue management
// ---------------------------------------------------------------------------

bool InboundRtpProcessor::isHealthy() const {
    // Healthy means no outstanding underruns and loss under 10 %, e.g. 5 lost of 40 received is
    // 12.5 % and unhealthy. With nothing received there is no loss to judge.
    if (_underruns > 0) {
        return false;
    }
    if (_packetsReceived == 0) {
        return true;
    }
    return static_cast<double>(_packetsLost) * 100.0 / static_cast<double>(_packetsReceived) < 10.0;
}

// Below the hard limit, trimming only happens outside release-on-transmit-end mode, with a trim
// cap set and no underruns. At or above the hard limit the queue is forced to release, and the
// excess is trimmed only when healthy.
void InboundRtpProcessor::trimQueueIfNecessary() {
    const uint64_t maxTrim =
        _profile.jitterMaxTrimMs > 0 ? static_cast<uint64_t>(_profile.jitterMaxTrimMs) * kSamplesPerMs : 0;
    uint64_t trim = 0;

    if (_samplesInQueue < _hardLimit) {
        if (_profile.mode == ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd || maxTrim == 0 || _underruns > 0) {
            return;
        }
    } else {
        _queueReleased = true;
        if (detailed()) {
            logQueueState(ILogger::Info, "overflow_force_trim");
        }
        if (isHealthy()) {
            TESSAL_LOG_LIMITED(TESSAL_LOGW, _tag, _owner, "jitter buffer overflow detected - forcing trim & release");
            // E.g. 2600 queued against a hard limit of 2400 gives a trim of 200, which the trim
            // cap below may still reduce.
            trim = _samplesInQueue - _hardLimit;
        } else {
            const double loss = _packetsReceived > 0
                                    ? static_cast<double>(_packetsLost) * 100.0 / static_cast<double>(_packetsReceived)
                                    : 0.0;
            TESSAL_LOG_LIMITED(
                TESSAL_LOGW, _tag, _owner,
                "jitter buffer overflow detected - releasing queue only (no trim, underruns=%zu loss=%.1f%%)",
                static_cast<size_t>(_underruns), loss);
        }
    }

    // Clip a queue that has stayed well above its maximum.
    if (_profile.jitterMaxExceededClipPerc > 0) {
        // The clip level is max raised by the percentage, e.g. 50 % of a max of 1600 gives 2400.
        const uint64_t clipLevel = (static_cast<uint64_t>(_profile.jitterMaxExceededClipPerc) + 100) * _max / 100;
        if (_samplesInQueue < clipLevel) {
            _clipStartMs = 0;
        } else {
            const uint64_t nowMs = _owner->steadyNowMs();
            if (_clipStartMs == 0) {
                _clipStartMs = nowMs;
            }
            // The queue must stay above the clip level for the hang time. A hang of 0 or less
            // clips on the first call above it.
            if (nowMs - _clipStartMs >= static_cast<uint64_t>(std::max(0, _profile.jitterMaxExceededClipHangMs))) {
                _clipStartMs = 0;
                // Trims down to the midpoint of min and max, replacing any forced trim. E.g. 2500
                // queued, max 1600 and min 800: 900 + 400 = 1300 trimmed, leaving 1200.
                trim = _samplesInQueue - _max + (_max - _min) / 2;
                TESSAL_LOG_LIMITED(TESSAL_LOGW, _tag, _owner,
                                   "samples in queue of %zu significantly exceeds max of %zu, should clip %zu samples",
                                   static_cast<size_t>(_samplesInQueue), static_cast<size_t>(_max),
                                   static_cast<size_t>(trim));
            }
        }
    }

    // Percentage trim towards the target level.
    if (trim == 0 && _samplesInQueue < _hardLimit && _profile.jitterTrimPercentage > 0) {
        const bool lowLatency = _profile.mode == ConfigurationObjects::RtpProfile::jmLowLatency;
        // A factor under 1 leaves the maximum below the minimum: aim at the minimum.
        const uint64_t target = lowLatency || _max <= _min ? _min : _min + (_max - _min) / 2;
        if (target < _samplesInQueue && _samplesInQueue > _optimal) {
            const double share = static_cast<double>(_profile.jitterTrimPercentage) / 100.0;
            // Low latency trims a share of the excess over the optimal level. Otherwise it trims a
            // share of the target itself, e.g. 10 % of 1200 gives 120.
            trim = static_cast<uint64_t>(share * static_cast<double>(lowLatency ? _samplesInQueue - _optimal : target));
        }
    }

    // The cap limits every kind of trim, including the forced and clip trims.
    if (maxTrim != 0 && trim > maxTrim) {
        trim = maxTrim;
    }
    if (trim == 0) {
        return;
    }

    // Oldest first; the packet being played is not touched.
    uint64_t left = trim;
    uint64_t done = 0;
    while (left > 0) {
        if (_queue.empty()) {
            TESSAL_LOGE(_tag, "out-of-sync [1] detected in jitter buffer - resetting");
            resetQueueNoLock();
            return;
        }
        Entry& head = _queue.front();
        // takeSamples may take fewer than asked when the head packet is shorter, so the loop goes
        // on to the next packet.
        const uint64_t got = head.packet->takeSamples(left);
        // Stops _samplesInQueue from wrapping below zero if it disagrees with the packets.
        if (got > _samplesInQueue) {
            TESSAL_LOGE(_tag, "out-of-sync [2] detected in jitter buffer - resetting");
            resetQueueNoLock();
            return;
        }
        _samplesInQueue -= got;
        _samplesTrimmed += got;
        left -= got;
        done += got;
        if (head.packet->getRemainingSamples() == 0) {
            // Unlike played packets, a fully trimmed packet is released here, since it never
            // becomes current.
            head.packet->release();
            head.packet = nullptr;
            _spare.splice(_spare.begin(), _queue, _queue.begin());
        }
    }

    if (done > 0) {
        if (detailed()) {
            char label[48];
            snprintf(label, sizeof(label), "trimmed %zu samples", static_cast<size_t>(done));
            logQueueState(ILogger::Debug, label);
        }
        // Trimming a buffering queue releases it, so the next poll plays straight away.
        if (!_queueReleased) {
            logStateInfo("trimQueueIfNecessary - releasing queue after trimming samples");
            _queueReleased = true;
        }
    }
}

// A bound of 0 disables shedding. It only starts when the oldest queued packet arrived more than
// bound ms ago.
void InboundRtpProcessor::shedPastLatenessBound(uint64_t nowMs) {
    const uint64_t bound = _latenessBoundMs.load(std::memory_order_relaxed);
    if (bound == 0 || _queue.empty() || nowMs <= _queue.front().arrivedAtMs + bound) {
        return;
    }
    // Kept: the newest packets up to the release threshold, none past the
    // bound. Oldest first; the packet being played is not touched.
    const uint64_t keep = computeReleaseThreshold();
    uint64_t shed = 0;
    while (!_queue.empty()) {
        Entry& head = _queue.front();
        const uint64_t samples = head.packet->getRemainingSamples();
        // Stale packets always go. Shedding stops at the first packet that is in bound and whose
        // removal would drop the queue below keep. E.g. keep 800 and 1000 queued: a 160-sample
        // head leaves 840 and goes, and the next would leave 680, so it stays.
        if (nowMs <= head.arrivedAtMs + bound && _samplesInQueue - samples < keep) {
            break;
        }
        _samplesInQueue -= samples;
        shed += samples;
        // Shed rather than lost: the next packet played follows this one.
        _lastPlayedSequence = head.sequence;
        _lastPlayedTimestamp = head.timestamp;
        head.packet->release();
        head.packet = nullptr;
        _spare.splice(_spare.begin(), _queue, _queue.begin());
    }
    _samplesTrimmed += shed;
    TESSAL_LOG_LIMITED(TESSAL_LOGW, _tag, _owner,
                       "jitter buffer held audio past its lateness bound of %lu ms - shed %lu samples, %lu kept",
                       static_cast<unsigned long>(bound), static_cast<unsigned long>(shed),
                       static_cast<unsigned long>(_samplesInQueue));
    if (_queue.empty() && _queueReleased) {
        // Nothing left to play: buffer afresh, without counting an underrun.
        returnToBuffering();
    }
}

// Drops the current and queued packets and clears sequence, timestamp and jitter tracking.
// Cumulative counters such as received, lost, trimmed and underruns are kept.
void InboundRtpProcessor::resetQueueNoLock() {
    if (detailed()) {
        logSettings("restart");
    }
    releaseCurrent();
    releaseQueue(_queue);
    _samplesInQueue = 0;
    setQueueReleased(false, "resetQueueNoLock", 542);
    _previousSequence = 0;
    _previousTimestamp = 0;
    _lastPlayedSequence = 0;
    _lastPlayedTimestamp = 0;
    _previousProcessedMs = 0;
    _jitterMs = 0.0;
    _overflows = 0;
    _markerRun = 0;
    _clipStartMs = 0;
    // With jitter reset to 0, the limits recomputed here start from the optimal level again.
    returnToBuffering();
}

// The next poll plays nothing until the queue refills to the release threshold. periodicUpdate
// recomputes the limits for that wait.
void InboundRtpProcessor::returnToBuffering() {
    _queueReleased = false;
    if (detailed()) {
        TESSAL_LOGE(_tag, "#JB# ------> return to buffering");
    }
    setQueueReleased(false, "returnToBuffering", 693);
    periodicUpdate();
}

void InboundRtpProcessor::setQueueReleased(bool released, const char* operation, int line) {
    _queueReleased = released;
    TESSAL_LOGD(_tag, "%s:%d: _queueReleased = %s", operation, line, released ? "true" : "false");
}

void InboundRtpProcessor::periodicUpdate() {
    updateQueueLimits();
    // The counter is shared by all processors, so the periodic line appears on every 16th update
    // overall, not per processor.
    const uint64_t n = g_periodicUpdates.fetch_add(1) + 1;
    if (n % 16 == 0 && detailed()) {
        logQueueState(ILogger::Debug, "periodic");
    }
}

// Twice the average poll request, scaled by outstanding underruns plus one, e.g. an average of 160
// with 1 underrun gives 640. Before any polls it falls back to the force-trim setting or 4800.
uint64_t InboundRtpProcessor::computeOptimalSamples() const {
    if (_pollCount != 0 && _pollTotal != 0) {
        const uint64_t product = 2 * (_pollTotal / _pollCount) * (_underruns + 1);
        return product != 0 ? product : 4800;
    }
    if (_profile.jitterForceTrimAtMs > 0) {
        return kSamplesPerMs * static_cast<uint64_t>(_profile.jitterForceTrimAtMs);
    }
    return 4800;
}

// The hard limit is jitterMaxMs in samples and the cap is two thirds of that; negative settings
// count as 0.
void InboundRtpProcessor::updateQueueLimits() {
    const uint64_t maxMs = static_cast<uint64_t>(std::max(0, _profile.jitterMaxMs));
    _hardLimit = maxMs * kSamplesPerMs;
    _cap = static_cast<uint64_t>(static_cast<double>(maxMs * kSamplesPerMs) * 2.0 / 3.0);
    _optimal = computeOptimalSamples();

    // Five times the measured jitter, capped at jitterMaxMs, e.g. 12 ms of jitter with a max of
    // 300 gives 60 ms, or 480 samples.
    const double jitterTerm = std::min(static_cast<double>(maxMs), 5.0 * _jitterMs) * kSamplesPerMs;
    uint64_t lossTerm = 0;
    if (_packetsLost > 0) {
        // 16 samples per lost packet, up to 320 from 20 losses on.
        lossTerm = (2 * _packetsLost > 40) ? 320 : 2 * _packetsLost * kSamplesPerMs;
    }
    uint64_t minimum = _optimal + static_cast<uint64_t>(jitterTerm) + lossTerm;
    // The cap applies before the hints and the floor, so jitterMinMs can still lift the minimum
    // above the cap.
    minimum = std::min(minimum, _cap);
    // Until its own playout settles, the level the group's talkers settled on.
    if (!_settled && _startHints.minSamples != 0) {
        minimum = std::max(minimum, std::min(_startHints.minSamples, _cap));
    }
    const uint64_t floor = static_cast<uint64_t>(std::max(0, _profile.jitterMinMs)) * kSamplesPerMs;
    minimum = std::max(minimum, floor);
    if (_underruns > 1) {
        // E.g. 3 underruns and a minimum of 600 give 1800, limited to the cap.
        minimum = std::min(minimum * _underruns, _cap);
    }
    _min = minimum;
    // A factor of 0 or less gives a max of 0.
    _max = minimum * static_cast<uint64_t>(std::max(0, _profile.jitterMaxFactor));
    // The release threshold depends on _min, so it is computed last.
    _release = computeReleaseThreshold();
}

// Before settling, a hinted release is used, capped at min. Otherwise it is jitter plus the poll
// period (at least 60 ms), capped at two thirds of jitterMaxMs and raised to jitterMinMs, never
// above min. E.g. jitter 10 ms and a period of 20 ms use 60 ms, so 70 ms gives 560 samples.
uint64_t InboundRtpProcessor::computeReleaseThreshold() const {
    if (!_settled && _startHints.releaseSamples != 0) {
        return std::min(_startHints.releaseSamples, _min);
    }
    const double period = _pollPeriodMs > 0.0 ? std::max(_pollPeriodMs, 60.0) : 60.0;
    // Negative depths count as 0, as in the other queue levels.
    double x = std::min(static_cast<double>(std::max(0, _profile.jitterMaxMs)) * 2.0 / 3.0, _jitterMs + period);
    x = std::max(x, static_cast<double>(std::max(0, _profile.jitterMinMs)));
    const uint64_t release = static_cast<uint64_t>(x * kSamplesPerMs);
    return std::min(release, _min);
}
