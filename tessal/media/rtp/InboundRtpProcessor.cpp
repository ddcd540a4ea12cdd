/*
 * Creates and tears down one processor per SSRC and counts live ones in a process-wide atomic. The
 * constructor reads environment switches and the owner's system flags, and may open a per-SSRC CSV
 * file. The group's setters and getTalker() each take _lock. Removal is decided from the activity
 * and transmission-start times together with the queue state. Released queue nodes are kept in
 * _spare, their packets released first.
 */
#include "tessal/media/rtp/InboundRtpProcessor.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/base/Logging.h"
#include "common/base/UtilsText.h"
#include "tessal/media/codecs/IDecoder.h"
#include "tessal/media/processing/Vad.h"
#include "tessal/media/rtp/IInboundRtpProcessorOwner.h"
#include "tessal/media/rtp/RtpPacket.h"

// Construction, life and removal, the group's setters and the queue helpers
// the other units share. Intake (with loss concealment), playout with queue
// management, and statistics with their lines have units of their own.

namespace {

std::atomic<int32_t> g_liveProcessors{0};
constexpr size_t kMaxCsvNameLength = 4096;

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

InboundRtpProcessor::InboundRtpProcessor(IInboundRtpProcessorOwner* owner, uint32_t ssrc,
                                         const _JitterBufferHints_t& hints,
                                         const ConfigurationObjects::RtpProfile& profile)
    : _owner(owner), _ssrc(ssrc), _profile(profile), _startHints(hints) {
    g_liveProcessors.fetch_add(1);
    // The tag carries this processor's address and its SSRC, so log lines of concurrent talkers
    // can be told apart.
    snprintf(_tag, sizeof(_tag), "IRP:%p:%u", static_cast<void*>(this), ssrc);
    _talker.clear();
    {
        std::lock_guard<std::mutex> guard(_lock);
        // Taken under _lock, the same way the destructor calls resetQueueNoLock.
        resetQueueNoLock();
    }
    _agerCountdown = _profile.jitterUnderrunReductionAger;

    _plcEnabled = Utils::getEnvBool("TESSAL_PLC", true);
    _detailedLogging = Utils::getEnvBool("TESSAL_JB_LOG_DETAILED", false);
    // Bit 0 of the engine's system flags turns on state info lines.
    _stateInfoLines = (_owner->getSystemFlags() & 1) != 0;

    // One file per talker: the variable names a base, the SSRC completes it,
    // so that talkers of the same process do not overwrite each other's lines.
    char base[kMaxCsvNameLength + 1];
    if (Utils::getEnv("TESSAL_RTP_CSV_LOG_BASE_NAME", base, sizeof(base)) && base[0] != '\0') {
        // A base of "rtp" and SSRC 1234 give the file name "rtp-1234".
        const std::string name = std::string(base) + "-" + std::to_string(ssrc);
        _csvFile = fopen(name.c_str(), "w");
        if (_csvFile != nullptr) {
            fputs("wallclock,wallclock_delta,jitter,marker,seq,ts\n", _csvFile);
            fflush(_csvFile);
            TESSAL_LOGI(_tag, "logging rtp packets to csv file [%s]", name.c_str());
        } else {
            TESSAL_LOGE(_tag, "cannot open csv file [%s]", name.c_str());
        }
    }

    TESSAL_LOGD(_tag, "created inbound processor");
    if (detailed()) {
        logSettings("start");
    }
}

InboundRtpProcessor::~InboundRtpProcessor() {
    g_liveProcessors.fetch_sub(1);
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (_decoder != nullptr) {
            // The decoder is stopped before it is deleted, with the lock held, so no other call on
            // this processor can use it meanwhile.
            _decoder->stop();
            delete _decoder;
            _decoder = nullptr;
        }
        resetQueueNoLock();
        releaseQueue(_spare);
        endTimelineEvent();
    }
    // The VAD reference is dropped after the lock is released.
    if (_vad != nullptr) {
        _vad->release();
        _vad = nullptr;
    }
    if (_csvFile != nullptr) {
        fclose(_csvFile);
        _csvFile = nullptr;
    }
    TESSAL_LOGD(_tag, "deleted inbound processor");
}

int32_t InboundRtpProcessor::getLiveCount() {
    return g_liveProcessors.load();
}

void InboundRtpProcessor::setDefaultAlias(const char* alias) {
    std::lock_guard<std::mutex> guard(_lock);
    std::memset(_defaultAlias, 0, sizeof(_defaultAlias));
    if (alias != nullptr && alias[0] != '\0') {
        // A given alias is space-padded and cut to the buffer size with no terminator, e.g. "bob"
        // becomes 'b','o','b' then spaces; null or empty leaves all zeros.
        std::memset(_defaultAlias, ' ', sizeof(_defaultAlias));
        std::memcpy(_defaultAlias, alias, std::min(std::strlen(alias), sizeof(_defaultAlias)));
    }
}

void InboundRtpProcessor::setVad(AudioUtils::Vad* vad) {
    std::lock_guard<std::mutex> guard(_lock);
    if (vad != nullptr) {
        // The new reference is taken before the old one is dropped, so setting the same VAD again
        // never releases it to zero in between.
        vad->addRef();
    }
    if (_vad != nullptr) {
        _vad->release();
    }
    _vad = vad;
}

void InboundRtpProcessor::setTimeline(IInboundTimeline* timeline, int32_t maxEventAudioMs) {
    std::lock_guard<std::mutex> guard(_lock);
    _timeline = timeline;
    _maxEventAudioMs = maxEventAudioMs;
}

InboundTalkerRecord InboundRtpProcessor::getTalker() {
    std::lock_guard<std::mutex> guard(_lock);
    return _talker;
}

// ---------------------------------------------------------------------------
// Queue nodes and packets, given back by intake, playout and teardown alike
// ---------------------------------------------------------------------------

void InboundRtpProcessor::releaseQueue(Queue& queue) {
    // Packets are released, and the emptied nodes go to _spare for reuse.
    for (Entry& e : queue) {
        if (e.packet != nullptr) {
            e.packet->release();
            e.packet = nullptr;
        }
    }
    // Splicing _spare into itself is not allowed, so releasing _spare clears its nodes instead.
    if (&queue != &_spare) {
        _spare.splice(_spare.begin(), queue);
    } else {
        queue.clear();
    }
}

void InboundRtpProcessor::releaseCurrent() {
    if (_current != nullptr) {
        _current->release();
        _current = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Life and removal
// ---------------------------------------------------------------------------

bool InboundRtpProcessor::isInactiveBeyond(uint64_t nowMs, uint32_t factor) const {
    const uint64_t lastActivity = _lastActivityMs.load();
    // Without a seen group header extension the plain inactivity limit applies; with one, the
    // signalled limit applies and is measured from the transmission start while no activity has
    // been recorded (zero).
    if (!_headerExtensionSeen.load()) {
        return nowMs - lastActivity >
               static_cast<uint64_t>(factor) * static_cast<uint64_t>(_profile.inboundProcessorInactivityMs);
    }
    const uint64_t reference = lastActivity != 0 ? lastActivity : _txStartMs.load();
    // With factor 5 and a signalled limit of 3000 ms the processor counts as inactive after 15000
    // ms.
    return nowMs - reference >
           static_cast<uint64_t>(factor) * static_cast<uint64_t>(_profile.signalledInboundProcessorInactivityMs);
}

bool InboundRtpProcessor::isReadyForRemoval(uint64_t nowMs) {
    if (!isInactiveBeyond(nowMs, 1)) {
        return false;
    }
    std::lock_guard<std::mutex> guard(_lock);
    // An empty queue, or one the speaker does not play from, cannot hold up removal.
    if (_samplesInQueue == 0 || !_registeredWithSpeaker) {
        return true;
    }
    if (_queueReleased) {
        // A released queue that still holds samples gets five times the inactivity limit to drain
        // before removal is allowed anyway.
        if (isInactiveBeyond(nowMs, 5)) {
            TESSAL_LOGD(_tag,
                        "queue has aged away, samples are still in queue, but the queue is too old - allowing removal");
            return true;
        }
        return false;
    }
    if (_profile.mode == ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd) {
        // Play what is left before the processor goes.
        TESSAL_LOGD(_tag, "queue not released but no recent activity - forcing queue release");
        // The next call then takes the released-queue branch and waits out the fivefold limit.
        _queueReleased = true;
        return false;
    }
    return true;
}

void InboundRtpProcessor::onTransitionedToZombieState() {
    std::lock_guard<std::mutex> guard(_lock);
    logStateInfo("onTransitionedToZombieState");
    endTimelineEvent();
}

void InboundRtpProcessor::resetTalkerState() {
    std::lock_guard<std::mutex> guard(_lock);
    _talker.clear();
    _endOfTransmission = false;
    _silenced = false;
    _pollCount = 0;
    _pollTotal = 0;
    _overflows = 0;
    _underruns = 0;
    _queueReleased = false;
    _lastPlayedTimestamp = 0;
    _lastPlayedSequence = 0;
    // Ending the event here lets the next transmission on this SSRC begin a new timeline event.
    endTimelineEvent();
}
