#pragma once

// Small stand-ins around the audio devices for tests: a scripted audio
// source, an output whose device only counts, an input that counts its starts
// and stops, and a capture subscriber that records what an input hands it.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "tessal/media/audio/AudioInput.h"
#include "tessal/media/audio/AudioOutput.h"
#include "tessal/media/audio/IAudioCapturedNotification.h"
#include "tessal/media/audio/IAudioSource.h"

namespace TestSupport {

// A reference-counted device made with new and held with one reference for
// the test's scope, as the engine holds its devices.
template <typename T>
class Held {
public:
    Held() : _object(new T()) { _object->addRef(); }
    ~Held() { reset(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    T* get() const { return _object; }
    T* operator->() const { return _object; }
    T& operator*() const { return *_object; }
    // Drops the test's reference now.
    void reset() {
        if (_object != nullptr) {
            _object->release();
            _object = nullptr;
        }
    }

private:
    T* _object;
};

// A plain input (no device of its own) that counts its starts and stops.
class CountingInput : public AudioInput {
public:
    int starts = 0;
    int stops = 0;
    bool start() override {
        starts++;
        return AudioInput::start();
    }
    void stop() override {
        stops++;
        AudioInput::stop();
    }
};

// A source with fixed mix parameters that delivers up to `deliver` samples
// per poll, each the value sampleAt(poll number, index) (a constant value by
// default). Mixing adds with saturation, as a jitter buffer does.
class ScriptedSource : public IAudioSource {
public:
    bool muted = false;
    int32_t left = 100;
    int32_t right = 100;
    int32_t gain = 0;
    int16_t value = 1000;
    size_t deliver = SIZE_MAX;
    std::function<int16_t(uint64_t poll, size_t index)> sampleAt;

    bool getSourceMixParameters(bool& m, int32_t& l, int32_t& r, int32_t& g) override {
        m = muted;
        l = left;
        r = right;
        g = gain;
        return true;
    }

    size_t pollSourceAudio(int16_t* buffer, size_t count, bool mix) override {
        const uint64_t poll = _polls.fetch_add(1) + 1;
        {
            std::lock_guard<std::mutex> guard(_lock);
            _requested.push_back(count);
            _mixFlags.push_back(mix);
        }
        const size_t n = std::min(count, deliver);
        for (size_t i = 0; i < n; i++) {
            const int32_t s = sampleAt ? sampleAt(poll, i) : value;
            const int32_t v = mix ? std::clamp<int32_t>(buffer[i] + s, -32768, 32767) : s;
            buffer[i] = static_cast<int16_t>(v);
        }
        return n;
    }

    uint64_t polls() const { return _polls.load(); }
    std::vector<size_t> requested() {
        std::lock_guard<std::mutex> guard(_lock);
        return _requested;
    }
    std::vector<bool> mixFlags() {
        std::lock_guard<std::mutex> guard(_lock);
        return _mixFlags;
    }

private:
    std::atomic<uint64_t> _polls{0};
    std::mutex _lock;
    std::vector<size_t> _requested;  // guarded by _lock
    std::vector<bool> _mixFlags;     // guarded by _lock
};

// An output whose device only counts starts and stops (a start can be made
// to fail, which sets the fault time from the engine clock as a failing
// device does) and which records every onAudioPolled.
class RecordingOutput : public AudioOutput {
public:
    struct Polled {
        size_t count;
        void* context1;
        void* context2;
    };

    std::atomic<bool> failStarts{false};

    bool startDevice() override {
        _starts++;
        AudioOutput::start();
        if (failStarts.load()) {
            setFaultedAtMs(nowMs());
            return false;
        }
        _starting = false;
        return true;
    }
    void stopDevice() override { _stops++; }
    void onAudioPolled(size_t count, void* context1, void* context2) override {
        std::lock_guard<std::mutex> guard(_lock);
        _polled.push_back({count, context1, context2});
    }

    int starts() const { return _starts.load(); }
    int stops() const { return _stops.load(); }
    std::vector<Polled> polled() {
        std::lock_guard<std::mutex> guard(_lock);
        return _polled;
    }

private:
    std::atomic<int> _starts{0};
    std::atomic<int> _stops{0};
    std::mutex _lock;
    std::vector<Polled> _polled;  // guarded by _lock
};

// A capture subscriber asking for one encoding and answering the pre-encode
// offer with `wants`; records what it is given.
class RecordingCaptureSubscriber : public IAudioCapturedNotification {
public:
    struct Info {
        uint16_t rtpPayloadType = 0;
        uint16_t rtpTsMultiplier = 0;
        uint16_t framingMs = 0;
        uint16_t blockCount = 0;
        double txDurationMs = 0;
    };
    struct Frame {
        std::vector<uint8_t> bytes;
        size_t samplesCovered;
        int32_t vadResult;
    };
    struct Offer {
        std::vector<int16_t> samples;
        int32_t vadResult;
    };

    RecordingCaptureSubscriber(uint32_t codecId, int32_t framingMs, int32_t blockCount)
        : codecId(codecId), framingMs(framingMs), blockCount(blockCount) {}

    uint32_t codecId;
    int32_t framingMs;
    int32_t blockCount;
    uint8_t option = 0;
    bool wants = true;

    std::vector<Info> infos;
    std::vector<Offer> offers;
    std::vector<Frame> frames;

    bool onAudioCapturePreEncode(const int16_t* samples, size_t count, int32_t vadResult) override {
        offers.push_back({std::vector<int16_t>(samples, samples + count), vadResult});
        return wants;
    }
    void onAudioCaptureEncoded(const uint8_t* frame, size_t frameBytes, size_t samplesCovered,
                               int32_t vadResult) override {
        frames.push_back({std::vector<uint8_t>(frame, frame + frameBytes), samplesCovered, vadResult});
    }
    uint32_t getAudioCaptureEncoderId() override { return codecId; }
    int32_t getAudioCaptureFramingMs() override { return framingMs; }
    int32_t getAudioCaptureBlockCount() override { return blockCount; }
    uint8_t getAudioCaptureEncoderOption() override { return option; }
    void onAudioCaptureProvidedInfo(uint16_t pt, uint16_t multiplier, uint16_t framing, uint16_t blocks,
                                    double txDurationMs) override {
        infos.push_back({pt, multiplier, framing, blocks, txDurationMs});
    }
};

}  // namespace TestSupport
