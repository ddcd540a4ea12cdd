/*
 * Records what an audio input captures into a RIFF/WAVE file and reports the input's power level
 * on each block. start subscribes to the input through the engine, the engine's input delivers
 * blocks to onAudioCapturePreEncode, which meters them and copies them into a fixed-size buffer,
 * and stop unsubscribes and then writes the buffer out in one call to RiffUtils::writeRiff.
 */
#include "tessal/media/recording/Recording.h"

#include <nlohmann/json.hpp>

#include "common/base/Logging.h"
#include "tessal/media/audio/AudioInput.h"
#include "tessal/media/recording/IRecordingEngine.h"
#include "tessal/media/recording/RiffUtils.h"
#include "tessal/media/codecs/RtpPayloadManager.h"

namespace {
const char* const kRecordingTag = "Recording";
// The codec payload table's type of plain 16-bit PCM.
constexpr int32_t kPcmTessalType = 5;
}  // namespace

// A null file name becomes empty, and start refuses an empty name.
Recording::Recording(IRecordingEngine* engine, AudioInput* input, const char* fileName, uint64_t maxMs)
    : _engine(engine), _input(input), _fileName((fileName != nullptr) ? fileName : ""), _maxMs(maxMs) {
    if (_input != nullptr) {
        _input->addRef();
    }
}

Recording::~Recording() {
    stop();
    if (_input != nullptr) {
        _input->release();
    }
}

uint32_t Recording::getAudioCaptureEncoderId() {
    RtpPayloadManager* payloads = (_engine != nullptr) ? _engine->getRtpPayloadManager() : nullptr;
    // Returns 0 when there is no engine or no payload table.
    return (payloads != nullptr) ? payloads->getCodecIdByTessalType(kPcmTessalType) : 0;
}

bool Recording::start() {
    if (_started) {
        return true;
    }
    if (_fileName.empty()) {
        TESSAL_LOGE(kRecordingTag, "no file name specified for recording");
        return false;
    }
    // This is decided before the other checks, so the limit on maxMs binds a "null" target too.
    _nullTarget = (_fileName == "null");
    if (_maxMs > kMaxRecordingMs) {
        TESSAL_LOGE(kRecordingTag, "no more than 60 seconds of recording is allowed");
        return false;
    }
    if (_engine == nullptr || _input == nullptr || !_engine->subscribeToAudioInput(_input, this)) {
        TESSAL_LOGE(kRecordingTag, "subscribeToAudioInput failed");
        return false;
    }
    // The buffer is sized only after the subscription succeeds, so a refused start leaves it
    // untouched.
    _started = true;
    if (!_nullTarget) {
        const auto& audio = _engine->getEngineAudioSettings();
        _buffer.setSamplingRate(audio.internalRate);
        _buffer.setChannels(audio.internalChannels);
        _buffer.setFixedSize(_maxMs);
    }
    TESSAL_LOGD(kRecordingTag, "started recording to '%s'", _fileName.c_str());
    return true;
}

void Recording::stop() {
    if (!_started) {
        return;
    }
    // Cleared first, so a second stop, or the destructor after one, returns at once.
    _started = false;
    // Unsubscribing before the write means no block can reach the buffer while the file is being
    // written.
    _engine->unsubscribeFromAudioInput(_input, this);
    if (!_nullTarget && _buffer.isValid()) {
        _buffer.finalize();
        {
            // The buffer's own lock covers the samples while writeRiff reads them; the result of
            // the write is not checked here.
            std::lock_guard<std::recursive_mutex> guard(_buffer.lock());
            (void)RiffUtils::writeRiff(_fileName.c_str(), _buffer.getChannels(), _buffer.getSamplingRate(),
                                       _buffer.samples(), static_cast<size_t>(_buffer.getUsedCount()), nullptr,
                                       nullptr);
        }
        // The samples are released whether or not the file was written.
        _buffer.releaseSamples();
    }
    TESSAL_LOGD(kRecordingTag, "ended recording to '%s'", _fileName.c_str());
}

bool Recording::onAudioCapturePreEncode(const int16_t* samples, size_t count, int32_t) {
    if (_input != nullptr && _input->hasPowerMeter()) {
        _input->addPowerSamples(samples, count);
        const double level = _input->getPowerLevel();
        TESSAL_LOGD(kRecordingTag, "received %zu samples, last power=%f", count, level);
        nlohmann::json report = nlohmann::json::object();
        report["power"] = level;
        _engine->onEngineAudioDeviceEvent(report.dump().c_str());
    }
    if (!_nullTarget) {
        _buffer.write(samples, count);
    }
    // False declines the encoding, so each block goes no further than the meter and the buffer.
    return false;
}
