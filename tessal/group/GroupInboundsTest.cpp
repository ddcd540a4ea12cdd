// An audio group's talkers: reception start and end, silencing by priority,
// zombies and their resurrection, the drain notice, the expiry check, leave,
// the engine's admission, and the talker list.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/UtilsTime.h"
#include "tessal/group/Group.h"
#include "tessal/group/testing/AudioGroupForTests.h"
#include "tessal/media/codecs/IEncoder.h"
#include "tessal/media/codecs/RtpPayloadManager.h"
#include "tessal/media/processing/Vad.h"
#include "tessal/media/rtp/GroupRtpHeaderExtension.h"
#include "tessal/media/rtp/InboundRtpProcessor.h"

namespace {

using Bytes = std::vector<uint8_t>;
using TestSupport::freePort;
using TestSupport::RtpSpec;
namespace Ext = GroupRtpHeaderExtension;

using Hints = InboundRtpProcessor::_JitterBufferHints_t;

// Voice or none, as the test says, for every frame.
class ScriptedVoice : public AudioUtils::IVoiceDetectorBackend {
public:
    explicit ScriptedVoice(const bool& voiced) : _voiced(voiced) {}
    int setMode(int) override { return 0; }
    int setSampleRate(int) override { return 0; }
    int process(const int16_t*, size_t) override { return _voiced ? 1 : 0; }

private:
    const bool& _voiced;
};

class GroupInboundsTest : public TestSupport::AudioGroupFixture {
protected:
    void SetUp() override {
        AudioGroupFixture::SetUp();
        // The tests run the expiry check themselves where they want it.
        host.settings.rtpExpirationCheckIntervalMs = 3600000;
    }

    // The talker's next packet, with its header extension when flags,
    // priority, alias or node id are given.
    void talk(Group* g, uint32_t ssrc, uint16_t flags = 0, uint8_t priority = 0, const std::string& alias = "",
              const uint8_t* nodeId = nullptr) {
        const bool extension = flags != 0 || priority != 0 || !alias.empty() || nodeId != nullptr;
        AudioGroupFixture::talk(g, ssrc,
                                extension ? TestSupport::talkerExtension(flags, priority, alias, nodeId) : Bytes());
    }

    // The same with 20 ms of Opus (payload type 118, 48 timestamp units per
    // millisecond) from one encoder per test.
    void talkOpus(Group* g, uint32_t ssrc, uint16_t flags, uint8_t priority, const std::string& alias) {
        if (!_opus) {
            _opus.reset(host.payloads().createEncoderByName("ctOpus12000", 0));
            ASSERT_NE(_opus, nullptr);
            _opus->setSamplingRate(8000);
            _opus->setChannels(1);
            _opus->setEngineSamplingRate(8000);
            _opus->setEngineChannels(1);
            _opus->setFramingMs(20);
            ASSERT_TRUE(_opus->start());
        }
        std::vector<int16_t> pcm(160);
        for (size_t i = 0; i < pcm.size(); ++i) {
            pcm[i] = static_cast<int16_t>((i / 10) % 2 == 0 ? 3000 : -3000);
        }
        _opus->addSamples(pcm.data(), pcm.size(), true);
        uint8_t frame[2048];
        uint64_t covered = 0;
        const uint64_t n = _opus->encode(frame, sizeof(frame), &covered);
        ASSERT_GT(n, 0u);
        RtpSpec s;
        s.payloadType = 118;
        s.ssrc = ssrc;
        s.sequence = nextSequence(ssrc);
        s.timestamp = 960u * s.sequence;
        s.payload.assign(frame, frame + n);
        s.extensionData = TestSupport::talkerExtension(flags, priority, alias);
        inject(g, s.build());
    }

    InboundRtpProcessor* processor(Group* g, uint32_t ssrc) {
        InboundRtpProcessor* p = nullptr;
        onMain([&] { p = g->findInboundRtpProcessor(ssrc, false); });
        return p;
    }
    Hints published(Group* g) {
        Hints h;
        onMain([&] { h = g->getPublishedJitterHints(); });
        return h;
    }
    size_t inbounds(Group* g) {
        size_t n = 0;
        onMain([&] { n = g->getInboundCount(); });
        return n;
    }
    size_t zombies(Group* g) {
        size_t n = 0;
        onMain([&] { n = g->getZombieCount(); });
        return n;
    }
    void drained(Group* g, uint32_t ssrc) {
        onMain([&] { g->notifyInboundRtpProcessorDrained(ssrc); });
    }
    // The last talker list reported (empty text: the list went empty).
    nlohmann::json lastTalkers() {
        const auto lists = eventsNamed("onGroupRxSpeakersChanged");
        if (lists.empty() || lists.back().content.empty()) {
            return nlohmann::json();
        }
        return nlohmann::json::parse(lists.back().content)["list"];
    }

private:
    std::unique_ptr<IEncoder> _opus;
};

// The first talker (G.711) starts reception, a second (Opus) adds nothing;
// each end is a new list, the last one an empty report; reception ends once
// both have drained, and their processors wait as zombies.
TEST_F(GroupInboundsTest, ReceptionStartsOnceAndEndsWhenTheLastTalkerHasDrained) {
    GroupConfig c = audioConfig("reception", freePort());
    c.audio.outputId = 0;  // something plays what the talkers queue
    Group* g = makeConnected(c);
    const std::string id = g->getId();
    talk(g, 0xA1, 0, 2, "first");
    talkOpus(g, 0xA2, 0, 2, "second");
    talk(g, 0xA1, 0, 2, "first");
    talkOpus(g, 0xA2, 0, 2, "second");
    EXPECT_EQ(eventsFor("onGroupRxStarted", id), 1u);
    ASSERT_EQ(lastTalkers().size(), 2u);
    EXPECT_GT(processor(g, 0xA2)->getStatistics().samplesInQueue, 0u) << "the Opus talker's audio is queued";

    talk(g, 0xA1, Ext::kFlagEnd, 2, "first");
    ASSERT_EQ(lastTalkers().size(), 1u);
    EXPECT_EQ(lastTalkers()[0]["alias"], "second");
    talkOpus(g, 0xA2, Ext::kFlagEnd, 2, "second");
    const size_t reports = eventsNamed("onGroupRxSpeakersChanged").size();
    EXPECT_TRUE(eventsNamed("onGroupRxSpeakersChanged").back().content.empty()) << "the last end reports no list";
    onMain([&] { g->notifyRxSpeakersChanged(); });
    EXPECT_EQ(eventsNamed("onGroupRxSpeakersChanged").size(), reports) << "an unchanged empty list is not repeated";

    EXPECT_EQ(eventsFor("onGroupRxEnded", id), 0u) << "attached processors keep reception going";
    drained(g, 0xA1);
    EXPECT_EQ(eventsFor("onGroupRxEnded", id), 0u);
    drained(g, 0xA2);
    EXPECT_EQ(eventsFor("onGroupRxEnded", id), 1u);
    EXPECT_EQ(inbounds(g), 0u);
    EXPECT_EQ(zombies(g), 2u);
    EXPECT_EQ(log.countContaining(ILogger::Debug, "zombified inbound processor for 161"), 1u);
}

// Talkers of priorities 1, 5 and 5: the first is silenced until both others
// are gone.
TEST_F(GroupInboundsTest, ALowerPriorityTalkerIsSilencedUntilTheHigherOnesGo) {
    Group* g = makeConnected(audioConfig("priorities", freePort()));
    talk(g, 1, 0, 1, "low");
    talk(g, 2, 0, 5, "high-a");
    talk(g, 3, 0, 5, "high-b");
    onMain([&] { EXPECT_EQ(g->getHighestRxPriority(), 5); });
    EXPECT_TRUE(processor(g, 1)->isSilenced());
    EXPECT_FALSE(processor(g, 2)->isSilenced());
    EXPECT_FALSE(processor(g, 3)->isSilenced());

    talk(g, 2, Ext::kFlagEnd, 5, "high-a");
    drained(g, 2);
    EXPECT_TRUE(processor(g, 1)->isSilenced());
    talk(g, 3, Ext::kFlagEnd, 5, "high-b");
    drained(g, 3);
    EXPECT_FALSE(processor(g, 1)->isSilenced());
}

// With a zombie lifetime of 1.5 s, a talker back after 1 s gets its old
// processor again; one back after 3 s and a housekeeping run gets a new one.
TEST_F(GroupInboundsTest, AZombieIsResurrectedWithinItsLifetimeAndDeletedAfter) {
    GroupConfig c = audioConfig("zombies", freePort());
    c.rtpProfile.zombieLifetimeMs = 1500;
    Group* g = makeConnected(c);
    talk(g, 0xB1);
    InboundRtpProcessor* first = processor(g, 0xB1);
    ASSERT_NE(first, nullptr);
    drained(g, 0xB1);
    EXPECT_EQ(zombies(g), 1u);

    host.advanceMs(1000);
    onMain([&] { g->performHousekeeping(); });
    talk(g, 0xB1);
    EXPECT_EQ(processor(g, 0xB1), first);
    EXPECT_EQ(zombies(g), 0u);
    EXPECT_EQ(log.countContaining(ILogger::Debug, "resurrected inbound zombie processor for 177"), 1u);

    drained(g, 0xB1);
    host.advanceMs(3000);
    onMain([&] { g->performHousekeeping(); });
    EXPECT_EQ(zombies(g), 0u);
    EXPECT_EQ(log.countContaining(ILogger::Debug, "removed zombie inbound processor for 177"), 1u);
    talk(g, 0xB1);
    EXPECT_EQ(log.countContaining(ILogger::Debug, "created inbound processor for 177"), 2u);
    EXPECT_EQ(log.countContaining(ILogger::Debug, "resurrected inbound zombie processor"), 1u);
}

// Lazy speaker closure keeps a drained processor; the expiry check then
// retires it once it is inactive, and stops itself with the last one.
TEST_F(GroupInboundsTest, LazyClosureKeepsADrainedProcessorForTheExpiryCheck) {
    host.settings.enableLazySpeakerClosure = true;
    GroupConfig c = audioConfig("lazy", freePort());
    c.audio.outputId = 0;  // something plays what the talker queues
    Group* g = makeConnected(c);
    const int referencesBefore = g->getReferenceCount();
    talk(g, 0xC1);
    EXPECT_EQ(g->getReferenceCount(), referencesBefore + 1) << "the expiry check holds the group";
    drained(g, 0xC1);
    EXPECT_EQ(inbounds(g), 1u);
    EXPECT_EQ(
        log.countContaining(ILogger::Debug,
                            "ignoring notifyInboundRtpProcessorDrained for ssrc 193 due to enableLazySpeakerClosure"),
        1u);

    const auto check = [&] {
        onMain([&] { g->checkForExpiredInbounds(); });
        drain();
    };
    check();
    EXPECT_EQ(inbounds(g), 1u) << "still active";
    // Inactive with audio still queued: the queue is released to play out
    // first, and the processor goes once it has aged past five times the
    // inactivity limit.
    host.advanceMs(2501);
    check();
    EXPECT_EQ(inbounds(g), 1u);
    check();
    EXPECT_EQ(inbounds(g), 0u);
    EXPECT_EQ(zombies(g), 1u);
    EXPECT_EQ(g->getReferenceCount(), referencesBefore) << "the check stopped with the last processor";
}

// Leave deletes the live processors and the zombies.
TEST_F(GroupInboundsTest, LeaveDeletesProcessorsAndZombies) {
    const int32_t before = InboundRtpProcessor::getLiveCount();
    Group* g = makeConnected(audioConfig("leave", freePort()));
    talk(g, 0xD1);
    talk(g, 0xD2);
    drained(g, 0xD2);
    EXPECT_EQ(InboundRtpProcessor::getLiveCount(), before + 2);
    onMain([&] { g->leave(true); });
    EXPECT_EQ(InboundRtpProcessor::getLiveCount(), before);
    EXPECT_EQ(inbounds(g), 0u);
    EXPECT_EQ(zombies(g), 0u);
    EXPECT_EQ(log.countContaining(ILogger::Debug, "removed zombie inbound processor for 210"), 1u);
}

// A bridge change clears every group's targets: the talkers' processors are
// deleted (zombies too) and a reception under way ends; the next packet of a
// talker makes a new processor and starts reception again.
TEST_F(GroupInboundsTest, ClearingBridgeTargetsDeletesProcessorsAndEndsReception) {
    const int32_t before = InboundRtpProcessor::getLiveCount();
    Group* g = makeConnected(audioConfig("cleared", freePort()));
    Group* target = makeConnected(audioConfig("cleared-target", freePort()));
    const std::string id = g->getId();
    onMain([&] { g->addBridgeTarget(target); });
    talk(g, 0xE1);
    talk(g, 0xE2);
    drained(g, 0xE2);
    ASSERT_EQ(eventsFor("onGroupRxStarted", id), 1u);
    ASSERT_EQ(InboundRtpProcessor::getLiveCount(), before + 2);
    onMain([&] { g->clearBridgeTargets(); });
    EXPECT_EQ(InboundRtpProcessor::getLiveCount(), before);
    EXPECT_EQ(inbounds(g), 0u);
    EXPECT_EQ(zombies(g), 0u);
    EXPECT_EQ(eventsFor("onGroupRxEnded", id), 1u);
    onMain([&] { g->clearBridgeTargets(); });
    EXPECT_EQ(eventsFor("onGroupRxEnded", id), 1u) << "told once";

    talk(g, 0xE1);
    EXPECT_EQ(inbounds(g), 1u);
    EXPECT_EQ(eventsFor("onGroupRxStarted", id), 2u);
}

// While the engine admits no processor, every packet of a new talker counts
// one allocation failure; the next admitted packet makes the processor.
TEST_F(GroupInboundsTest, ARefusedProcessorFailsEveryPacketUntilAdmitted) {
    Group* g = makeConnected(audioConfig("admission", freePort()));
    onMain([&] { host.admitProcessors = false; });
    for (int i = 0; i < 3; ++i) {
        talk(g, 0xE1);
    }
    EXPECT_EQ(processor(g, 0xE1), nullptr);
    onMain([&] { EXPECT_EQ(g->getHealth().inboundRtpProcessorAllocationFailures, 3u); });
    EXPECT_EQ(host.processorAllocationsDenied, 3u);
    EXPECT_EQ(log.countContaining(ILogger::Error, "cannot allocate RTP processor"), 1u) << "logged once per 30 s";

    onMain([&] { host.admitProcessors = true; });
    talk(g, 0xE1);
    EXPECT_NE(processor(g, 0xE1), nullptr);
    EXPECT_EQ(host.processorAllocationsAllowed, 1u);
}

// The talker list reports each alias trimmed (bytes that are not UTF-8 as
// '?'), the node id as UUID text or empty, and the kind of a made-up alias.
TEST_F(GroupInboundsTest, TalkerListEntries) {
    GroupConfig c = audioConfig("talkers", freePort());
    c.anonymousAlias = "anonymous";
    Group* g = makeConnected(c);
    const uint8_t node[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                              0x0f, 0xed, 0xcb, 0xa9, 0x87, 0x65, 0x43, 0x21};
    std::string nodeText;
    Utils::uuidToString(node, nodeText);

    talk(g, 0xF1, 0, 1, "ABCDE");
    talk(g, 0xF2, 0, 1, std::string("\xFF\xFE", 2));
    talk(g, 0xF3, 0, 1, "with node", node);
    talk(g, 0xF4);

    struct Expected {
        uint32_t ssrc;
        std::string alias;
        std::string nodeId;
        int manufactured;
    };
    const nlohmann::json list = lastTalkers();
    ASSERT_EQ(list.size(), 4u) << list.dump();
    for (const Expected& e : std::vector<Expected>{{0xF1, "ABCDE", "", 0},
                                                   {0xF2, "??", "", 0},
                                                   {0xF3, "with node", nodeText, 0},
                                                   {0xF4, "anonymous", "", 1}}) {
        SCOPED_TRACE(e.ssrc);
        bool found = false;
        for (const auto& t : list) {
            if (t["ssrc"] == e.ssrc) {
                found = true;
                EXPECT_EQ(t["alias"], e.alias);
                EXPECT_EQ(t["nodeId"], e.nodeId);
                EXPECT_EQ(t["manufacturedAliasType"], e.manufactured);
                EXPECT_EQ(t["duplicateCount"], 0);
            }
        }
        EXPECT_TRUE(found);
    }
}

// A talker whose playout settled hands the levels it settled on to the group,
// and the next new talker's processor starts from them. The group averages
// the reports (one with a 0 in it changes nothing) and starts afresh at a join.
TEST_F(GroupInboundsTest, ANewTalkerStartsFromTheLevelsEarlierTalkersSettledOn) {
    GroupConfig c = audioConfig("hints", freePort());
    c.audio.outputId = 0;
    Group* g = makeConnected(c);
    EXPECT_EQ(published(g), Hints());

    // The first talker's 20 ms packets, each polled, until its playout settled.
    InboundRtpProcessor::Statistics settled;
    for (int i = 0; i < 500 && published(g) == Hints(); ++i) {
        onMain([&] { host.advanceMs(20); });
        talk(g, 0xF1);
        onMain([&] {
            int16_t block[160];
            InboundRtpProcessor* p = g->findInboundRtpProcessor(0xF1, false);
            p->pollSourceAudio(block, 160, false);
            settled = p->getStatistics();
        });
        drain();
    }
    const Hints first = published(g);
    ASSERT_NE(first, Hints()) << "the first talker never settled";
    EXPECT_EQ(first.releaseSamples, settled.releaseSamples);
    EXPECT_EQ(first.minSamples, settled.minSamples);

    talk(g, 0xF2);
    InboundRtpProcessor* second = processor(g, 0xF2);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->getStartHints(), first);
    const auto start = second->getStatistics();
    EXPECT_EQ(start.releaseSamples, std::min(first.releaseSamples, start.minSamples));
    EXPECT_GE(start.minSamples, first.minSamples);

    onMain([&] {
        const Hints noMinimum{5000, 0};
        const Hints noRelease{0, 5000};
        g->onInboundProcessorJitterBufferHintsUpdate(nullptr);
        g->onInboundProcessorJitterBufferHintsUpdate(&noMinimum);
        g->onInboundProcessorJitterBufferHintsUpdate(&noRelease);
    });
    drain();
    EXPECT_EQ(published(g), first) << "a report with a 0 in it changes nothing";
    // The second report moves each average by two thirds of its distance.
    onMain([&] {
        const Hints higher{first.releaseSamples + 3000, first.minSamples + 3001};
        g->onInboundProcessorJitterBufferHintsUpdate(&higher);
    });
    drain();
    EXPECT_EQ(published(g), (Hints{first.releaseSamples + 2000, first.minSamples + 2000})) << "truncated";

    onMain([&] {
        g->leave(true);
        g->join();
    });
    EXPECT_EQ(published(g), Hints());
}

// A group with neither an output nor bridge targets has its talkers decode
// nothing for playout, while it still follows them; an output, or a first
// bridge target for the talkers already there, turns playout on.
TEST_F(GroupInboundsTest, TalkersOfAGroupWithoutOutputOrTargetsQueueNothing) {
    Group* g = makeConnected(audioConfig("no-output", freePort()));
    GroupConfig withOutput = audioConfig("with-output", freePort());
    withOutput.audio.outputId = 0;
    Group* h = makeConnected(withOutput);
    Group* target = makeConnected(audioConfig("no-output-target", freePort()));
    talk(g, 0xB1, 0, 3, "bob");
    talk(g, 0xB1, 0, 3, "bob");
    EXPECT_FALSE(processor(g, 0xB1)->isOutput());
    EXPECT_EQ(processor(g, 0xB1)->getStatistics().samplesInQueue, 0u);
    EXPECT_EQ(processor(g, 0xB1)->getStatistics().packetsReceived, 2u);
    ASSERT_EQ(lastTalkers().size(), 1u);
    EXPECT_EQ(lastTalkers()[0]["alias"], "bob");

    talk(h, 0xB2);
    EXPECT_TRUE(processor(h, 0xB2)->isOutput());
    const uint64_t queuedByOne = processor(h, 0xB2)->getStatistics().samplesInQueue;
    EXPECT_GT(queuedByOne, 0u);

    onMain([&] { g->addBridgeTarget(target); });
    EXPECT_TRUE(processor(g, 0xB1)->isOutput());
    talk(g, 0xB1, 0, 3, "bob");
    EXPECT_EQ(processor(g, 0xB1)->getStatistics().samplesInQueue, queuedByOne);
    talk(g, 0xB3);
    EXPECT_TRUE(processor(g, 0xB3)->isOutput());
    onMain([&] { g->clearBridgeTargets(); });
}

// A talker that spoke while its group had neither an output nor a bridge
// target, and whose processor then became a zombie, is decoded for playout
// when it comes back after the group got (a) an output, (b) a bridge target:
// what it says reaches the output or the target.
TEST_F(GroupInboundsTest, ATalkerBackFromTheZombiesPlaysWhereTheGroupNowPlays) {
    struct Case {
        const char* what;
        bool output;  // reconfigure gives an output; otherwise a target is added
    };
    for (const Case& c : {Case{"reconfigure gives an output", true}, Case{"a bridge target is added", false}}) {
        SCOPED_TRACE(c.what);
        const std::string id = c.output ? "zombie-output" : "zombie-target";
        GroupConfig gc = audioConfig(id, freePort());
        Group* g = makeConnected(gc);
        GroupConfig tc = audioConfig(id + "-t", freePort());
        tc.bridgeTargetOutputDetail.mode = ConfigurationObjects::GroupBridgeTargetOutputDetail::bomMultistream;
        Group* target = makeConnected(tc);
        const uint32_t ssrc = 0xD1;
        for (int i = 0; i < 3; ++i) {
            talk(g, ssrc);
        }
        ASSERT_FALSE(processor(g, ssrc)->isOutput());
        // Quiet past its inactivity: the expiry check makes it a zombie.
        host.advanceMs(501);
        onMain([&] { g->checkForExpiredInbounds(); });
        drain();
        ASSERT_EQ(zombies(g), 1u);

        if (c.output) {
            GroupConfig change = gc;
            change.audio.inputId = -1;
            change.audio.outputId = 0;
            int result = 0;
            onMain([&] {
                EXPECT_TRUE(g->reconfigure(change, &result));
                g->setRxPcmPowerTracking(true);  // what the output plays is measured
            });
        } else {
            onMain([&] { g->addBridgeTarget(target); });
        }
        const size_t resurrectedBefore = log.countContaining(ILogger::Debug, "resurrected inbound zombie processor");
        for (int i = 0; i < 10; ++i) {
            talk(g, ssrc);
        }
        EXPECT_EQ(log.countContaining(ILogger::Debug, "resurrected inbound zombie processor"), resurrectedBefore + 1);
        InboundRtpProcessor* p = processor(g, ssrc);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->isOutput());
        EXPECT_GT(p->getStatistics().samplesInQueue, 0u) << "decoded for playout";

        // The output's clock (or, without one, the bridging timer) plays it.
        for (int i = 0; i < 10; ++i) {
            onMain([&] {
                host.advanceMs(100);
                host.tick(Group::kBridgingTimerIntervalNs);
            });
            drain();
        }
        if (c.output) {
            double power = 0;
            onMain([&] { power = g->getAverageRxPcmPower(); });
            EXPECT_GT(power, 0.0) << "the output played the talker";
        } else {
            size_t transmitters = 0;
            onMain([&] { transmitters = target->getTransmitterCount(); });
            EXPECT_EQ(transmitters, 1u) << "the target got the talker";
        }
        onMain([&] { g->clearBridgeTargets(); });
        resetGroups();
    }
}

// A talker's processor given a voice-activity detector has the group say in
// its log when the talker's voice comes and, after the detector's hang, goes.
TEST_F(GroupInboundsTest, AProcessorsVoiceActivityIsLogged) {
    Group* g = makeConnected(audioConfig("vad", freePort()));
    talk(g, 0xC1);
    bool voiced = true;
    int64_t nowNs = 1;
    auto* vad = new AudioUtils::Vad(std::make_unique<ScriptedVoice>(voiced), [&nowNs] { return nowNs; });
    vad->addRef();
    onMain([&] { g->findInboundRtpProcessor(0xC1, false)->setVad(vad); });
    talk(g, 0xC1);
    talk(g, 0xC1);
    EXPECT_EQ(log.countContaining(ILogger::Info, "vad VOICE ON - fire event to indicate!"), 1u);
    voiced = false;
    talk(g, 0xC1);
    EXPECT_EQ(log.countContaining(ILogger::Info, "vad VOICE OFF - fire event to indicate!"), 0u) << "in its hang";
    nowNs += 16000000000LL;
    talk(g, 0xC1);
    EXPECT_EQ(log.countContaining(ILogger::Info, "vad VOICE OFF - fire event to indicate!"), 1u);
    onMain([&] { g->leave(true); });
    vad->release();
}

}  // namespace
