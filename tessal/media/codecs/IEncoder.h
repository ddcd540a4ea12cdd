#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/SmartBuffer.h"
#include "tessal/media/processing/AudioEntity.h"

// The encoder side of every codec wrapper. Samples come in in the engine's
// internal format (the entity's sampling rate and channels, set by the codec
// payload table), wait in the pending buffer until one payload's worth is
// there, and go out as payloads in the codec's native format; a resampler
// between the two is made at start when the formats differ.
//
// Calling contract: the payload table constructs the wrapper and sets the
// payload type and the engine format; the caller sets framing and block count,
// calls start() (false: no codec state, destroy the wrapper), then adds one
// block with addSamples() and calls encode() with the same output area until
// it returns 0. Each non-zero result is one payload; `samples` says how many
// samples it stands for. One task context uses a wrapper at a time; no lock.
class IEncoder : public AudioEntity {
public:
    IEncoder();

    // Adds the resampler from the engine format to the native format when
    // the two differ (and none exists yet); true. Codecs call it at the end of
    // their own start, once their codec state exists.
    bool start() override;
    // Empties the pending samples unless the buffer is fixed.
    void reset() override;

    // Appends to the pending samples, with the growth rule of SmartBuffer: no
    // samples and count 0 frees the storage; no samples and a count reserves.
    // The voice-activity flag is for codecs that take it.
    virtual void addSamples(const int16_t* samples, size_t count, bool voiceActive);

    // Writes at most one payload into output, which holds outputCapacity
    // bytes, and returns its length; 0 when too few samples are pending (they
    // stay) or no payload could be made. *samples (may be null) gets the
    // samples the payload stands for. A payload larger than outputCapacity is
    // not written: its samples are consumed, one error is logged, 0 returned.
    virtual uint64_t encode(uint8_t* output, size_t outputCapacity, uint64_t* samples) = 0;

    // Also sets the buffering to the same value; codecs restrict the value.
    virtual void setFramingMs(uint16_t ms);
    virtual uint16_t getFramingMs() { return _framingMs; }
    virtual void setBlockCount(uint16_t count) { _blockCount = count; }
    virtual uint16_t getBlockCount() { return _blockCount; }
    // RTP timestamp units per millisecond of audio.
    virtual void setRtpTsMultiplier(uint16_t multiplier) { _rtpTsMultiplier = multiplier; }
    virtual uint16_t getRtpTsMultiplier() { return _rtpTsMultiplier; }
    // Removes up to count samples from the front of the pending samples.
    virtual void consumeSamples(size_t count);
    virtual int32_t getNativeSamplingRate() = 0;
    virtual int32_t getNativeChannels() = 0;
    // Duration of one payload.
    virtual double getTxDurationMs() = 0;

    void setRtpPayloadType(uint16_t payloadType) { _rtpPayloadType = payloadType; }
    uint16_t getRtpPayloadType() const { return _rtpPayloadType; }
    const SmartBuffer<int16_t>& pendingSamples() const { return _pendingSamples; }

protected:
    // Engine-format samples per payload: (rate / 100) x (framing / 10) x
    // channels; a framing that is not a multiple of 10 counts as the next
    // lower multiple.
    uint64_t enginePayloadSamples();
    // Native samples per payload: (framing / 10) x (native rate / 100) x
    // native channels.
    uint64_t nativePayloadSamples();

    // For an encoder whose payload of payloadBytes would not fit the caller's
    // area: consumes engineSamples, logs one error under tag and returns
    // false. True when it fits.
    bool payloadFits(const char* tag, uint64_t payloadBytes, size_t outputCapacity, uint64_t engineSamples);

    uint16_t _rtpPayloadType = 0;
    uint16_t _framingMs = 0;
    uint16_t _blockCount = 0;  // frames per payload (MELPe, Codec2)
    SmartBuffer<int16_t> _pendingSamples;
    uint16_t _rtpTsMultiplier = 0;
};
