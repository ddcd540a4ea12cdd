#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/base/ReferenceCountedObject.h"
#include "common/base/SmartBuffer.h"
#include "config/EnginePolicyAudio.h"
#include "tessal/media/processing/AudioEntity.h"
#include "tessal/media/audio/IAcousticEchoCanceller.h"
#include "tessal/media/audio/IAudioCapturedNotification.h"
#include "tessal/media/codecs/IEncoder.h"
#include "tessal/media/audio/IMediaEngine.h"
#include "tessal/media/processing/Vad.h"

class ReferencedBuffer;

// The microphone side of the audio entities and the base of every
// microphone. It turns captured PCM into encoded frames for its subscribers
// (transmitting groups, recordings). Each subscriber names codec, framing and
// block count; subscribers that want the same encoding share one encoder
// group, and an encoder lives exactly as long as its group has subscribers.
//
// A captured block is copied into a pooled buffer on the device's thread and
// posted to "engineMainQ" (notifyTargets); there it passes the noise
// suppressor, the voice-activity detector and the gain control, is offered to
// every subscriber, and, when at least one wants it, goes to the raw dump and
// through every group's encoder, each frame going to every subscriber of
// that group.
//
// Threads: notifyTargets and toDeviceChannels run on the capturing thread
// (one device thread at a time); everything else, the subscription
// operations included, runs on "engineMainQ", so the group list and the
// processing components need no lock.
//
// The virtual operations continue the order of AudioEntity; keep it.
class AudioInput : public AudioEntity, public ReferenceCountedObject {
public:
    // The frame area an encoder writes each payload into.
    static constexpr size_t kEncodedFrameBytes = 4096;

    // Direction 1 (input), 1 channel.
    AudioInput();
    // Removes every subscriber and encoder.
    ~AudioInput() override;

    // Creates the noise suppressor when denoising is enabled. True.
    bool start() override;
    // Resets the power meter.
    void stop() override;

    virtual void setEngine(IMediaEngine* engine) { _engine = engine; }
    // Tells a canceller (not null) that this input is its microphone.
    virtual void setEchoCanceller(AudioUtils::IAcousticEchoCanceller* canceller);
    virtual AudioUtils::IAcousticEchoCanceller* getEchoCanceller() { return _echoCanceller; }
    // The owner holds the detector's reference for the input.
    virtual void setVad(AudioUtils::Vad* vad) { _vad = vad; }
    virtual AudioUtils::Vad* getVad() { return _vad; }
    // Always 0.
    virtual int64_t reservedQuery() { return 0; }
    // Adds target to the group of its encoding, making the group and its
    // encoder when new, and tells the target the encoder's parameters.
    // added: false when the target was already subscribed (the first
    // subscription stays). failed: true when the encoder could not be made.
    // Returns the subscriber count.
    virtual size_t subscribe(IAudioCapturedNotification* target, bool& added, bool& failed);
    // Removes the target's first occurrence; a group left empty loses its
    // encoder. Returns the subscriber count.
    virtual size_t unsubscribe(IAudioCapturedNotification* target, bool& removed);
    // Stops and deletes every encoder and forgets every subscriber without
    // telling them.
    virtual void unsubscribeAll();
    // The engine's; the policy defaults without an engine.
    virtual const ConfigurationObjects::EnginePolicyAudio& getEngineAudioSettings();

    // Hands one captured block to the pipeline, from any thread. Copies it
    // into a buffer of the engine's input-audio pool and posts "notifyTargets"
    // (no owner tag); a block without a buffer, or whose post is refused, is
    // dropped silently.
    void notifyTargets(const int16_t* samples, size_t count);

    // Posts "requestAsyncDeviceRestart" (owner tag: this input): stop then
    // start, only while restarts are enabled.
    void requestAsyncDeviceRestart();

    // For one channel returns samples unchanged. Otherwise duplicates the
    // mono block into interleaved pairs in the input's stereo buffer, doubles
    // count and returns that buffer (valid until the next call).
    const int16_t* toDeviceChannels(int32_t channels, const int16_t* samples, size_t& count);

    size_t getSubscriberCount() const { return _subscriberCount; }
    size_t getEncoderGroupCount() const { return _encoderGroups.size(); }
    // The encoder serving target, or null.
    IEncoder* getEncoderFor(IAudioCapturedNotification* target) const;

protected:
    struct EncoderGroup {
        uint32_t codecId = 0;
        int32_t framingMs = 0;  // 0 when the block count is 1 or more
        int32_t blockCount = 0;
        std::unique_ptr<IEncoder> encoder;
        std::vector<IAudioCapturedNotification*> subscribers;  // not owned, subscription order
    };

    // The "notifyTargets" task: processing and delivery of one block.
    void processCapturedBlock(ReferencedBuffer* buffer);

    IMediaEngine* _engine = nullptr;                            // not owned
    std::vector<std::unique_ptr<EncoderGroup>> _encoderGroups;  // creation order
    size_t _subscriberCount = 0;
    uint8_t _encodedFrame[kEncodedFrameBytes] = {};
    AudioUtils::IAcousticEchoCanceller* _echoCanceller = nullptr;  // not owned; never used by the capture path
    AudioUtils::Vad* _vad = nullptr;                               // the owner holds its reference
    SmartBuffer<int16_t> _stereoBuffer;
};
