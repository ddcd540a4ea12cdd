// What the application adjusts on an audio group: receive rules and the
// trait lookup, the receive and transmit controls, PCM power of what the
// group's output plays, and the timeline calls.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/UtilsTime.h"
#include "tessal/group/Group.h"
#include "tessal/group/IGroupTimeline.h"
#include "tessal/group/testing/AudioGroupForTests.h"
#include "tessal/group/testing/RecordingTimelineForTests.h"
#include "tessal/media/devices/NullSpeaker.h"
#include "tessal/media/rtp/InboundRtpProcessor.h"

namespace {

using Bytes = std::vector<uint8_t>;
using TestSupport::freePort;
using TestSupport::RecordingTimeline;
using TestSupport::RtpSpec;

// Adds to the shared audio-group fixture a way to read one talker's receive traits; every Group
// call in these tests runs through onMain.
class GroupRxControlsTest : public TestSupport::AudioGroupFixture {
protected:
    void SetUp() override {
        AudioGroupFixture::SetUp();
        // 3600000 ms is one hour, longer than any of these tests runs, so the periodic expiration
        // check does not come round while talkers' processors are looked up by SSRC.
        host.settings.rtpExpirationCheckIntervalMs = 3600000;
    }
    // A value snapshot of getRxAudioTraits. The default, with found false and every number 0, is
    // what a talker without a rule must compare equal to. operator== compares all five fields so
    // EXPECT_EQ can report a mismatch.
    struct Traits {
        bool found = false;
        bool muted = false;
        int32_t left = 0, right = 0, gain = 0;
        bool operator==(const Traits& o) const {
            return found == o.found && muted == o.muted && left == o.left && right == o.right && gain == o.gain;
        }
    };
    // Reads the traits of the processor for ssrc; that processor must already exist, made by an
    // earlier talk call for the same SSRC.
    Traits traits(Group* g, uint32_t ssrc) {
        Traits t;
        onMain([&] {
            InboundRtpProcessor* p = g->findInboundRtpProcessor(ssrc, false);
            ASSERT_NE(p, nullptr);
            t.found = g->getRxAudioTraits(p, t.muted, t.left, t.right, t.gain);
            // When no rule applies, whatever the call left in the out-parameters is dropped, so
            // the result is exactly Traits() and never levels from an earlier read.
            if (!t.found) {
                t = Traits();
            }
        });
        return t;
    }
};

// Rules by alias, node id and SSRC, in that order of lookup; a rule with an
// alias and an SSRC is kept under the alias only; reading stops at the first
// element it cannot use; a document without "rxAudio" leaves no rule.
TEST_F(GroupRxControlsTest, ReceiveRulesAndTheirLookup) {
    Group* g = makeConnected(audioConfig("rules", freePort()));
    // Talker 8 sends these same 16 bytes in its extension, and their text form is written into the
    // rule, so the nodeId rule can only reach that talker.
    const uint8_t node[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::string nodeText;
    Utils::uuidToString(node, nodeText);
    // Each talk call creates the processor for its SSRC and carries an alias in the talker
    // extension, which the alias rules are matched against.
    talk(g, 5, TestSupport::talkerExtension(0, 1, "five"));
    talk(g, 6, TestSupport::talkerExtension(0, 1, "MUTEME"));
    talk(g, 7, TestSupport::talkerExtension(0, 1, "seven"));
    talk(g, 8, TestSupport::talkerExtension(0, 1, "eight", node));

    // Four rules. Alias MUTEME is muted. SSRC 5 gets left 50. Alias X with SSRC 7 is stored only
    // under X, so talker 7 stays unruled. A node rule gives gain 30 and left 70, and its SSRC 5
    // does not displace talker 5's own rule. Fields a rule omits read as left and right 100, gain
    // 0, not muted.
    const std::string rules = R"({"rxAudio":[{"alias":"MUTEME","muted":true},{"ssrc":5,"leftPerc":50},)"
                              R"({"alias":"X","ssrc":7,"leftPerc":10},{"nodeId":")" +
                              nodeText + R"(","gainPerc":30,"ssrc":5,"leftPerc":70}]})";
    onMain([&] { EXPECT_TRUE(g->setRules(rules.c_str())); });
    EXPECT_EQ(traits(g, 6), (Traits{true, true, 100, 100, 0}));
    EXPECT_EQ(traits(g, 5), (Traits{true, false, 50, 100, 0}));
    EXPECT_EQ(traits(g, 7), Traits()) << "kept under the alias only";
    // Talker 8 is found by node id before its SSRC is tried, so it takes left 70 and gain 30 from
    // the last rule.
    EXPECT_EQ(traits(g, 8), (Traits{true, false, 70, 100, 30}));

    // The group's muted reception mutes every ruled talker too.
    onMain([&] { g->muteRx(); });
    // Only the muted flag changes while the rule's levels stay; unmuteRx puts reception back
    // before the next checks.
    EXPECT_EQ(traits(g, 5), (Traits{true, true, 50, 100, 0}));
    onMain([&] { g->unmuteRx(); });

    // Each document breaks at its second element: a string SSRC, a level of 1e300, a bare number.
    // setRules still returns true and keeps the valid first element for SSRC 5 with default
    // levels. Each call replaces the whole set, which drops the left 50 from before.
    for (const char* stops : {R"({"rxAudio":[{"ssrc":5},{"ssrc":"six"},{"ssrc":6}]})",
                              R"({"rxAudio":[{"ssrc":5},{"ssrc":6,"leftPerc":1e300}]})",
                              R"({"rxAudio":[{"ssrc":5},7,{"ssrc":6}]})"}) {
        onMain([&] { EXPECT_TRUE(g->setRules(stops)); });
        EXPECT_EQ(traits(g, 5), (Traits{true, false, 100, 100, 0})) << stops;
        EXPECT_EQ(traits(g, 6), Traits()) << "reading stopped at the element before: " << stops;
    }

    // Text without an rxAudio array, text that is not JSON, and an empty string are all accepted
    // and leave no rule. The rule set just before, in the same onMain, shows that an existing rule
    // is cleared, not merely left in place.
    for (const char* text : {"{}", "not json", ""}) {
        onMain([&] {
            g->setRules(R"({"rxAudio":[{"ssrc":5}]})");
            EXPECT_TRUE(g->setRules(text));
        });
        EXPECT_EQ(traits(g, 5), Traits()) << text;
    }
}

// The controls act on audio groups and report; other groups refuse with a
// warning and report nothing.
TEST_F(GroupRxControlsTest, ControlsActOnAudioGroupsOnly) {
    Group* audio = makeConnected(audioConfig("controls", freePort()));
    // A second group of presence type receives every call and must refuse it.
    GroupConfig pc = audioConfig("controls-presence", freePort());
    pc.type = GroupConfig::gtPresence;
    Group* presence = makeConnected(pc);
    // A talker is needed so the receive tag check at the end has a processor to count packets on.
    talk(audio, 0x51, {});

    // One row per control: the notification the audio group must post, or null, and the warning
    // the presence group must log.
    struct Case {
        const char* what;
        std::function<bool(Group*)> call;
        const char* event;  // null: none
        const char* refusal;
    };
    for (const Case& c : std::vector<Case>{
             {"muteTx", [](Group* g) { return g->muteTx(); }, "onGroupTxMuted", "failed to mute tx - not an audio group"},
             {"unmuteTx", [](Group* g) { return g->unmuteTx(); }, "onGroupTxUnmuted",
              "failed to unmute tx - not an audio group"},
             {"muteRx", [](Group* g) { return g->muteRx(); }, "onGroupRxMuted", "failed to mute rx - not an audio group"},
             {"unmuteRx", [](Group* g) { return g->unmuteRx(); }, "onGroupRxUnmuted",
              "failed to unmute rx - not an audio group"},
             {"setRxVolume", [](Group* g) { return g->setRxVolume(30, 40); }, "onGroupRxVolumeChanged",
              "failed to set rx volume - not an audio group"},
             {"setRxTag", [](Group* g) { return g->setRxTag(9); }, nullptr, "failed to set rx tag - not an audio group"},
         }) {
        SCOPED_TRACE(c.what);
        // Cleared per case so each row sees only its own notifications and presence updates; the
        // log is not cleared, which works because every refusal text is distinct.
        host.notifications.clear();
        host.presenceUpdates.clear();
        // onPresence starts true so EXPECT_FALSE proves the presence group's call returned false
        // rather than leaving the value untouched.
        bool onAudio = false, onPresence = true;
        onMain([&] {
            onAudio = c.call(audio);
            onPresence = c.call(presence);
        });
        EXPECT_TRUE(onAudio);
        EXPECT_FALSE(onPresence);
        EXPECT_EQ(log.countContaining(ILogger::Warning, c.refusal), 1u);
        const auto events = host.notifications.events();
        ASSERT_EQ(events.size(), c.event != nullptr ? 1u : 0u);
        if (c.event != nullptr) {
            EXPECT_EQ(events[0].name, c.event);
            EXPECT_EQ(events[0].id, audio->getId());
        }
        // The substring matches muteTx, unmuteTx, muteRx and unmuteRx. Those four push one
        // presence update for the audio group; setRxVolume and setRxTag push none.
        const bool mute = std::string(c.what).find("mute") != std::string::npos;
        EXPECT_EQ(host.presenceUpdates, mute ? std::vector<std::string>{audio->getId()} : std::vector<std::string>{});
    }
    // Each mute in the loop was followed by its unmute, and the volume row stored 30 and 40 in the
    // group's copy of its configuration.
    onMain([&] {
        EXPECT_EQ(audio->getConfig().audio.outputLevelLeft, 30);
        EXPECT_EQ(audio->getConfig().audio.outputLevelRight, 40);
        EXPECT_FALSE(audio->isTxMuted());
        EXPECT_FALSE(audio->isRxMuted());
    });

    // A tag the talker does not send keeps its packets out of the queue.
    const auto statsOf51 = [&] {
        InboundRtpProcessor::Statistics s;
        onMain([&] { s = audio->findInboundRtpProcessor(0x51, false)->getStatistics(); });
        return s.packetsReceived;
    };
    // setRxTag(9) from the loop is still in force and the talker sends no tag, so its packet is
    // not counted; setting the tag to 0 lets the next one in.
    const uint64_t received = statsOf51();
    talk(audio, 0x51, {});
    EXPECT_EQ(statsOf51(), received);
    onMain([&] { audio->setRxTag(0); });
    talk(audio, 0x51, {});
    EXPECT_EQ(statsOf51(), received + 1);
}

// The receive PCM power is the average magnitude of the last 500 samples the
// output played: 0 when tracking starts, about 8000 for a +-8000 square wave.
TEST_F(GroupRxControlsTest, ReceivedPcmPowerFollowsWhatTheOutputPlays) {
    // 8000 Hz mono, so each 20 ms packet holds 160 samples and the 500-sample window covers 62.5
    // ms of output.
    host.setEngineFormat(8000, 1);
    GroupConfig c = audioConfig("pcm-power", freePort());
    c.audio.outputId = 0;
    Group* g = makeConnected(c);
    onMain([&] {
        // Turning tracking on starts both averages at 0 before any audio plays.
        g->setRxPcmPowerTracking(true);
        EXPECT_TRUE(g->isRxPcmPowerTracking());
        EXPECT_EQ(g->getAverageRxPcmPower(), 0.0);
        EXPECT_EQ(g->getAverageTxPcmPower(), 0.0);
    });

    for (int i = 0; i < 50; ++i) {  // one second of 20 ms packets
        // The last argument gives the square wave its amplitude of 8000.
        talk(g, 0x61, {}, 8000);
    }
    // Ten ticks of the null speaker pull decoded audio through the group's output; drain then lets
    // queued work finish before the average is read.
    for (int i = 0; i < 10; ++i) {
        onMain([&] { host.tick(NullSpeaker::kTickIntervalNs); });
    }
    drain();
    double average = 0;
    onMain([&] { average = g->getAverageRxPcmPower(); });
    // 400 is a 5% tolerance around the wave's magnitude of 8000.
    EXPECT_NEAR(average, 8000.0, 400.0);

    onMain([&] {
        // Turning tracking off resets the receive average to 0.
        g->setRxPcmPowerTracking(false);
        EXPECT_EQ(g->getAverageRxPcmPower(), 0.0);
        g->setTxPcmPowerTracking(true);
        // Magnitudes 32767 (the -32768 counts as 32767), 32767, 2 and 2 sum to 65538, so the
        // transmit average is 16384.5.
        const int16_t block[4] = {-32768, 32767, -2, 2};
        g->addTxPcmPower(block, 4);
        EXPECT_EQ(g->getAverageTxPcmPower(), (32767.0 * 2 + 4) / 4);
    });
}

// With a timeline: reports answer queries, application events are made,
// filled and ended at once, and a talker's processor keeps a receive event
// until the talker goes. Without one: reports fail and nothing is added.
TEST_F(GroupRxControlsTest, TimelineCalls) {
    RecordingTimeline timeline;
    // The host hands this recording timeline to the groups it configures. The audio limit setting
    // reappears on receive events multiplied by 1000000, so 7 becomes 7000000.
    host.timeline = &timeline;
    host.settings.timelineAudioLimitMs = 7;
    GroupConfig c = audioConfig("timeline", freePort());
    c.timeline.maxAudioTimeMs = 1234;
    Group* g = makeConnected(c);
    // The group holds one reference to the timeline while it lives.
    EXPECT_EQ(timeline.references, 1);

    onMain([&] {
        // The recording timeline answers a report by putting "answer to " before the query. Of the
        // two application events, the second's text is not JSON, yet that event is still added.
        g->requestTimelineReport(R"({"q":1})");
        g->addTimelineEvent(R"({"app":true})", reinterpret_cast<const uint8_t*>("\x01\x02\x0A"), 3);
        g->addTimelineEvent("not json", nullptr, 0);
    });
    const auto reports = eventsNamed("onGroupTimelineReport");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].content, R"(answer to {"q":1})");
    ASSERT_EQ(timeline.events.size(), 2u);
    // Application events have type 3, no media kind, direction or audio limit, and are ended as
    // soon as they are filled.
    for (const auto& e : timeline.events) {
        EXPECT_EQ(e->type, 3u);
        EXPECT_EQ(e->mediaKind, IGroupTimeline::mkNone);
        EXPECT_EQ(e->direction, IGroupTimeline::dirNone);
        EXPECT_EQ(e->audioLimit, 0u);
        EXPECT_TRUE(e->ended);
        EXPECT_EQ(e->references, 1) << "only the open events' reference";
    }
    EXPECT_EQ(timeline.events[0]->json, R"({"app":true})");
    EXPECT_EQ(timeline.events[0]->blob, (Bytes{1, 2, 10}));
    // modified is 2 for the event given both JSON and a blob. It is 0 for the one whose JSON was
    // rejected, which keeps an empty text.
    EXPECT_EQ(timeline.events[0]->modified, 2);
    EXPECT_EQ(timeline.events[1]->json, "");
    EXPECT_EQ(timeline.events[1]->modified, 0);

    // A talker's first packet makes the receive event: type 1, audio, receive direction, the
    // group's fixed time of 1234 ms and the group's id.
    talk(g, 0x71, TestSupport::talkerExtension(0, 1, "timed"));
    ASSERT_EQ(timeline.events.size(), 3u);
    RecordingTimeline::Event& received = *timeline.events[2];
    EXPECT_EQ(received.type, 1u);
    EXPECT_EQ(received.mediaKind, IGroupTimeline::mkAudio);
    EXPECT_EQ(received.direction, IGroupTimeline::dirReceive);
    EXPECT_EQ(received.audioLimit, 7000000u);
    EXPECT_EQ(received.fixedMs, 1234);
    EXPECT_EQ(received.groupId, "timeline");
    EXPECT_EQ(received.references, 2) << "the processor holds its own";
    // Samples above 0 show the talker's decoded audio was already appended to the event.
    EXPECT_GT(received.samples, 0u);
    // Draining the processor ends its event and gives up the processor's reference.
    onMain([&] { g->notifyInboundRtpProcessorDrained(0x71); });
    EXPECT_TRUE(received.ended);
    EXPECT_EQ(received.references, 1);

    resetGroups();
    // resetGroups releases every group, and with them the timeline's last reference.
    EXPECT_EQ(timeline.references, 0) << "the group let its timeline go";

    host.timeline = nullptr;
    // Without a host timeline, the report request posts a failure event once and the added event
    // goes nowhere, so the recording timeline's list stays at three.
    Group* without = makeConnected(audioConfig("no-timeline", freePort()));
    onMain([&] {
        without->requestTimelineReport("{}");
        without->addTimelineEvent("{}", nullptr, 0);
    });
    EXPECT_EQ(eventsFor("onGroupTimelineReportFailed", without->getId()), 1u);
    EXPECT_EQ(timeline.events.size(), 3u);
}

}  // namespace
