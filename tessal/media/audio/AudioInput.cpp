/*
 * Captures microphone audio and delivers it to subscribers grouped by encoder. subscribe puts each
 * subscriber into an EncoderGroup keyed by codec id, framing and block count, creating and
 * starting a shared encoder when no group fits; unsubscribe stops and drops a group once it is
 * empty. notifyTargets wraps each captured block in an engine buffer and posts
 * processCapturedBlock to the main executor. That task runs the denoiser, VAD and AGC, asks
 * subscribers whether they want the block, then feeds each group's encoder and hands every encoded
 * frame to that group's subscribers.
 */
#include "tessal/media/audio/AudioInput.h"

#include <algorithm>

#include "common/base/Logging.h"
#include "common/exec/TaskExecutor.h"
#include "common/pools/ReferencedBuffer.h"
#include "tessal/media/processing/AudioUtils.h"
#include "tessal/media/codecs/RtpPayloadManager.h"
#include "tessal/media/audio/TaskReference.h"
#include "tessal/media/audio/TrackedOperation.h"

namespace {
const char* const kAudioInputTag = "AudioInput";
}  // namespace

// Input devices default to mono.
AudioInput::AudioInput() {
    _descriptor.direction = ConfigurationObjects::AudioDeviceDescriptor::dirInput;
    _descriptor.channels = 1;
}

AudioInput::~AudioInput() {
    unsubscribeAll();
}

// Without an engine, a static default-constructed settings object is returned, so callers always
// get a valid reference.
const ConfigurationObjects::EnginePolicyAudio& AudioInput::getEngineAudioSettings() {
    if (_engine != nullptr) {
        return _engine->getEngineAudioSettings();
    }
    static const ConfigurationObjects::EnginePolicyAudio defaults;
    return defaults;
}

// Only creates a denoiser when denoising is enabled, sized to the engine's rate and channels, and
// always reports success.
bool AudioInput::start() {
    TESSAL_TRACK_OPERATION();
    TESSAL_LOGD(kAudioInputTag, "starting: %s", _descriptor.toString().c_str());
    if (isDenoiseEnabled()) {
        createDenoiser(static_cast<int32_t>(_engineSamplingRate), static_cast<int32_t>(_engineChannels));
        TESSAL_LOGI(kAudioInputTag, "denoising enabled for: %s", _descriptor.toString().c_str());
    }
    return true;
}

void AudioInput::stop() {
    resetPowerMeter();
}

// Registers this input as the canceller's microphone. Passing null only clears the pointer;
// nothing is told to the previous canceller.
void AudioInput::setEchoCanceller(AudioUtils::IAcousticEchoCanceller* canceller) {
    _echoCanceller = canceller;
    if (canceller != nullptr) {
        canceller->setMicrophone(this);
    }
}

// A target sits in at most one group, because subscribe rejects a target already found here.
// Returns null for a target that is not subscribed.
IEncoder* AudioInput::getEncoderFor(IAudioCapturedNotification* target) const {
    for (const auto& group : _encoderGroups) {
        if (std::find(group->subscribers.begin(), group->subscribers.end(), target) != group->subscribers.end()) {
            return group->encoder.get();
        }
    }
    return nullptr;
}

// Returns the subscriber count after the call. A duplicate gives added false and failed false with
// the count unchanged; an encoder that cannot be made gives added false and failed true.
size_t AudioInput::subscribe(IAudioCapturedNotification* target, bool& added, bool& failed) {
    TESSAL_TRACK_OPERATION();
    failed = false;
    if (getEncoderFor(target) != nullptr) {
        TESSAL_LOGF(kAudioInputTag, "found %p already subscribed!", static_cast<void*>(target));
        added = false;
        return _subscriberCount;
    }
    added = true;
    const uint32_t codecId = target->getAudioCaptureEncoderId();
    const int32_t requestedFraming = target->getAudioCaptureFramingMs();
    const int32_t blockCount = target->getAudioCaptureBlockCount();
    const uint8_t option = target->getAudioCaptureEncoderOption();
    // A block count decides the payload size by itself: the framing then
    // plays no part in which encoder serves the target.
    const int32_t framing = (blockCount >= 1) ? 0 : requestedFraming;

    EncoderGroup* group = nullptr;
    for (const auto& g : _encoderGroups) {
        if (g->codecId == codecId && g->framingMs == framing && g->blockCount == blockCount) {
            group = g.get();
            break;
        }
    }
    if (group == nullptr) {
        RtpPayloadManager* payloads = (_engine != nullptr) ? _engine->getRtpPayloadManager() : nullptr;
        // The encoder stays null when there is no engine or payload manager, or when the manager
        // returns none for this codec and option.
        std::unique_ptr<IEncoder> encoder((payloads != nullptr) ? payloads->createEncoder(codecId, option) : nullptr);
        if (encoder) {
            encoder->setFramingMs(static_cast<uint16_t>(framing));
            encoder->setBlockCount(static_cast<uint16_t>(blockCount));
            // An encoder that cannot start has no codec state to encode with.
            if (!encoder->start()) {
                encoder.reset();
            }
        }
        if (!encoder) {
            TESSAL_LOGE(kAudioInputTag, "cannot create encoder %u / %d", codecId, framing);
            added = false;
            failed = true;
            return _subscriberCount;
        }
        auto created = std::make_unique<EncoderGroup>();
        created->codecId = codecId;
        created->framingMs = framing;
        created->blockCount = blockCount;
        created->encoder = std::move(encoder);
        group = created.get();
        _encoderGroups.push_back(std::move(created));
        TESSAL_LOGD(kAudioInputTag, "added encoder %u / %d / %p", codecId, framing,
                    static_cast<void*>(group->encoder.get()));
    }

    group->subscribers.push_back(target);
    IEncoder* encoder = group->encoder.get();
    // The new subscriber learns the payload type, timestamp multiplier, framing, block count and
    // transmit duration of the encoder that will serve it.
    target->onAudioCaptureProvidedInfo(encoder->getRtpPayloadType(), encoder->getRtpTsMultiplier(),
                                       encoder->getFramingMs(), encoder->getBlockCount(), encoder->getTxDurationMs());
    return ++_subscriberCount;
}

// At most one group is touched, because the loop breaks after the first match. Breaking right
// after erase also keeps the invalidated iterator from being advanced. The encoder is stopped
// before its group, which owns it, is erased.
size_t AudioInput::unsubscribe(IAudioCapturedNotification* target, bool& removed) {
    TESSAL_TRACK_OPERATION();
    removed = false;
    for (auto it = _encoderGroups.begin(); it != _encoderGroups.end(); ++it) {
        auto& subscribers = (*it)->subscribers;
        auto found = std::find(subscribers.begin(), subscribers.end(), target);
        if (found == subscribers.end()) {
            continue;
        }
        subscribers.erase(found);
        _subscriberCount--;
        removed = true;
        if (subscribers.empty()) {
            TESSAL_LOGD(kAudioInputTag, "deleting encoder %p", static_cast<void*>((*it)->encoder.get()));
            (*it)->encoder->stop();
            _encoderGroups.erase(it);
        }
        break;
    }
    return _subscriberCount;
}

void AudioInput::unsubscribeAll() {
    TESSAL_TRACK_OPERATION();
    for (auto& group : _encoderGroups) {
        group->encoder->stop();
    }
    _encoderGroups.clear();
    _subscriberCount = 0;
}

// Returns without notice when there is no executor or no buffer. The addRef is taken only once
// both exist, and the adopted references release it when the task or the refused post is
// destroyed.
void AudioInput::notifyTargets(const int16_t* samples, size_t count) {
    TESSAL_TRACK_OPERATION();
    TaskExecutor* executor = (_engine != nullptr) ? _engine->getMainExecutor() : nullptr;
    if (executor == nullptr) {
        return;
    }
    ReferencedBuffer* buffer = _engine->allocateInputAudioBuffer(samples, count);
    if (buffer == nullptr) {
        return;
    }
    addRef();
    // Both references go with the callable: when the task has run, or when
    // the post is refused.
    auto self = TaskReference<AudioInput>::adopt(this);
    auto block = TaskReference<ReferencedBuffer>::adopt(buffer);
    (void)executor->submit(
        "notifyTargets",
        [self = std::move(self), block = std::move(block)]() { self->processCapturedBlock(block.get()); }, 0, nullptr,
        -1);
}

void AudioInput::processCapturedBlock(ReferencedBuffer* buffer) {
    int16_t* samples = reinterpret_cast<int16_t*>(buffer->data().data());
    // The count is in samples, derived from the byte length; e.g. 640 bytes give 320 samples.
    size_t n = static_cast<size_t>(buffer->data().length() / sizeof(int16_t));
    if (samples == nullptr || n == 0) {
        return;
    }
    if (_denoiser) {
        // The denoiser may return fewer samples than it was given.
        n = _denoiser->process(samples, n);
    }
    // VAD runs on the denoised samples, before AGC changes the levels. Without a VAD the result is
    // 0.
    const int32_t vadResult = (_vad != nullptr) ? _vad->process(samples, n) : 0;
    if (_agc) {
        _agc->process(samples, n);
        n = _agc->read(samples, n);
    }
    if (n == 0 || _encoderGroups.empty()) {
        return;
    }

    bool wanted = false;
    // The loop does not stop at the first subscriber that wants the block, so every subscriber
    // receives the pre-encode call.
    for (const auto& group : _encoderGroups) {
        for (IAudioCapturedNotification* subscriber : group->subscribers) {
            if (subscriber->onAudioCapturePreEncode(samples, n, vadResult)) {
                wanted = true;
            }
        }
    }
    // Nobody wants the block: the encoders' pending audio does not advance.
    if (!wanted) {
        return;
    }

    // Only blocks that some subscriber wants are written to the raw capture file.
    if (_rawFile != nullptr) {
        (void)std::fwrite(samples, sizeof(int16_t), n, _rawFile);
    }
    const bool voiceActive = (vadResult == AudioUtils::Vad::kVoice);
    for (const auto& group : _encoderGroups) {
        IEncoder* encoder = group->encoder.get();
        encoder->addSamples(samples, n, voiceActive);
        uint64_t covered = 0;
        uint64_t length = 0;
        // Each encoder is drained until it produces nothing more, so one block may yield several
        // frames or none. Every frame goes to all subscribers of that group.
        while ((length = encoder->encode(_encodedFrame, kEncodedFrameBytes, &covered)) != 0) {
            for (IAudioCapturedNotification* subscriber : group->subscribers) {
                subscriber->onAudioCaptureEncoded(_encodedFrame, static_cast<size_t>(length),
                                                  static_cast<size_t>(covered), vadResult);
            }
        }
    }
}

// Whether restarting is enabled is checked when the task runs, not when it is posted.
void AudioInput::requestAsyncDeviceRestart() {
    TESSAL_TRACK_OPERATION();
    TaskExecutor* executor = (_engine != nullptr) ? _engine->getMainExecutor() : nullptr;
    if (executor == nullptr) {
        return;
    }
    addRef();
    auto self = TaskReference<AudioInput>::adopt(this);
    (void)executor->submit(
        "requestAsyncDeviceRestart",
        [self = std::move(self)]() {
            if (self->isRestartEnabled()) {
                self->stop();
                (void)self->start();
            }
        },
        0, this, -1);
}

// Every channel count other than 1 gets two-channel output. count is updated in place, e.g. 160
// mono samples become 320. The returned pointer refers to _stereoBuffer and stays valid only until
// the next call.
const int16_t* AudioInput::toDeviceChannels(int32_t channels, const int16_t* samples, size_t& count) {
    if (channels == 1) {
        return samples;
    }
    if (_stereoBuffer.capacity() < 2 * count) {
        _stereoBuffer.append(nullptr, 2 * count);
    }
    AudioUtils::monoToStereo(samples, _stereoBuffer.data(), count);
    count *= 2;
    return _stereoBuffer.data();
}
