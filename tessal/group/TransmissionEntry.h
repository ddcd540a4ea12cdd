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
