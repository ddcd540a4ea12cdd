#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessal/media/recording/AudioRecordingBuffer.h"
#include "tessal/media/audio/IAudioCapturedNotification.h"

class AudioInput;
class IRecordingEngine;

// Records what an audio input captures into a RIFF/WAVE file of at most 60
// seconds, and reports the input's power level while it runs. It subscribes
// to the input like a transmitting group (the plain PCM codec, 20 ms, no
// block count) but answers false to every pre-encode offer, so it never
// causes any encoding; it keeps the newest maxMs of the processed PCM in a
// fixed-size buffer and writes the file in one go when it stops. A file name
// of "null" keeps and writes nothing and only reports the power.
//
// A refused start leaves the recording unsubscribed, and its stop (or
// destructor) then does nothing: an existing file of that name is left as it
// is. The stop acts once.
//
// Threads: everything runs on "engineMainQ" (the engine starts and stops
// recordings there, the input offers its blocks there).
class Recording : public IAudioCapturedNotification {
public:
    static constexpr uint64_t kMaxRecordingMs = 60000;

    // Holds a reference on input until destroyed.
    Recording(IRecordingEngine* engine, AudioInput* input, const char* fileName, uint64_t maxMs);
    // Stops when started, then lets the input go.
    ~Recording() override;
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    bool start();
    void stop();

    // Meters the block (reporting {"power": level}) and keeps it. False.
    bool onAudioCapturePreEncode(const int16_t* samples, size_t count, int32_t vadResult) override;
    void onAudioCaptureEncoded(const uint8_t*, size_t, size_t, int32_t) override {}
    // The plain PCM codec of the engine's payload table.
    uint32_t getAudioCaptureEncoderId() override;
    int32_t getAudioCaptureFramingMs() override { return 20; }
    int32_t getAudioCaptureBlockCount() override { return 0; }
    uint8_t getAudioCaptureEncoderOption() override { return 0; }
    void onAudioCaptureProvidedInfo(uint16_t, uint16_t, uint16_t, uint16_t, double) override {}

    bool isStarted() const { return _started; }
    bool isNullTarget() const { return _nullTarget; }
    AudioRecordingBuffer& buffer() { return _buffer; }

private:
    IRecordingEngine* _engine;  // not owned
    AudioInput* _input;         // one reference held
    std::string _fileName;
    uint64_t _maxMs;
    AudioRecordingBuffer _buffer;
    bool _nullTarget = false;
    bool _started = false;  // subscribed by a successful start, until the stop
};
