/*
 * Drives an abstracted speaker through MediaEngineForTests, with ticks and clock advanced by hand
 * unless real timers are asked for. The tests cover starting on the first source, samples per tick
 * for several formats, stopping and the reference counts, restart timing for a faulted device, the
 * wrapper's silence as a source, and one run on the real core timer. Every call that changes the
 * devices goes through onMain.
 */
#include "tessal/media/devices/AbstractedSpeaker.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "common/testing/TimingForTests.h"
#include "tessal/media/devices/NullSpeaker.h"
#include "tessal/media/testing/AudioDevicesForTests.h"
#include "tessal/media/testing/MediaEngineForTests.h"

using TestSupport::Held;
using TestSupport::MediaEngineForTests;
using TestSupport::RecordingOutput;
using TestSupport::ScriptedSource;

namespace {

constexpr uint64_t k100Ms = 100000000;

// The engine's output for the null device: an abstracted speaker wrapping a
// null speaker, as the engine builds it.
template <typename Inner>
struct WrappedFixture {
    // With runTimers false, the timer fires only when a test calls engine.tick.
    explicit WrappedFixture(int32_t rate = 8000, int32_t channels = 1, bool runTimers = false) : engine(runTimers) {
        engine.setEngineFormat(rate, channels);
        // Both outputs get the same engine and format, so the wrapper and the wrapped device agree
        // on samples per tick.
        for (AudioOutput* o : {static_cast<AudioOutput*>(wrapper.get()), static_cast<AudioOutput*>(inner.get())}) {
            o->setEngine(&engine);
            o->setEngineSamplingRate(rate);
            o->setEngineChannels(channels);
        }
        wrapper->setInner(inner.get());
    }
    ~WrappedFixture() {
        if (wrapper.get() != nullptr) {
            // Stops on the main queue, the thread every device call is expected on.
            engine.runOnMain([this] { wrapper->stop(); });
        }
    }
    void onMain(const std::function<void()>& fn) { engine.runOnMain(fn); }

    MediaEngineForTests engine;
    Held<Inner> inner;
    Held<AbstractedSpeaker> wrapper;
};

TEST(AbstractedSpeakerTest, FirstSourceStartsWrapperAndNullSpeakerOnThe100MsTimer) {
    for (auto [rate, channels, perTick] :
         std::vector<std::tuple<int32_t, int32_t, size_t>>{{8000, 1, 800}, {16000, 2, 3200}, {48000, 2, 9600}}) {
        SCOPED_TRACE(rate * channels);
        WrappedFixture<NullSpeaker> f(rate, channels);
        EXPECT_TRUE(f.inner->isFedByWrapper());
        // Nothing joins the timer before a source registers.
        EXPECT_EQ(f.engine.registrantCount(k100Ms), 0u);

        ScriptedSource a;
        ScriptedSource b;
        f.onMain([&] {
            f.wrapper->registerSource(&a);
            f.wrapper->registerSource(&b);
        });
        EXPECT_TRUE(f.wrapper->isRunning());
        EXPECT_TRUE(f.inner->isRunning());
        EXPECT_FALSE(f.wrapper->isStarting());
        EXPECT_TRUE(f.engine.isRegistered(f.wrapper.get(), k100Ms));
        EXPECT_TRUE(f.engine.isRegistered(f.inner.get(), k100Ms));
        // Both the wrapper and the null speaker register on the 100 ms timer, and nothing else is
        // registered.
        EXPECT_EQ(f.engine.registrantCount(k100Ms), 2u);
        EXPECT_EQ(f.engine.registrationCount(), 2u);
        EXPECT_EQ(f.wrapper->getSamplesPerTick(), perTick);

        for (int tick = 1; tick <= 7; tick++) {
            f.engine.tick(k100Ms);
            EXPECT_EQ(a.polls(), static_cast<uint64_t>(tick));
            EXPECT_EQ(b.polls(), static_cast<uint64_t>(tick));
        }
        // Each of the 7 polls asked for exactly one tick of samples.
        EXPECT_EQ(a.requested(), std::vector<size_t>(7, perTick));
        // The null speaker's queue holds the newest half second of the mix.
        EXPECT_EQ(f.inner->getPendingSampleCount(), static_cast<size_t>(rate * channels / 2));
        std::vector<int16_t> queued(perTick);
        f.inner->takePendingSamples(queued.data(), queued.size());
        EXPECT_EQ(queued[0], 2000);
    }
}

TEST(AbstractedSpeakerTest, StopLeavesTheTimerAndStopsTheInnerDevice) {
    WrappedFixture<NullSpeaker> f;
    ScriptedSource a;
    f.onMain([&] { f.wrapper->registerSource(&a); });
    ASSERT_EQ(f.engine.registrantCount(k100Ms), 2u);
    EXPECT_EQ(f.inner->getReferenceCount(), 3);  // the test's, the wrapper's, the timer's

    f.onMain([&] {
        f.wrapper->unregisterSource(&a);
        f.wrapper->stop();
    });
    EXPECT_FALSE(f.wrapper->isRunning());
    EXPECT_FALSE(f.inner->isRunning());
    EXPECT_EQ(f.inner->getSourceCount(), 0u);
    EXPECT_EQ(f.engine.registrantCount(k100Ms), 0u);
    // The timer's reference is gone after the stop, leaving the test's and the wrapper's.
    EXPECT_EQ(f.inner->getReferenceCount(), 2);

    // Stopping again, or ticking an unregistered wrapper, does nothing.
    f.onMain([&] {
        f.wrapper->stop();
        f.wrapper->onHighResTimerTick(k100Ms, 0);
    });
    // The wrapper was never ticked while running, so the source was never polled.
    EXPECT_EQ(a.polls(), 0u);

    // Released by the engine, the wrapper lets its inner device go.
    f.wrapper.reset();
    // Only the test's own reference remains.
    EXPECT_EQ(f.inner->getReferenceCount(), 1);
}

TEST(AbstractedSpeakerTest, FaultedInnerDeviceIsRestartedOnTheFirstTickAfter500Ms) {
    WrappedFixture<RecordingOutput> f;
    const int64_t t = 50000;
    f.engine.setNowMs(t);
    // With failStarts set, every start of the recording output fails and sets its fault time from
    // the engine clock.
    f.inner->failStarts = true;
    ScriptedSource a;
    f.onMain([&] { f.wrapper->registerSource(&a); });
    // The first start and the wrapper's second try both failed.
    EXPECT_EQ(f.inner->starts(), 2);
    EXPECT_EQ(f.inner->getFaultedAtMs(), t);
    EXPECT_TRUE(f.wrapper->isRunning());

    // Exactly 500 ms after the fault is not yet past the limit, so no restart happens.
    f.engine.setNowMs(t + 500);
    f.engine.tick(k100Ms);
    EXPECT_EQ(f.inner->starts(), 2);
    EXPECT_EQ(a.polls(), 1u);                         // polled while faulted
    EXPECT_EQ(f.inner->getPendingSampleCount(), 0u);  // and the audio dropped

    f.inner->failStarts = false;
    f.engine.setNowMs(t + 501);
    f.engine.tick(k100Ms);
    // The restart is one stop followed by a third start.
    EXPECT_EQ(f.inner->stops(), 1);
    EXPECT_EQ(f.inner->starts(), 3);
    EXPECT_EQ(f.inner->getFaultedAtMs(), 0);
    EXPECT_EQ(a.polls(), 2u);
    // 800 is one tick at 8000 Hz mono.
    EXPECT_EQ(f.inner->getPendingSampleCount(), 800u);  // healthy again: this tick's audio goes in
}

TEST(AbstractedSpeakerTest, ADeadInnerDeviceIsRetriedAboutEvery500Ms) {
    WrappedFixture<RecordingOutput> f;
    f.engine.setNowMs(1000);
    f.inner->failStarts = true;
    ScriptedSource a;
    f.onMain([&] { f.wrapper->registerSource(&a); });
    std::vector<int> startsPerTick;
    for (int tick = 1; tick <= 12; tick++) {
        // With 100 ms per tick, tick 6 at 1600 is 600 ms after the fault and restarts. The failed
        // start moves the fault to 1600, so tick 12 at 2200 restarts again.
        f.engine.advanceMs(100);
        f.engine.tick(k100Ms);
        startsPerTick.push_back(f.inner->starts());
    }
    // Fault at 1000: retried at 1600 (fault moves to 1600), then 2200.
    EXPECT_EQ(startsPerTick, (std::vector<int>{2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 4}));
    EXPECT_EQ(a.polls(), 12u);
    // The device stays faulted, so no tick queues anything.
    EXPECT_EQ(f.inner->getPendingSampleCount(), 0u);
}

TEST(AbstractedSpeakerTest, IsASilentSourceOfItsInnerDevice) {
    // No engine is needed, so a bare wrapper is reference-counted by hand.
    AbstractedSpeaker* wrapper = new AbstractedSpeaker();
    wrapper->addRef();
    bool muted = true;
    int32_t left = 7, right = 7, gain = 7;
    // The false return comes with untouched outputs: muted and the levels keep their 7s.
    EXPECT_FALSE(wrapper->getSourceMixParameters(muted, left, right, gain));
    EXPECT_TRUE(muted);
    EXPECT_EQ(left, 7);
    int16_t buffer[4] = {1, 2, 3, 4};
    EXPECT_EQ(wrapper->pollSourceAudio(buffer, 4, false), 0u);
    EXPECT_EQ(buffer[0], 1);
    wrapper->release();
}

TEST(AbstractedSpeakerTest, RealCoreTimerPullsTheSources) {
    WrappedFixture<NullSpeaker> f(8000, 1, true);
    ScriptedSource a;
    f.onMain([&] { f.wrapper->registerSource(&a); });
    // Waits for three polls from the real timer.
    EXPECT_TRUE(TimingForTests::waitUntil([&] { return a.polls() >= 3; }, 30000));
    // The last source leaves before the fixture stops the wrapper.
    f.onMain([&] { f.wrapper->unregisterSource(&a); });
}

}  // namespace
