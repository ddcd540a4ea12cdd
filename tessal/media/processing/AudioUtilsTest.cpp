/*
 * Checks the AudioUtils helpers and the Resampler against worked numbers. The helper tests cover
 * durations, saturating mixes, gains, channel levels, mono-to-stereo duplication and the device
 * list built from the configured ALSA names. The Resampler tests cover same-rate channel
 * conversion, refusal when the output room is too small, the allocation size per kind, settling of
 * the output count, reset and the cut flag. The allocation test reads the heap's bytes in use
 * around each construction.
 */
#include "tessal/media/processing/AudioUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/base/Platform.h"
#include "common/base/UtilsText.h"
#include "common/sys/HeapMemory.h"
#include "tessal/media/processing/Resampler.h"

namespace {

TEST(AudioUtilsTest, DurationsInSamplesAndBack) {
    EXPECT_EQ(AudioUtils::msToSamples(8000, 1, 20), 160u);
    EXPECT_EQ(AudioUtils::msToSamples(48000, 2, 60), 5760u);
    EXPECT_EQ(AudioUtils::msToSamples(44100, 1, 10), 441u);
    // -20 ms gives -160 samples, which comes back as 0.
    EXPECT_EQ(AudioUtils::msToSamples(8000, 1, -20), 0u);
    EXPECT_EQ(AudioUtils::samplesToMs(16000, 2, 640), 20);
    // 159 x 1000 / 8000 = 19.875, which truncates to 19.
    EXPECT_EQ(AudioUtils::samplesToMs(8000, 1, 159), 19);
    // A rate or channel count of zero makes the per-second product zero, so the guard returns 0.
    EXPECT_EQ(AudioUtils::samplesToMs(0, 1, 160), 0);
    EXPECT_EQ(AudioUtils::samplesToMs(8000, 0, 160), 0);
}

TEST(AudioUtilsTest, MixingSaturates) {
    struct Case {
        int16_t source;
        int16_t destination;
        int16_t mixed;
    };
    for (const auto& c :
         std::vector<Case>{{30000, 10000, 32767}, {-30000, -10000, -32768}, {100, -300, -200}, {32767, 32767, 32767}}) {
        int16_t d = c.destination;
        EXPECT_EQ(AudioUtils::mixSamples(&c.source, &d, 1), 1u);
        EXPECT_EQ(d, c.mixed);
        // d was changed by mixSamples, so it is restored before the mono mix is checked.
        d = c.destination;
        AudioUtils::mixMono(&c.source, &d, 1);
        EXPECT_EQ(d, c.mixed);
    }
}

TEST(AudioUtilsTest, GainAndChannelLevels) {
    std::vector<int16_t> block{1000, -1000, 30000, -30000};
    AudioUtils::applyGainPercent(block.data(), 2, 2, 0);
    EXPECT_EQ(block, (std::vector<int16_t>{1000, -1000, 30000, -30000}));
    // A factor of 1.5 gives 1500 and -1500, while 45000 and -45000 clamp to 32767 and -32768.
    AudioUtils::applyGainPercent(block.data(), 2, 2, 50);
    EXPECT_EQ(block, (std::vector<int16_t>{1500, -1500, 32767, -32768}));
    // Four mono frames cover the same four samples, and -100 per cent gives a factor of 0.
    AudioUtils::applyGainPercent(block.data(), 4, 1, -100);
    EXPECT_EQ(block, (std::vector<int16_t>{0, 0, 0, 0}));

    struct Case {
        int32_t channels;
        int32_t left;
        int32_t right;
        std::vector<int16_t> expected;  // from {1000, 1000, -400, 30000}
    };
    // In the 50/200 case left samples halve and right samples double, so 30000 becomes 60000,
    // which clamps.
    for (const auto& c : std::vector<Case>{
             {1, 50, 101, {750, 750, -300, 22500}},  // mono: (50 + 101) / 2 = 75 per cent
             {2, 50, 200, {500, 2000, -200, 32767}},
             {2, 0, 0, {0, 0, 0, 0}},
             {2, 100, 100, {1000, 1000, -400, 30000}},
         }) {
        std::vector<int16_t> samples{1000, 1000, -400, 30000};
        // frames is 4 / channels so that every case covers the same four samples.
        AudioUtils::applyLeftRightLevels(samples.data(), 4 / static_cast<size_t>(c.channels), c.channels, c.left,
                                         c.right);
        EXPECT_EQ(samples, c.expected) << c.channels << " " << c.left << " " << c.right;
    }
    // A null block must return before any sample is touched.
    AudioUtils::applyLeftRightLevels(nullptr, 4, 1, 0, 0);
}

TEST(AudioUtilsTest, MonoToStereo) {
    const std::vector<int16_t> mono{1, -2, 3};
    std::vector<int16_t> stereo(6);
    AudioUtils::monoToStereo(mono.data(), stereo.data(), 3);
    EXPECT_EQ(stereo, (std::vector<int16_t>{1, 1, -2, -2, 3, 3}));
    // Room for six samples with the mono frames first; the result must equal the out-of-place
    // copy.
    std::vector<int16_t> inPlace{1, -2, 3, 0, 0, 0};
    AudioUtils::monoToStereoInPlace(inPlace.data(), 3);
    EXPECT_EQ(inPlace, stereo);
    std::vector<float> floats{0.5f, -1.0f, 0.0f, 0.0f};
    AudioUtils::monoToStereoFloatInPlace(floats.data(), 2);
    EXPECT_EQ(floats, (std::vector<float>{0.5f, 0.5f, -1.0f, -1.0f}));
}

TEST(AudioUtilsTest, PlatformDevicesAreTheConfiguredAlsaDevices) {
    // The test expects the reported names to be exactly these values.
    Utils::setEnv("TESSAL_ALSA_AUDIO_INPUT_DEVICE_NAME", "hw:2,0");
    Utils::setEnv("TESSAL_ALSA_AUDIO_OUTPUT_DEVICE_NAME", "default");
    ASSERT_TRUE(PlatformInitialize());
    std::vector<AudioUtils::PlatformAudioDevice> list;
    EXPECT_TRUE(AudioUtils::getPlatformAudioDevices(0, list));
    // Any direction other than 0 is output, and both calls append to the same list.
    EXPECT_TRUE(AudioUtils::getPlatformAudioDevices(2, list));
    PlatformDeinitialize();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].hardwareId, "linux_default_input");
    EXPECT_EQ(list[1].hardwareId, "linux_default_output");
    EXPECT_EQ(list[0].name, "hw:2,0");
    EXPECT_EQ(list[1].name, "default");
    EXPECT_TRUE(list[0].isDefault);
    // Fields the Linux listing never sets stay empty.
    EXPECT_TRUE(list[1].manufacturer.empty());
}

TEST(ResamplerTest, SameRateChannelConversions) {
    std::vector<int16_t> mono(160);
    for (size_t i = 0; i < mono.size(); i++) {
        // This gives the values -80 to 79.
        mono[i] = static_cast<int16_t>(i - 80);
    }
    AudioUtils::Resampler up(8000, 1, 8000, 2);
    std::vector<int16_t> stereo(320);
    // The same rate from mono to stereo yields 320 samples, each input sample written twice.
    ASSERT_EQ(up.process(mono.data(), 160, stereo.data(), stereo.size()), 320u);
    for (size_t i = 0; i < 160; i++) {
        ASSERT_EQ(stereo[2 * i], mono[i]);
        ASSERT_EQ(stereo[2 * i + 1], mono[i]);
    }

    AudioUtils::Resampler down(8000, 2, 8000, 1);
    const int16_t pair[2] = {3, -4};
    int16_t folded = 99;
    ASSERT_EQ(down.process(pair, 2, &folded, 1), 1u);
    EXPECT_EQ(folded, 0);  // -1 / 2 truncated toward zero

    AudioUtils::Resampler copy(8000, 1, 8000, 1);
    std::vector<int16_t> small(100, 7);
    // 160 samples do not fit into 100, so the call returns 0 and leaves the block untouched rather
    // than writing part of it.
    EXPECT_EQ(copy.process(mono.data(), 160, small.data(), small.size()), 0u);
    EXPECT_EQ(small, std::vector<int16_t>(100, 7));
    EXPECT_EQ(copy.process(mono.data(), 100, small.data(), small.size()), 100u);

    // Three input channels are not supported, so nothing is produced.
    AudioUtils::Resampler unsupported(8000, 3, 8000, 1);
    EXPECT_EQ(unsupported.process(mono.data(), 160, small.data(), small.size()), 0u);
}

// Only a resampler between two rates makes a rate converter (its filter
// state is some 100 KB); a same-rate one, as every bridged talker and codec
// of a mono 8000 Hz engine would have, allocates next to nothing. From the
// allocator's own count (nothing else of this test allocates meanwhile).
TEST(ResamplerTest, OnlyDifferentRatesMakeAConverter) {
    struct Case {
        int32_t inRate, inChannels, outRate, outChannels;
        bool converter;
    };
    for (const Case& c : std::vector<Case>{{8000, 1, 8000, 1, false},
                                           {8000, 2, 8000, 1, false},
                                           {16000, 1, 16000, 2, false},
                                           {8000, 1, 16000, 1, true},
                                           {48000, 2, 8000, 1, true}}) {
        SCOPED_TRACE(std::to_string(c.inRate) + "/" + std::to_string(c.inChannels) + " to " +
                     std::to_string(c.outRate) + "/" + std::to_string(c.outChannels));
        // The difference in the allocator's bytes in use measures what construction alone
        // allocated.
        const uint64_t before = Sys::heapBytesInUse();
        auto resampler = std::make_unique<AudioUtils::Resampler>(c.inRate, c.inChannels, c.outRate, c.outChannels);
        const uint64_t made = Sys::heapBytesInUse() - before;
        if (c.converter) {
            // More than 16 KB means a rate converter was built; under 1 KB means none was.
            EXPECT_GT(made, 16u * 1024u);
        } else {
            EXPECT_LT(made, 1024u);
        }
    }
}

// A mono-to-stereo block larger than the caller's room is refused, not
// written past the end (the decoders resample in place in their output area).
TEST(ResamplerTest, SameRateMonoToStereoChecksTheCapacity) {
    AudioUtils::Resampler up(8000, 1, 8000, 2);
    auto area = std::make_unique<int16_t[]>(200);  // exact size on the heap
    for (int i = 0; i < 200; i++) {
        area[i] = static_cast<int16_t>(i);
    }
    // 160 mono samples would need 320 slots in a room of 200, so the call is refused and the last
    // slot keeps 199.
    EXPECT_EQ(up.process(area.get(), 160, area.get(), 200), 0u);
    EXPECT_EQ(area[199], 199);
    // 100 frames fill all 200 slots in place; the last input value, 99, lands in both slots of the
    // final frame.
    EXPECT_EQ(up.process(area.get(), 100, area.get(), 200), 200u);
    EXPECT_EQ(area[198], 99);
    EXPECT_EQ(area[199], 99);

    AudioUtils::Resampler down(8000, 2, 8000, 1);
    auto one = std::make_unique<int16_t[]>(1);
    // Four stereo samples fold into two mono samples, which do not fit into one slot.
    EXPECT_EQ(down.process(area.get(), 4, one.get(), 1), 0u);
}

// Root mean square of the block, used to check that the sine keeps its level.
double rms(const int16_t* samples, size_t count) {
    double sum = 0;
    for (size_t i = 0; i < count; i++) {
        sum += static_cast<double>(samples[i]) * samples[i];
    }
    return std::sqrt(sum / static_cast<double>(count));
}

// 8000 to 48000 Hz is a factor of six, so each 160-sample block should settle at 960 output
// samples.
TEST(ResamplerTest, EightToFortyEightKilohertzSettlesAtSixTimesTheInput) {
    AudioUtils::Resampler resampler(8000, 1, 48000, 1);
    std::vector<int16_t> block(160);
    std::vector<int16_t> out(4096);
    size_t total = 0;
    size_t lastCount = 0;
    double phase = 0;
    constexpr int kBlocks = 40;
    for (int b = 0; b < kBlocks; b++) {
        for (auto& s : block) {
            s = static_cast<int16_t>(10000 * std::sin(phase));
            // The phase step of a 440 Hz sine sampled at 8000 Hz.
            phase += 2 * M_PI * 440 / 8000;
        }
        lastCount = resampler.process(block.data(), block.size(), out.data(), out.size());
        total += lastCount;
    }
    EXPECT_NEAR(static_cast<double>(lastCount), 960.0, 4.0);
    // Whatever the filter holds back at the start stays a small fraction.
    EXPECT_GT(total, static_cast<size_t>(kBlocks - 2) * 960);
    // No more than six times the input can come out in total.
    EXPECT_LE(total, static_cast<size_t>(kBlocks) * 960);
    // A 440 Hz sine keeps its level (RMS of amplitude 10000 is about 7071).
    EXPECT_NEAR(rms(out.data(), lastCount), 7071.0, 300.0);
}

// A reset resampler gives what a new one gives for the same blocks: the
// filter state of the stream before is gone, and so is the last cut.
TEST(ResamplerTest, ResetStartsANewStream) {
    std::vector<int16_t> first(160);
    std::vector<int16_t> second(160);
    for (size_t i = 0; i < first.size(); i++) {
        first[i] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 300 * static_cast<double>(i) / 8000));
        second[i] = static_cast<int16_t>(7000 * std::sin(2 * M_PI * 700 * static_cast<double>(i) / 8000));
    }
    // Feeds the blocks second, first, second and concatenates whatever each call returns.
    auto run = [&](AudioUtils::Resampler& resampler) {
        std::vector<int16_t> out;
        std::vector<int16_t> area(2048);
        for (const auto* block : {&second, &first, &second}) {
            const size_t n = resampler.process(block->data(), block->size(), area.data(), area.size());
            out.insert(out.end(), area.begin(), area.begin() + static_cast<std::ptrdiff_t>(n));
        }
        return out;
    };

    AudioUtils::Resampler used(8000, 1, 16000, 2);
    // A room of seven samples cuts every output, leaving both filter state and the cut flag
    // behind.
    std::vector<int16_t> small(7);
    for (int b = 0; b < 5; b++) {
        used.process(first.data(), first.size(), small.data(), small.size());
    }
    ASSERT_TRUE(used.wasLastOutputCut());
    used.reset();
    EXPECT_FALSE(used.wasLastOutputCut());
    AudioUtils::Resampler fresh(8000, 1, 16000, 2);
    const auto expected = run(fresh);
    ASSERT_FALSE(expected.empty());
    // After reset, the used resampler must reproduce the fresh one sample for sample.
    EXPECT_EQ(run(used), expected);
}

TEST(ResamplerTest, RateConversionWithChannelChangesAndACapacityCut) {
    std::vector<int16_t> stereo(320);
    for (size_t i = 0; i < 160; i++) {
        stereo[2 * i] = 4000;
        stereo[2 * i + 1] = 2000;
    }
    // 160 stereo frames at 16000 Hz become about 80 mono samples at 8000 Hz.
    AudioUtils::Resampler down(16000, 2, 8000, 1);
    std::vector<int16_t> out(1000);
    size_t last = 0;
    for (int b = 0; b < 20; b++) {
        last = down.process(stereo.data(), stereo.size(), out.data(), out.size());
    }
    EXPECT_NEAR(static_cast<double>(last), 80.0, 2.0);
    // The middle of the block is checked, away from the edges; 4000 and 2000 average to 3000.
    EXPECT_NEAR(out[last / 2], 3000, 30);  // the mean of both channels

    // 160 mono samples at 8000 Hz become 320 stereo frames at 16000 Hz, which is 640 samples.
    AudioUtils::Resampler up(8000, 1, 16000, 2);
    std::vector<int16_t> mono(160, 1000);
    for (int b = 0; b < 20; b++) {
        last = up.process(mono.data(), mono.size(), out.data(), out.size());
        EXPECT_FALSE(up.wasLastOutputCut());
    }
    EXPECT_NEAR(static_cast<double>(last), 640.0, 4.0);
    EXPECT_EQ(last % 2, 0u);
    // Both channels of a frame carry the same value.
    EXPECT_EQ(out[100], out[101]);

    // An odd room of 101 fits 50 whole frames, so one slot stays unused and the cut flag is set.
    auto small = std::make_unique<int16_t[]>(101);
    last = up.process(mono.data(), mono.size(), small.get(), 101);
    EXPECT_EQ(last, 100u);  // whole frames only
    EXPECT_TRUE(up.wasLastOutputCut());
}

}  // namespace
