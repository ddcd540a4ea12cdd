#pragma once

#include <cstddef>
#include <cstdint>

#include "tessal/media/processing/AudioEntity.h"

// The decoder side of every codec wrapper: one RTP payload in, samples out in
// the engine's internal format (the entity's sampling rate and channels, set
// by the codec payload table); the codec decodes in its native format and a
// resampler made at start converts in place when the formats differ.
//
// A decoder never writes more than the caller's capacity: a payload that
// decodes to more is cut to what fits and lastStatus says so. One jitter
// buffer uses a decoder at a time; no lock.
class IDecoder : public AudioEntity {
public:
    // Outcomes of the last decode, in lastStatus.
    enum Status_t : int32_t {
        dsOk = 0,             // also when nothing was decoded for want of input
        dsFailedOrCut = 1,    // the codec failed, has no state, or the output was cut to the capacity
        dsResamplerEmpty = 2  // the resampler returned no samples
    };

    // Adds the resampler from the native format to the engine format when the
    // two differ (and none exists yet); true. Codecs call it at the end of
    // their own start.
    bool start() override;

    // Decodes one payload into output (room for outputCapacity samples) and
    // returns the engine-format samples written; 0 or less when nothing was
    // decoded, with the reason in getLastStatus().
    virtual int32_t decode(const uint8_t* payload, size_t length, int16_t* output, size_t outputCapacity) = 0;
    virtual bool supportsPlc() { return false; }
    // Conceals one lost packet; only codecs that support it write anything.
    virtual int32_t decodePlc(int16_t* output, size_t outputCapacity);
    virtual int32_t getNativeSamplingRate() = 0;
    virtual int32_t getNativeChannels() = 0;

    void setRtpPayloadType(uint16_t payloadType) { _rtpPayloadType = payloadType; }
    uint16_t getRtpPayloadType() const { return _rtpPayloadType; }
    int32_t getLastStatus() const { return _lastStatus; }

protected:
    // Native samples a decode may write so that they, and what the resampler
    // makes of them, fit outputCapacity engine-format samples.
    size_t nativeCapacity(size_t outputCapacity);

    // The end of the common decode skeleton: with decoded native samples in
    // output and a resampler, converts them in place, bounded by the
    // capacity; no samples out sets dsResamplerEmpty and gives 0, a cut sets
    // dsFailedOrCut. Returns the engine-format count.
    int32_t finishDecode(int16_t* output, size_t decoded, size_t outputCapacity);

    uint16_t _rtpPayloadType = 0;
    int32_t _lastStatus = dsOk;
};
