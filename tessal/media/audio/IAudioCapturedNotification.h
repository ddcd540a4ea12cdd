#pragma once

#include <cstddef>
#include <cstdint>

// A subscriber of an audio input: a transmitting group or a file recording.
// It names the encoding it wants (codec id, framing, block count, encoder
// option); subscribers that want the same encoding share one encoder of the
// input. The input tells each subscriber once which encoder serves it, offers
// it every processed block before encoding and hands it every encoded frame.
//
// All calls come on "engineMainQ", where the input processes its captured
// blocks. The order of the operations is part of the contract between the
// audio inputs and their subscribers: keep it.
class IAudioCapturedNotification {
public:
    virtual ~IAudioCapturedNotification() = default;

    // The processed PCM of one block (after noise suppression, voice activity
    // and gain control) before it is encoded; true when this subscriber wants
    // the block encoded.
    virtual bool onAudioCapturePreEncode(const int16_t* samples, size_t count, int32_t vadResult) = 0;

    // One encoded frame of the subscriber's encoder, standing for
    // samplesCovered samples.
    virtual void onAudioCaptureEncoded(const uint8_t* frame, size_t frameBytes, size_t samplesCovered,
                                       int32_t vadResult) = 0;

    // The codec payload table's internal id of the wanted encoder.
    virtual uint32_t getAudioCaptureEncoderId() = 0;
    virtual int32_t getAudioCaptureFramingMs() = 0;
    virtual int32_t getAudioCaptureBlockCount() = 0;
    // One byte handed to the encoder factory (the DTX switch of a group).
    virtual uint8_t getAudioCaptureEncoderOption() = 0;

    // The parameters of the encoder that will serve the subscriber; called
    // once per subscription, before the first block.
    virtual void onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t framingMs,
                                            uint16_t blockCount, double txDurationMs) = 0;
};
