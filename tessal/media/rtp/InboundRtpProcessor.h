#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <list>
#include <mutex>

#include "config/RtpProfile.h"
#include "tessal/media/audio/IAudioSource.h"
#include "tessal/media/rtp/Attacher.h"
#include "tessal/media/rtp/InboundTalkerRecord.h"

class IDecoder;
class IInboundRtpProcessorOwner;
namespace AudioUtils {
class Vad;
}
class IInboundTimeline;
class IInboundTimelineEvent;
class RtpPacket;

// The jitter buffer and decoder of one received SSRC (one talker) of an audio
// group. The group's receive task hands it every decrypted RTP datagram of the
// SSRC (process); it reads the talker information of the group header
// extension, filters packets, decodes them with a decoder made by the payload
// table, conceals short gaps and keeps the decoded packets in a queue ordered
// by sequence number. The group's output device polls it as an audio source
// (pollSourceAudio): the queue buffers until it holds the release threshold,
// then plays until it runs dry; its levels follow the measured jitter, the
// poll rhythm, losses and underruns, and an overfull queue is trimmed.
//
// Once its playout has settled, a processor reports the levels it settled on
// to its group (jitter-buffer hints); the group averages its talkers' reports
// and starts every new processor from the averages, so that a new talker's
// buffer begins where the group's talkers settled instead of relearning from
// nothing. A processor started without hints (0, 0) learns from nothing.
//
// While its output flag is clear (the group has neither an output device nor
// bridge targets) a processor keeps track of its talker and reports what
// changed, but decodes nothing for playout and queues nothing; a timeline or a
// voice-activity detector still gets the decoded audio.
//
// Sample counts are 16-bit samples and levels are converted from milliseconds
// at 8 samples per millisecond, whatever the engine's format. All times are
// milliseconds of the owner's steady clock.
//
// Threads: process() and pollSourceAudio() run on "engineMainQ" and take the
// processor's lock, as do logStats(), isReadyForRemoval(), resetTalkerState()
// and the destructor; isInactiveBeyond() reads atomics without it. The
// group's setters are called on "engineMainQ". process() and
// pollSourceAudio() are on the packet path: packets and their samples come
// from the engine's pool and go back to it, queue nodes are reused, and no
// log text is formatted unless its line is enabled.
class InboundRtpProcessor : public IAudioSource, public Attacher {
public:
    // Out flags of process(), in order.
    enum OutFlag_t : size_t {
        ofQueued = 0,
        ofTxFlagsChanged,
        ofPriorityChanged,
        ofAliasChanged,
        ofNodeIdChanged,
        ofEndOfTransmission,
        ofRxRestarted,
        ofTxIdChanged,
        ofVoiceActivityChanged,  // only with a voice-activity detector
        kOutFlagCount
    };

    // Results of process().
    enum Result_t : int32_t {
        rcQueued = 0,
        rcSubTagMismatch = 4,
        rcNoPayload = 5,
        rcNoDecoder = 6,
        rcDecodeFailed = 7,
        rcNoPacket = 8,
        rcLoadFailed = 9,
        rcDecoderStartFailed = 10,
        rcLate = 11,
        rcDuplicate = 12,
        rcIgnored = 16
    };

    enum AliasMode_t : int32_t { amDefaultAlias = 0, amFromSsrc = 1 };

    // Counters and levels, as the statistics lines print them.
    struct Statistics {
        uint64_t packetsReceived = 0;
        uint64_t packetsLost = 0;
        uint64_t packetsDiscarded = 0;
        uint64_t samplesTrimmed = 0;
        uint64_t underruns = 0;
        uint64_t overflows = 0;  // nothing raises it
        uint64_t samplesInQueue = 0;
        uint64_t minSamples = 0;
        uint64_t maxSamples = 0;
        uint64_t releaseSamples = 0;
        uint64_t optimalSamples = 0;
        double jitterMs = 0.0;
        bool queueReleased = false;
    };

    // The levels a settled playout reports to its group, in samples: the
    // release threshold and the minimum level of the queue. Both 0: none.
    struct _JitterBufferHints_t {
        uint64_t releaseSamples = 0;
        uint64_t minSamples = 0;
        bool operator==(const _JitterBufferHints_t&) const = default;
    };

    // Polls that play without running dry before the playout counts as
    // settled: the start-up hints apply until then, and reports begin then.
    static constexpr uint32_t kPollsToSettle = 50;
    // Reports of changed hints are at least this far apart.
    static constexpr uint64_t kHintsReportIntervalMs = 1000;

    // Copies the hints and the profile; reads TESSAL_PLC,
    // TESSAL_JB_LOG_DETAILED and TESSAL_RTP_CSV_LOG_BASE_NAME.
    InboundRtpProcessor(IInboundRtpProcessorOwner* owner, uint32_t ssrc, const _JitterBufferHints_t& hints,
                        const ConfigurationObjects::RtpProfile& profile);
    ~InboundRtpProcessor() override;
    InboundRtpProcessor(const InboundRtpProcessor&) = delete;
    InboundRtpProcessor& operator=(const InboundRtpProcessor&) = delete;

    // Processors alive in the process (the engine's "activeObjects").
    static int32_t getLiveCount();

    // ---- Intake -------------------------------------------------------------

    // One datagram of this SSRC. The caller has checked RTP version 2, no
    // CSRC and a length that covers the header and its extension. outFlags
    // (kOutFlagCount entries, may be null) say what changed about the talker.
    // arrivedAtMs: when the datagram reached the group's connection (0: now);
    // the audio played from it carries that time (getPlayingArrivalMs). The
    // jitter estimate does not use it: it compares the times at which the
    // packets are processed, so that a steady wait for the receive task
    // counts as no jitter.
    int32_t process(const uint8_t* bytes, size_t length, bool* outFlags, uint64_t arrivedAtMs = 0);

    // The alias from an RTCP CNAME: its first 16 characters, space padded
    // (all spaces for null).
    void setCname(const char* cname);

    // ---- Playout (IAudioSource) ----------------------------------------------

    bool getSourceMixParameters(bool& muted, int32_t& leftPercent, int32_t& rightPercent,
                                int32_t& gainPercent) override;
    // Returns the samples taken from the queue, or 0 while silenced.
    size_t pollSourceAudio(int16_t* buffer, size_t count, bool mix) override;

    // ---- Life and removal ---------------------------------------------------

    bool isInactiveBeyond(uint64_t nowMs, uint32_t factor) const;
    bool isReadyForRemoval(uint64_t nowMs);
    void onTransitionedToZombieState();
    void resetTalkerState();
    void logStats();

    // ---- Set by the owning group ----------------------------------------------

    void setExpectedSubTag(uint16_t tag) { _expectedSubTag = tag; }
    void setForcedPriority(int32_t priority) { _forcedPriority = priority; }
    void setAliasMode(int32_t mode) { _aliasMode = mode; }
    // 16 characters, space padded; null or empty means none.
    void setDefaultAlias(const char* alias);
    void setSilenced(bool silenced) { _silenced = silenced; }
    bool isSilenced() const { return _silenced; }
    void setMutedBySpecializer(bool muted) { _mutedBySpecializer = muted; }
    bool isMutedBySpecializer() const { return _mutedBySpecializer; }
    void setNotify(bool notify) { _notify = notify; }
    bool isNotify() const { return _notify; }
    // How late the talker's audio may still play, in ms after its datagram
    // reached the group (0, the default: no bound): a bridged talker's audio
    // past it would only be dropped on its way to the bridge targets. A poll
    // that finds the oldest queued packet past the bound sheds it, with
    // every queued packet past the bound and the older ones beyond the
    // release threshold, so that a backlog the group worked through late
    // (its datagrams waited for the receive task while the engine was short
    // of CPU) does not keep the playout behind the bound once the engine is
    // back on time. Shed samples count as trimmed, not as lost.
    void setLatenessBoundMs(uint64_t ms) { _latenessBoundMs = ms; }
    // Clear: nothing is decoded for playout or queued (default set).
    void setOutput(bool output) { _output = output; }
    bool isOutput() const { return _output; }
    // A voice-activity detector fed with the talker's decoded audio; the
    // processor takes a reference (null: none).
    void setVad(AudioUtils::Vad* vad);
    AudioUtils::Vad* getVad() const { return _vad; }
    void setRegisteredWithSpeaker(bool registered) { _registeredWithSpeaker = registered; }
    bool isRegisteredWithSpeaker() const { return _registeredWithSpeaker; }
    // The group's timeline (not owned; null for none) and the most audio one
    // receive event keeps (above 0 to apply).
    void setTimeline(IInboundTimeline* timeline, int32_t maxEventAudioMs);
    void setZombieUntilMs(uint64_t ms) { _zombieUntilMs = ms; }
    uint64_t getZombieUntilMs() const { return _zombieUntilMs; }

    // ---- Read by the owning group ---------------------------------------------

    uint32_t getSsrc() const { return _ssrc; }
    const char* getTag() const { return _tag; }
    // Consistent copies, taken under the lock.
    InboundTalkerRecord getTalker();
    Statistics getStatistics();
    // The statistics as they stood at the last markStatisticsReported (all
    // zero before it); the group's statistics report marks every processor.
    Statistics getLastReportedStatistics();
    void markStatisticsReported();
    // While the processor hands polled audio to its owner (onAudioPolled):
    // when the datagram of the packet being played reached the group.
    uint64_t getPlayingArrivalMs() const { return _currentArrivedAtMs; }
    // Polls that took audio from the processor, over its whole life.
    uint64_t getServedPolls() const { return _servedPolls; }
    bool isEndOfTransmission() const { return _endOfTransmission; }
    bool hasSeenHeaderExtension() const { return _headerExtensionSeen; }
    // The hints the processor started from.
    _JitterBufferHints_t getStartHints() const { return _startHints; }

private:
    // A queued packet with its two times: when it was processed (the clock of
    // the jitter estimate) and when its datagram reached the group (the clock
    // of the bridged audio's lateness bound).
    struct Entry {
        RtpPacket* packet = nullptr;
        uint64_t processedMs = 0;
        uint64_t arrivedAtMs = 0;
        uint16_t sequence = 0;
        uint32_t timestamp = 0;
    };
    using Queue = std::list<Entry>;

    // Everything below expects _lock held. The class's units follow its
    // concerns: InboundRtpProcessor.cpp (construction, life and removal, the
    // group's setters, the queue helpers below), InboundRtpProcessorIntake.cpp,
    // InboundRtpProcessorPlayout.cpp and InboundRtpProcessorReports.cpp.

    // Queue nodes and packets given back to the pool.
    void releaseQueue(Queue& queue);
    void releaseCurrent();

    // Intake (process).
    void readHeaderExtension(const uint8_t* bytes, size_t length, bool* outFlags, uint16_t& subTag, bool& ignored);
    void applyAliasFallback(bool* outFlags);
    size_t fillLostPackets(uint16_t sequence, uint32_t timestamp, int32_t payloadType, int16_t* scratch,
                           Queue& concealed, uint64_t processedMs, uint64_t arrivedAtMs);
    bool detectTalkSpurt(bool marker, uint16_t sequence, uint32_t timestamp);
    void updateJitter(uint64_t nowMs, uint32_t timestamp, bool marker, uint16_t sequence);
    int32_t insertPacket(Entry& entry, Queue& concealed, uint64_t concealedSamples, bool marker);
    void acceptUnplayed(RtpPacket* packet, uint64_t nowMs, uint16_t sequence, uint32_t timestamp, bool marker,
                        bool* outFlags);
    void detectVoiceActivity(const RtpPacket* packet, bool* outFlags);
    void updateTimelineEvent(const bool* outFlags, const RtpPacket* packet);
    void endTimelineEvent();

    // Playout (pollSourceAudio) and queue management.
    void serve(RtpPacket* packet, int16_t* buffer, size_t offset, size_t n, bool mix);
    void updatePollStatistics(size_t requested);
    bool hintsToReport(uint64_t nowMs, _JitterBufferHints_t& hints);
    void trimQueueIfNecessary();
    void shedPastLatenessBound(uint64_t nowMs);
    void resetQueueNoLock();
    void returnToBuffering();
    void setQueueReleased(bool released, const char* operation, int line);
    void periodicUpdate();
    void updateQueueLimits();
    uint64_t computeOptimalSamples() const;
    uint64_t computeReleaseThreshold() const;
    bool isHealthy() const;

    // Statistics and their lines.
    Statistics statisticsNoLock() const;
    void logQueueState(int32_t level, const char* label);
    void logStateInfo(const char* label);
    void logStatsNoLock();
    void logSettings(const char* label);
    void logPacket(int32_t level, const char* order, uint16_t sequence, uint32_t timestamp, bool marker);
    bool detailed() const { return _detailedLogging; }

    // Links: fixed at construction, but for the decoder, which intake makes
    // and replaces under _lock.
    IInboundRtpProcessorOwner* const _owner;
    IDecoder* _decoder = nullptr;  // owned
    const uint32_t _ssrc;
    char _tag[64];

    // Settings and switches: fixed at construction; intake writes the CSV
    // lines under _lock.
    ConfigurationObjects::RtpProfile _profile;
    bool _plcEnabled = true;
    bool _detailedLogging = false;
    bool _stateInfoLines = false;  // bit 0 of the engine's system flags
    FILE* _csvFile = nullptr;
    const _JitterBufferHints_t _startHints;

    // Talker: guarded by _lock; intake keeps it, the group reads a copy. The
    // end-of-transmission flag is read without the lock as well.
    InboundTalkerRecord _talker;
    bool _aliasChanged = false;
    std::atomic<bool> _endOfTransmission{false};

    // Set by the group on "engineMainQ". The alias, the timeline and its event
    // are guarded by _lock; the plain switches are read by intake on the same
    // queue; the atomics are read by playout too.
    uint16_t _expectedSubTag = 0;
    int32_t _forcedPriority = 0;
    int32_t _aliasMode = amDefaultAlias;
    char _defaultAlias[InboundTalkerRecord::kAliasBytes] = {};  // first byte 0: none
    std::atomic<bool> _silenced{false};
    std::atomic<bool> _mutedBySpecializer{false};
    std::atomic<bool> _notify{false};
    std::atomic<bool> _registeredWithSpeaker{false};
    std::atomic<bool> _output{true};
    std::atomic<uint64_t> _latenessBoundMs{0};
    AudioUtils::Vad* _vad = nullptr;  // one reference; guarded by _lock
    bool _voice = false;              // the detector's state at the last packet; guarded by _lock
    IInboundTimeline* _timeline = nullptr;
    int32_t _maxEventAudioMs = 0;
    IInboundTimelineEvent* _timelineEvent = nullptr;  // one reference
    uint64_t _zombieUntilMs = 0;

    // Queue; the members below are guarded by _lock. Intake fills the queue,
    // playout drains it.
    mutable std::mutex _lock;
    Queue _queue;
    Queue _spare;                      // nodes kept for reuse, packets null
    RtpPacket* _current = nullptr;     // being played
    uint64_t _currentArrivedAtMs = 0;  // when its datagram reached the group
    uint64_t _samplesInQueue = 0;      // remaining samples of the queue, _current excluded
    bool _queueReleased = false;

    // Sequence and timing: intake's and playout's; the atomics are also read
    // without the lock (isInactiveBeyond, hasSeenHeaderExtension).
    uint16_t _previousSequence = 0;
    uint32_t _previousTimestamp = 0;
    uint64_t _previousProcessedMs = 0;  // when the previous packet was processed
    uint16_t _lastPlayedSequence = 0;
    uint32_t _lastPlayedTimestamp = 0;
    std::atomic<uint64_t> _lastActivityMs{0};
    std::atomic<uint64_t> _txStartMs{0};
    bool _drainNotify = false;
    std::atomic<bool> _headerExtensionSeen{false};
    uint32_t _markerRun = 0;
    double _jitterMs = 0.0;

    // Statistics and levels: counted by intake and playout, kept by queue
    // management, read by the reports.
    uint64_t _packetsReceived = 0;
    uint64_t _packetsLost = 0;
    uint64_t _packetsDiscarded = 0;
    uint64_t _samplesTrimmed = 0;
    uint64_t _underruns = 0;
    uint64_t _overflows = 0;
    uint64_t _hardLimit = 0;
    uint64_t _cap = 0;
    uint64_t _optimal = 0;
    uint64_t _min = 0;
    uint64_t _max = 0;
    uint64_t _release = 0;
    Statistics _lastReported;

    // Poll statistics, underrun ageing and the clip timer: playout and queue
    // management.
    uint64_t _pollCount = 0;
    uint64_t _pollTotal = 0;
    uint64_t _lastPollMs = 0;
    double _pollPeriodMs = 0.0;
    int64_t _agerCountdown = 0;
    uint64_t _playoutAccumulatorMs = 0;
    uint64_t _clipStartMs = 0;

    std::atomic<uint64_t> _servedPolls{0};  // written by playout, read by the owner

    // Settling and the hints reports: playout's.
    uint32_t _settlePolls = 0;
    bool _settled = false;
    bool _hintsReported = false;
    _JitterBufferHints_t _lastHints;
    uint64_t _lastHintsReportMs = 0;

    // Set by intake once the talker is ignored; read before the lock.
    std::atomic<int32_t> _stickyResult{0};
};
