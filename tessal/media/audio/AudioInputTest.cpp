/*
 * Exercises AudioInput through a counting input wired to a test media engine at 8000 Hz mono.
 * Subscription calls go through runOnMain because they belong on "engineMainQ". A captured block
 * goes in through notifyTargets, and drain then runs the posted processing task. The tests cover
 * encoder grouping, the duplicate, failing and unknown edges of subscribing, delivery of encoded
 * frames, the rule that unwanted blocks are neither encoded nor dumped, voice activity and gain
 * control, reference and buffer release on dropped blocks, stereo duplication, async restart,
 * construction and start.
 */
#include "tessal/media/audio/AudioInput.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/LogCaptureForTests.h"
#include "tessal/media/codecs/G711.h"
#include "tessal/media/codecs/RtpPayloadManager.h"
#include "tessal/media/testing/AudioDevicesForTests.h"
#include "tessal/media/testing/MediaEngineForTests.h"

using TestSupport::CountingInput;
using TestSupport::Held;
using TestSupport::MainExecutorGate;
using TestSupport::MediaEngineForTests;
using TestSupport::RecordingCaptureSubscriber;

namespace {

// Every frame voiced.
class VoicedDetector : public AudioUtils::IVoiceDetectorBackend {
public:
    int setMode(int) override { return 0; }
    int setSampleRate(int) override { return 0; }
    // Returning 1 for every frame makes the detector report voice on any block, which the
    // voice-activity test relies on.
    int process(const int16_t*, size_t) override { return 1; }
};

// At 8000 Hz mono, 20 ms is 160 samples and 60 ms is 480, which is what the capture sizes below
// are built on; the mu-law id comes from the payload table by name, and the first test asserts
// that it is not 0.
struct InputFixture {
    InputFixture() {
        input->setEngine(&engine);
        input->setEngineSamplingRate(8000);
        input->setEngineChannels(1);
        mulaw = engine.getRtpPayloadManager()->getCodecIdByName("ctG711ulaw");
    }
    size_t subscribe(RecordingCaptureSubscriber& s, bool& added, bool& failed) {
        size_t count = 0;
        // The count is read right after runOnMain returns, so this helper relies on the lambda
        // having run by then; the same holds for unsubscribe.
        engine.runOnMain([&] { count = input->subscribe(&s, added, failed); });
        return count;
    }
    size_t unsubscribe(RecordingCaptureSubscriber& s, bool& removed) {
        size_t count = 0;
        engine.runOnMain([&] { count = input->unsubscribe(&s, removed); });
        return count;
    }
    // A block of count samples of value, delivered and processed.
    void capture(size_t count, int16_t value = 1000) {
        std::vector<int16_t> block(count, value);
        // The samples are copied into a pooled buffer before the task is posted, so the local
        // vector may die before drain runs the task.
        input->notifyTargets(block.data(), block.size());
        // Without draining, the posted "notifyTargets" task would not have run, and no offer or
        // frame would be recorded.
        engine.drain();
    }

    MediaEngineForTests engine;
    Held<CountingInput> input;
    uint32_t mulaw = 0;
};

TEST(AudioInputTest, SubscribersThatWantTheSameEncodingShareAnEncoder) {
    InputFixture f;
    ASSERT_NE(f.mulaw, 0u);
    RecordingCaptureSubscriber first(f.mulaw, 20, 0);
    RecordingCaptureSubscriber second(f.mulaw, 20, 0);
    RecordingCaptureSubscriber third(f.mulaw, 60, 0);
    RecordingCaptureSubscriber blocks20(f.mulaw, 20, 4);
    RecordingCaptureSubscriber blocks60(f.mulaw, 60, 4);
    bool added = false;
    // failed starts out true so that EXPECT_FALSE proves subscribe wrote it.
    bool failed = true;
    EXPECT_EQ(f.subscribe(first, added, failed), 1u);
    EXPECT_TRUE(added);
    EXPECT_FALSE(failed);
    EXPECT_EQ(f.subscribe(second, added, failed), 2u);
    EXPECT_EQ(f.subscribe(third, added, failed), 3u);
    EXPECT_EQ(f.input->getSubscriberCount(), 3u);
    // Three subscribers but only two encodings, (mu-law, 20) and (mu-law, 60), so there are two
    // groups and first and second share one encoder.
    EXPECT_EQ(f.input->getEncoderGroupCount(), 2u);
    EXPECT_EQ(f.input->getEncoderFor(&first), f.input->getEncoderFor(&second));
    EXPECT_NE(f.input->getEncoderFor(&first), f.input->getEncoderFor(&third));

    // A block count overrides the framing: both land in (mu-law, 0, 4).
    f.subscribe(blocks20, added, failed);
    // blocks20 and blocks60 differ only in framing, and a block count zeroes the framing, so both
    // join one new group: the count goes from 2 to 3, not 4.
    f.subscribe(blocks60, added, failed);
    EXPECT_EQ(f.input->getEncoderGroupCount(), 3u);
    EXPECT_EQ(f.input->getEncoderFor(&blocks20), f.input->getEncoderFor(&blocks60));
    EXPECT_EQ(f.input->getEncoderFor(&blocks20)->getFramingMs(), 0);
    EXPECT_EQ(f.input->getEncoderFor(&blocks20)->getBlockCount(), 4);

    // Each subscriber is told its encoder's parameters once.
    ASSERT_EQ(first.infos.size(), 1u);
    EXPECT_EQ(first.infos[0].rtpPayloadType, 0);
    EXPECT_EQ(first.infos[0].rtpTsMultiplier, 8);
    EXPECT_EQ(first.infos[0].framingMs, 20);
    EXPECT_EQ(first.infos[0].blockCount, 0);
    EXPECT_DOUBLE_EQ(first.infos[0].txDurationMs, 20.0);
    ASSERT_EQ(third.infos.size(), 1u);
    EXPECT_EQ(third.infos[0].framingMs, 60);
}

TEST(AudioInputTest, SubscriptionEdges) {
    // Collects every log line so the fatal duplicate warning and the encoder error can be counted
    // exactly.
    TestSupport::LogCapture log;
    InputFixture f;
    RecordingCaptureSubscriber a(f.mulaw, 20, 0);
    RecordingCaptureSubscriber b(f.mulaw, 20, 0);
    RecordingCaptureSubscriber stranger(f.mulaw, 20, 0);
    RecordingCaptureSubscriber unknownCodec(0xFFFF, 20, 0);
    bool added = false;
    bool failed = false;
    // removed starts out true so the stranger case proves that unsubscribe clears it.
    bool removed = true;

    f.subscribe(a, added, failed);
    // A second subscription of a target keeps the first one.
    EXPECT_EQ(f.subscribe(a, added, failed), 1u);
    EXPECT_FALSE(added);
    EXPECT_FALSE(failed);
    EXPECT_EQ(a.infos.size(), 1u);
    // Counts only fatal lines tagged "AudioInput" that contain the duplicate text; exactly one is
    // expected from the single repeated subscription.
    size_t fatal = 0;
    for (const auto& line : log.lines()) {
        fatal += (line.level == ILogger::Fatal && line.tag == "AudioInput" &&
                  line.text.find("already subscribed!") != std::string::npos)
                     ? 1
                     : 0;
    }
    EXPECT_EQ(fatal, 1u);

    // A codec the payload table cannot make fails without a group.
    EXPECT_EQ(f.subscribe(unknownCodec, added, failed), 1u);
    EXPECT_TRUE(failed);
    EXPECT_FALSE(added);
    EXPECT_TRUE(unknownCodec.infos.empty());
    EXPECT_EQ(f.input->getEncoderGroupCount(), 1u);
    // The error line prints the codec id in decimal (0xFFFF is 65535) and the framing of 20.
    EXPECT_EQ(log.count(ILogger::Error, "AudioInput", "cannot create encoder 65535 / 20"), 1u);

    // Unsubscribing a stranger changes nothing.
    EXPECT_EQ(f.unsubscribe(stranger, removed), 1u);
    EXPECT_FALSE(removed);

    // The encoder lives while its group has subscribers.
    f.subscribe(b, added, failed);
    // a and b share one group, so removing a leaves the group and its encoder; removing b returns
    // a count of 0 and deletes both.
    EXPECT_EQ(f.unsubscribe(a, removed), 1u);
    EXPECT_TRUE(removed);
    EXPECT_EQ(f.input->getEncoderGroupCount(), 1u);
    EXPECT_EQ(f.unsubscribe(b, removed), 0u);
    EXPECT_TRUE(removed);
    EXPECT_EQ(f.input->getEncoderGroupCount(), 0u);
    EXPECT_EQ(f.input->getEncoderFor(&b), nullptr);
}

TEST(AudioInputTest, CapturedBlocksAreEncodedOncePerEncodingAndDeliveredToEverySubscriber) {
    InputFixture f;
    RecordingCaptureSubscriber a(f.mulaw, 20, 0);
    RecordingCaptureSubscriber b(f.mulaw, 20, 0);
    RecordingCaptureSubscriber c(f.mulaw, 60, 0);
    bool added = false;
    bool failed = false;
    for (auto* s : {&a, &b, &c}) {
        f.subscribe(*s, added, failed);
    }
    // Delivery of frames follows the group, not each subscriber's own answer.
    b.wants = false;  // still gets its group's frames when another wants the block

    // 160 samples are exactly one 20 ms frame, so the 20 ms group emits one frame and the 60 ms
    // group keeps them pending.
    f.capture(160, 1000);
    for (auto* s : {&a, &b, &c}) {
        ASSERT_EQ(s->offers.size(), 1u);
        EXPECT_EQ(s->offers[0].samples, std::vector<int16_t>(160, 1000));
        EXPECT_EQ(s->offers[0].vadResult, 0);  // no detector
    }
    ASSERT_EQ(a.frames.size(), 1u);
    ASSERT_EQ(b.frames.size(), 1u);
    EXPECT_EQ(a.frames[0].bytes.size(), 160u);
    EXPECT_EQ(a.frames[0].samplesCovered, 160u);
    // The expected payload comes from the G.711 mu-law encoder run directly on the same PCM: one
    // byte per sample, 160 bytes.
    std::vector<uint8_t> expected(160);
    const std::vector<int16_t> pcm(160, 1000);
    G711::encodeUlaw(160, pcm.data(), expected.data());
    EXPECT_EQ(a.frames[0].bytes, expected);
    EXPECT_EQ(b.frames[0].bytes, expected);
    EXPECT_TRUE(c.frames.empty());  // 60 ms need 480 samples

    // Another 320 samples give the 20 ms group two more frames (3 in all), and the 60 ms group
    // reaches 160 + 320 = 480 samples, one 480-byte frame.
    f.capture(320, 1000);
    EXPECT_EQ(a.frames.size(), 3u);
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0].bytes.size(), 480u);
    EXPECT_EQ(c.frames[0].samplesCovered, 480u);
}

TEST(AudioInputTest, BlockNobodyWantsIsNeitherEncodedNorDumped) {
    InputFixture f;
    const std::string path = ::testing::TempDir() + "/audio_input_raw_dump.pcm";
    // The raw dump is opened before subscribing so that any dumped block would show up in the file
    // size.
    ASSERT_TRUE(f.input->openRawFile(path.c_str()));
    RecordingCaptureSubscriber a(f.mulaw, 20, 0);
    RecordingCaptureSubscriber b(f.mulaw, 60, 0);
    a.wants = false;
    b.wants = false;
    bool added = false;
    bool failed = false;
    f.subscribe(a, added, failed);
    f.subscribe(b, added, failed);

    // Both subscribers are still offered the block, but since neither wants it no encoder is fed
    // and nothing is written to the dump.
    f.capture(160);
    EXPECT_EQ(a.offers.size(), 1u);
    EXPECT_EQ(b.offers.size(), 1u);
    EXPECT_TRUE(a.frames.empty());
    EXPECT_TRUE(b.frames.empty());
    // The encoders' pending audio did not advance.
    EXPECT_EQ(f.input->getEncoderFor(&a)->pendingSamples().length(), 0u);
    EXPECT_EQ(f.input->getEncoderFor(&b)->pendingSamples().length(), 0u);
    // The dump is closed on the main executor, where the processing task writes it, before the
    // file is measured.
    f.engine.runOnMain([&] { f.input->closeRawFile(); });
    FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::fseek(file, 0, SEEK_END);
    EXPECT_EQ(std::ftell(file), 0);
    std::fclose(file);

    // Once one subscriber wants a block, it is dumped and encoded.
    ASSERT_TRUE(f.input->openRawFile(path.c_str()));
    // Now one subscriber wants the block, so it is dumped and every group's encoder is fed, b's
    // included.
    a.wants = true;
    f.capture(160);
    f.engine.runOnMain([&] { f.input->closeRawFile(); });
    file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::fseek(file, 0, SEEK_END);
    // 160 samples of 2 bytes each make 320 bytes in the dump.
    EXPECT_EQ(std::ftell(file), 320);
    std::fclose(file);
    std::remove(path.c_str());
    EXPECT_EQ(a.frames.size(), 1u);
    // b's 60 ms encoder now holds the 160 samples as pending audio, short of a 480-sample frame,
    // so b still has no frame.
    EXPECT_EQ(f.input->getEncoderFor(&b)->pendingSamples().length(), 160u);
}

TEST(AudioInputTest, VoiceActivityResultReachesSubscribers) {
    InputFixture f;
    // The detector gets a clock that always returns 0; addRef is needed because setVad takes no
    // reference and the test owns the detector.
    auto* vad = new AudioUtils::Vad(std::make_unique<VoicedDetector>(), [] { return int64_t{0}; });
    vad->addRef();
    f.input->setVad(vad);
    RecordingCaptureSubscriber a(f.mulaw, 20, 0);
    bool added = false;
    bool failed = false;
    f.subscribe(a, added, failed);
    f.capture(160);
    ASSERT_EQ(a.offers.size(), 1u);
    EXPECT_EQ(a.offers[0].vadResult, AudioUtils::Vad::kVoice);
    ASSERT_EQ(a.frames.size(), 1u);
    // The voice-activity result is carried on the encoded frame as well as on the offer.
    EXPECT_EQ(a.frames[0].vadResult, AudioUtils::Vad::kVoice);
    // The input forgets the detector before the test's reference is released, so it keeps no
    // pointer to a freed object.
    f.input->setVad(nullptr);
    vad->release();
}

TEST(AudioInputTest, GainControlDecidesHowManySamplesGoOn) {
    InputFixture f;
    ASSERT_TRUE(f.input->createAgc(8000, 1, 2, 0, 255, 9, true, 3));
    RecordingCaptureSubscriber a(f.mulaw, 20, 0);
    bool added = false;
    bool failed = false;
    f.subscribe(a, added, failed);
    // 80-sample frames: 60 give nothing, so nothing is offered.
    f.capture(60);
    EXPECT_TRUE(a.offers.empty());
    f.capture(60);
    // The second 60 samples bring the gain control to 120, enough for one 80-sample frame; the
    // offer then holds 60 samples, the size of the captured block.
    ASSERT_EQ(a.offers.size(), 1u);
    EXPECT_EQ(a.offers[0].samples.size(), 60u);
}

TEST(AudioInputTest, DroppedBlocksReleaseEverything) {
    InputFixture f;
    RecordingCaptureSubscriber a(f.mulaw, 20, 0);
    bool added = false;
    bool failed = false;
    f.subscribe(a, added, failed);

    // With buffers refused, notifyTargets drops the block before posting, so nothing is offered
    // and no task holds a reference on the input.
    f.engine.setRefuseInputAudioBuffers(true);
    f.capture(160);
    EXPECT_TRUE(a.offers.empty());
    EXPECT_EQ(f.input->getReferenceCount(), 1);
    f.engine.setRefuseInputAudioBuffers(false);

    {
        // Held behind a gate, the task holds the input and the buffer.
        MainExecutorGate gate(f.engine.executor());
        std::vector<int16_t> block(160, 5);
        f.input->notifyTargets(block.data(), block.size());
        EXPECT_EQ(f.input->getReferenceCount(), 2);
        PoolStats stats;
        f.engine.inputAudioPool().getStats(stats);
        EXPECT_EQ(stats.activeObjects, 1u);
    }
    // Leaving the gate's scope lets drain run the task; afterwards both the extra reference and
    // the pooled buffer have been released.
    f.engine.drain();
    EXPECT_EQ(a.offers.size(), 1u);
    EXPECT_EQ(f.input->getReferenceCount(), 1);
    PoolStats stats;
    f.engine.inputAudioPool().getStats(stats);
    EXPECT_EQ(stats.activeObjects, 0u);

    // A stopped executor refuses the post; the block is dropped and the reference taken for the
    // task does not remain.
    f.engine.executor().stop();
    std::vector<int16_t> block(160, 5);
    f.input->notifyTargets(block.data(), block.size());
    EXPECT_EQ(f.input->getReferenceCount(), 1);
    EXPECT_EQ(a.offers.size(), 1u);
}

TEST(AudioInputTest, ToDeviceChannelsDuplicatesMonoForStereoDevices) {
    Held<CountingInput> input;
    const int16_t mono[3] = {1, -2, 3};
    size_t count = 3;
    // For one channel the same pointer comes back and the count is not touched.
    EXPECT_EQ(input->toDeviceChannels(1, mono, count), mono);
    EXPECT_EQ(count, 3u);
    // For two channels each sample is written twice, so count goes from 3 to 6 and the result
    // points into the input's own stereo buffer.
    const int16_t* stereo = input->toDeviceChannels(2, mono, count);
    ASSERT_EQ(count, 6u);
    EXPECT_EQ(std::vector<int16_t>(stereo, stereo + 6), (std::vector<int16_t>{1, 1, -2, -2, 3, 3}));
}

TEST(AudioInputTest, AsyncRestartOnlyWhileEnabled) {
    InputFixture f;
    // Restarts are not enabled yet, so the task runs but neither stops nor starts the device.
    f.input->requestAsyncDeviceRestart();
    f.engine.drain();
    EXPECT_EQ(f.input->stops, 0);
    f.input->setRestartEnabled(true);
    f.input->requestAsyncDeviceRestart();
    f.engine.drain();
    EXPECT_EQ(f.input->stops, 1);
    EXPECT_EQ(f.input->starts, 1);
    // The count is back to 1, so the task released the reference it held while queued.
    EXPECT_EQ(f.input->getReferenceCount(), 1);
}

TEST(AudioInputTest, ConstructedAsAMonoInput) {
    Held<CountingInput> input;
    EXPECT_EQ(input->getDirection(), 1);
    EXPECT_EQ(input->getChannels(), 1);
    // Direction 1 and one channel are set by the constructor; reservedQuery always answers 0.
    EXPECT_EQ(input->reservedQuery(), 0);
}

TEST(AudioInputTest, StartCreatesTheNoiseSuppressorWhenEnabled) {
    for (bool enabled : {false, true}) {
        Held<CountingInput> input;
        input->setEngineSamplingRate(8000);
        input->setEngineChannels(1);
        input->setDenoiseEnabled(enabled);
        EXPECT_TRUE(input->start());
        // start returns true either way; only the denoise setting decides whether a noise
        // suppressor exists afterwards.
        EXPECT_EQ(input->getDenoiser() != nullptr, enabled);
    }
}

}  // namespace
