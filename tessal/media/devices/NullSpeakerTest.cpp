/*
 * Tests NullSpeaker against the test engine. Starting and stopping are idempotent around a single
 * timer registration and reference. Each tick asks a registered source for a fixed count of
 * samples. An engine that has not started takes no registration.
 */
#include "tessal/media/devices/NullSpeaker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/LogCaptureForTests.h"
#include "tessal/media/testing/AudioDevicesForTests.h"
#include "tessal/media/testing/MediaEngineForTests.h"

using TestSupport::Held;
using TestSupport::MediaEngineForTests;
using TestSupport::ScriptedSource;

namespace {

// Period key passed to registrantCount and tick; the speaker's timer registration is counted under
// it.
constexpr uint64_t kPeriod100Ms = 100000000;

TEST(NullSpeakerTest, StartsOnceHoldsATimerReferenceAndStopsOnce) {
    TestSupport::LogCapture log;
    MediaEngineForTests engine;
    Held<NullSpeaker> speaker;
    speaker->setEngine(&engine);
    EXPECT_EQ(engine.registrantCount(kPeriod100Ms), 0u);

    // The second startDevice on a running speaker still reports success, but it adds no second
    // registration, reference or start log line.
    engine.runOnMain([&] {
        EXPECT_TRUE(speaker->startDevice());
        EXPECT_TRUE(speaker->startDevice());
    });
    EXPECT_EQ(engine.registrationCount(), 1u);
    // One reference beyond the test's own, taken along with the timer registration.
    EXPECT_EQ(speaker->getReferenceCount(), 2);
    size_t startLines = 0;
    for (const auto& line : log.lines()) {
        startLines += (line.tag == "NullSpk" && line.text.find("} startDevice") != std::string::npos) ? 1 : 0;
    }
    EXPECT_EQ(startLines, 1u);

    engine.runOnMain([&] {
        speaker->stopDevice();
        speaker->stopDevice();
    });
    EXPECT_EQ(engine.registrantCount(kPeriod100Ms), 0u);
    // Stopping twice removes the registration and its reference only once, so the count returns to
    // 1.
    EXPECT_EQ(speaker->getReferenceCount(), 1);
}

TEST(NullSpeakerTest, EachTickPolls800SamplesWhateverTheEngineFormat) {
    MediaEngineForTests engine;
    // The engine runs at 16000 Hz stereo, yet each tick below still requests 800 samples.
    engine.setEngineFormat(16000, 2);
    Held<NullSpeaker> speaker;
    speaker->setEngine(&engine);
    speaker->setEngineChannels(2);
    ScriptedSource a;
    engine.runOnMain([&] { speaker->registerSource(&a); });
    EXPECT_TRUE(speaker->isRunning());
    engine.tick(kPeriod100Ms);
    engine.tick(kPeriod100Ms);
    EXPECT_EQ(a.requested(), (std::vector<size_t>{800, 800}));
    engine.runOnMain([&] {
        speaker->unregisterSource(&a);
        speaker->stop();
    });
}

TEST(NullSpeakerTest, RegistrationBeforeTheEngineStartsIsDropped) {
    MediaEngineForTests engine;
    // With the engine not started, startDevice still marks the speaker running, but the
    // registration is dropped and no reference is taken.
    engine.setStarted(false);
    Held<NullSpeaker> speaker;
    speaker->setEngine(&engine);
    engine.runOnMain([&] { speaker->startDevice(); });
    EXPECT_TRUE(speaker->isRunning());
    EXPECT_EQ(engine.registrantCount(kPeriod100Ms), 0u);
    EXPECT_EQ(speaker->getReferenceCount(), 1);
    engine.runOnMain([&] { speaker->stopDevice(); });
}

}  // namespace
