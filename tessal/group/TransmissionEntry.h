#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>

#include "common/base/SmartBuffer.h"
#include "config/GroupAudio.h"
#include "tessal/group/SafeRingBuffer.h"
#include "tessal/media/rtp/GroupRtpHeaderExtension.h"
#include "tessal/media/codecs/IEncoder.h"
#include "tessal/media/processing/Resampler.h"

class ReferencedBuffer;

// One RTP stream a group transmits: its own transmissions (the group's
// _txRtp), the mixed bridged stream, and each bridged talker of a
// multistream target. The group's own stream uses only the RTP state; the
// bridged ones also the encoder, the PCM ring and the stream flags.
//
// Runs on "engineMainQ" like the group that owns it; only the PCM ring is
// shared (it has its own mutex). Owns its encoder, ring and resampler and one
// reference on each pending header extension.
struct TransmissionEntry {
    using PcmRing = SafeRingBuffer<short, 8000ul>;

    TransmissionEntry() { std::memset(alias, ' ', sizeof(alias)); }
    ~TransmissionEntry() { releasePendingHeaderExtensions(); }
    TransmissionEntry(const TransmissionEntry&) = delete;
    TransmissionEntry& operator=(const TransmissionEntry&) = delete;

    // Drops the entry's reference on every pending header extension.
    void releasePendingHeaderExtensions();
    // Frees what only a running stream needs: encoder, ring, resampler and
    // their buffers (a bridged talker's new stream makes them again).
    void releaseStreamResources();

    // ---- RTP state ----
    uint32_t ssrc = 0;
    uint32_t timestamp = 0;
    uint16_t sequence = 0;
    uint8_t markerPending = 0;
    bool resetNeeded = false;
    uint8_t headerExtension[GroupRtpHeaderExtension::kBufferBytes] = {};
    size_t headerExtensionLength = 0;
    // Transmit timing values.
    int32_t initialHeaderBurstRemaining = 0;
    int32_t trailingHeaderBurstRemaining = 0;
    uint64_t extensionCountdown = 0;  // packets until the extension is repeated
    uint64_t txStartedAt = 0;
    uint64_t lastTxEndedAt = 0;
    ConfigurationObjects::AdvancedTxParams txParams;
    uint8_t extensionFlags = 0;
    uint8_t alias[16];  // space-padded alias field
    uint8_t nodeId[16] = {};

    // Countdown of the mixed stream's extension.
    uint64_t packetsUntilExtension = 0;
    // A talker's own encoder (multistream) or the bridge encoder (mixing entry).
    std::unique_ptr<IEncoder> encoder;
    // The talker's queued PCM at 8000 Hz mono; made with the first audio.
    std::unique_ptr<PcmRing> pcm;
    // The deadlines of the blocks written into the ring, oldest first: the
    // samples up to ring position end (counted in pcmWritten) must leave by
    // deadlineMs. Past kPcmDeadlines blocks unplayed, a new block joins the
    // newest one and takes the earlier of the two deadlines.
    struct PcmDeadline {
        uint64_t end = 0;
        uint64_t deadlineMs = 0;
    };
    static constexpr size_t kPcmDeadlines = 16;
    PcmDeadline pcmDeadlines[kPcmDeadlines];
    size_t pcmDeadlineFirst = 0;
    size_t pcmDeadlineCount = 0;
    uint64_t pcmWritten = 0;  // samples written since the ring was made
    // The latest deadline of what was queued (audio or extension): the
    // stream's header-only packets leave by then or not at all.
    uint64_t lastDeadlineMs = 0;
    void notePcmWritten(size_t count, uint64_t deadlineMs);
    // The samples from ring position from on whose deadline passed at now
    // (0: none): the count to drop. Drops the blocks it covers.
    uint64_t takeLatePcm(uint64_t from, uint64_t now);
    uint64_t lastServedAt = 0;
    uint64_t lastActivityAt = 0;
    uint64_t lastAudioAt = 0;  // 0: never
    // Group header extensions waiting to ride on the next packets.
    std::deque<ReferencedBuffer*> pendingHeaderExtensions;
    bool flowing = false;
    bool finished = false;
    bool endPending = false;
    bool active = false;
    bool beginMarkersQueued = false;
    bool endFromTalker = false;
    bool extensionCapWarned = false;  // a forwarded extension was dropped once
    SmartBuffer<short> frame;  // one frame taken from the ring
    // From the engine's internal format to 8000 Hz mono, made when needed.
    std::unique_ptr<AudioUtils::Resampler> resampler;
    SmartBuffer<short> resampled;
};
