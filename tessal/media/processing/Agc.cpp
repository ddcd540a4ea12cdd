/*
 * Levels 16-bit PCM with the legacy gain control, one library instance per channel. initialize
 * builds the instances and must succeed before process does anything. process splits stereo into
 * per-channel queues, levels whole frames and re-interleaves them into one output queue, which
 * read drains from the front. release is the single teardown path, used by the destructor and by
 * every initialize.
 */
#include "tessal/media/processing/Agc.h"

#include "common/base/Logging.h"
#include "tessal/media/processing/SampleQueue.h"
#include "tessal/media/processing/WebRtcLegacyApi.h"

namespace AudioUtils {

namespace {

const char* const kAgcTag = "AudioUtils";

// The library checks a frame's length against its rate on every call and
// refuses all others, so an instance initialised at, say, 44100 Hz would
// accept its setup and then swallow every block.
bool libraryLevelsRate(int32_t rate) { return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000; }

}  // namespace

Agc::~Agc() { release(); }

// Leaves the object uninitialised: _channels at 0 makes process return at once, and every queue is
// emptied.
void Agc::release() {
    for (auto& instance : _instances) {
        if (instance != nullptr) {
            WebRtcAgc_Free(instance);
            instance = nullptr;
        }
    }
    for (auto& input : _input) {
        input.reset();
    }
    _output.reset();
    _work.reset();
    _channels = 0;
    _frameSize = 0;
}

bool Agc::initialize(int32_t rate, int32_t channels, int32_t mode, int32_t minLevel, int32_t maxLevel,
                     int32_t compressionGainDb, bool enableLimiter, int32_t targetLevelDb) {
    // A failed call therefore never leaves the earlier instances or queued samples in place.
    release();
    if (channels < 1 || channels > 2 || !libraryLevelsRate(rate)) {
        TESSAL_LOGW(kAgcTag, "Agc: cannot level %d Hz with %d channel(s)", rate, channels);
        return false;
    }
    // Frame length per channel: 80 samples at 8000 Hz, 160 at 16000, 32000 and 48000 Hz.
    _frameSize = (rate == 8000) ? 80 : 160;

    WebRtcAgcConfig config{};
    config.targetLevelDbfs = static_cast<int16_t>(targetLevelDb);
    config.compressionGaindB = static_cast<int16_t>(compressionGainDb);
    config.limiterEnable = enableLimiter ? 1 : 0;
    // The library takes 16-bit settings: a value that would wrap into its
    // range is refused here rather than applied as a different one.
    const bool settingsFit = targetLevelDb == config.targetLevelDbfs && compressionGainDb == config.compressionGaindB &&
                             mode >= INT16_MIN && mode <= INT16_MAX;

    for (int32_t c = 0; c < channels; c++) {
        _instances[c] = WebRtcAgc_Create();
        // The settings check comes after creation, so the instance just made is freed by the
        // release below.
        if (_instances[c] == nullptr || !settingsFit ||
            WebRtcAgc_Init(_instances[c], minLevel, maxLevel, static_cast<int16_t>(mode), static_cast<uint32_t>(rate)) != 0 ||
            WebRtcAgc_set_config(_instances[c], config) != 0) {
            TESSAL_LOGW(kAgcTag,
                        "Agc: gain control refused rate=%d, channels=%d, mode=%d, minLevel=%d, maxLevel=%d, "
                        "compressionGainDb=%d, enableLimiter=%d, targetLevelDb=%d",
                        rate, channels, mode, minLevel, maxLevel, compressionGainDb, enableLimiter ? 1 : 0,
                        targetLevelDb);
            release();
            return false;
        }
    }
    // Set only once every channel has succeeded; process tests this value for readiness.
    _channels = channels;
    return true;
}

void Agc::process(const int16_t* samples, size_t count) {
    if (samples == nullptr || count == 0 || _channels == 0) {
        return;
    }
    if (_channels == 1) {
        _input[0].append(samples, count);
    } else {
        // Interleaved pairs: 640 samples give 320 per channel, with left in the first half of
        // _work and right in the second.
        const size_t frames = count / 2;
        _work.assign(nullptr, 2 * frames);
        int16_t* left = _work.data();
        int16_t* right = left + frames;
        for (size_t i = 0; i < frames; i++) {
            left[i] = samples[2 * i];
            right[i] = samples[2 * i + 1];
        }
        _input[0].append(left, frames);
        _input[1].append(right, frames);
    }

    // Both queues grow in step, so channel 0 counts for both; at 8000 Hz mono, blocks of 60 and
    // then 100 samples make 160 queued and two frames.
    const size_t frames = static_cast<size_t>(_input[0].length()) / _frameSize;
    // Sized for the longest frame (160 per channel, 320 interleaved), so nothing is allocated per
    // frame.
    int16_t levelled[2][160];
    int16_t interleaved[320];
    size_t done = 0;
    for (; done < frames; done++) {
        bool refused = false;
        for (int32_t c = 0; c < _channels && !refused; c++) {
            const int16_t* inBands[1] = {_input[c].data() + done * _frameSize};
            int16_t* outBands[1] = {levelled[c]};
            int32_t micLevelOut = 0;
            uint8_t saturation = 0;
            refused = WebRtcAgc_Process(_instances[c], inBands, 1, _frameSize, outBands, 0, &micLevelOut, 0,
                                        &saturation) != 0;
        }
        // A refused channel ends the round before its frame reaches the output, so a stereo frame
        // never goes out half levelled.
        if (refused) {
            break;
        }
        if (_channels == 1) {
            _output.append(levelled[0], _frameSize);
        } else {
            for (size_t i = 0; i < _frameSize; i++) {
                interleaved[2 * i] = levelled[0][i];
                interleaved[2 * i + 1] = levelled[1][i];
            }
            _output.append(interleaved, 2 * _frameSize);
        }
    }
    // Frames already in the output leave the input queue even when a later
    // one was refused: levelling them again would play them twice.
    for (int32_t c = 0; c < _channels; c++) {
        // Removes exactly the frames that were output; a rest shorter than a frame stays for the
        // next block.
        consumeFront(_input[c], done * _frameSize);
    }
}

size_t Agc::read(int16_t* destination, size_t maximum) {
    const size_t queued = static_cast<size_t>(_output.length());
    if (destination == nullptr || maximum == 0 || queued == 0) {
        return 0;
    }
    // With 480 queued, read(100) returns 100 and a following read(1000) returns the other 380.
    const size_t n = (maximum < queued) ? maximum : queued;
    std::memcpy(destination, _output.data(), n * sizeof(int16_t));
    consumeFront(_output, n);
    return n;
}

}  // namespace AudioUtils
