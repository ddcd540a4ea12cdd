// A group under a flood of talkers (thousands of SSRCs of a few packets each,
// as an attacker without a key can send them): what the talkers of one batch
// of datagrams cost the group (one talker list, one silence pass), the
// expiry check, zombie removal and stale transmitters in bounded slices,
// bridged streams that end together without a burst past the send queue, and
// the memory one talker takes on each side of a bridge and gives back.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/pools/IPoolBase.h"
#include "common/pools/ReferencedBuffer.h"
#include "common/sys/HeapMemory.h"
#include "tessal/group/Group.h"
#include "tessal/group/ReceiveBatch.h"
#include "tessal/group/testing/AudioGroupForTests.h"
#include "tessal/group/testing/ReceivedRtpForTests.h"
#include "tessal/media/codecs/G711.h"
#include "tessal/media/rtp/GroupRtpHeaderExtension.h"
#include "tessal/media/rtp/InboundRtpProcessor.h"

namespace {

using Bytes = std::vector<uint8_t>;
using TestSupport::freePort;
using TestSupport::RtpSpec;
using Mode = ConfigurationObjects::GroupBridgeTargetOutputDetail;

class GroupFloodTest : public TestSupport::AudioGroupFixture {
protected:
    void SetUp() override {
        AudioGroupFixture::SetUp();
        // The tests run the expiry check themselves.
        host.settings.rtpExpirationCheckIntervalMs = 3600000;
        // Most tests here make a thousand talkers at once on a clock that
        // stands still: past the budget of new talkers, which has tests of
        // its own (NewTalkersBeyondTheBudget...).
        host.settings.newTalkerBurst = 1u << 20;
        host.setEngineFormat(8000, 1);
        G711::initializeTables();
    }

    // The datagrams as a connection's reader hands over what it read
    // together: batches of up to a receive batch's capacity, each one task.
    void injectBatches(Group* g, const std::vector<Bytes>& datagrams) {
        std::vector<ReferencedBuffer*> buffers;
        for (const Bytes& d : datagrams) {
            ReferencedBuffer* b = host.allocateInboundPacketBuffer(d.data(), d.size());
            ASSERT_NE(b, nullptr);
            buffers.push_back(b);
            if (buffers.size() == ReceiveBatch::kCapacity) {
                g->onPacketsReceived(Group::kPrimaryConnectionId, buffers.data(), buffers.size());
                buffers.clear();
            }
        }
        if (!buffers.empty()) {
            g->onPacketsReceived(Group::kPrimaryConnectionId, buffers.data(), buffers.size());
        }
        drain();
    }

    // A talker's packet without audio: its details only (no decoder, no
    // queued audio, so the processor is ready to go once it is inactive).
    static Bytes detailsOnly(uint32_t ssrc, uint8_t priority) {
        RtpSpec s;
        s.ssrc = ssrc;
        s.extensionData = TestSupport::talkerExtension(0, priority, "t" + std::to_string(ssrc));
        return s.build();
    }
    // Packet n (from 0) of a talker's 20 ms G.711 frames.
    static Bytes frame(uint32_t ssrc, uint16_t n) {
        RtpSpec s;
        s.ssrc = ssrc;
        s.marker = n == 0;
        s.sequence = static_cast<uint16_t>(n + 1);
        s.timestamp = 160u * n;
        s.payload = TestSupport::ulawSquare(160, 1000);
        return s.build();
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
    size_t transmitters(Group* g) {
        size_t n = 0;
        onMain([&] { n = g->getTransmitterCount(); });
        return n;
    }
    size_t lists() { return eventsNamed("onGroupRxSpeakersChanged").size(); }
    // Entries of the last talker list (0: it went empty).
    size_t lastListSize() {
        const auto all = eventsNamed("onGroupRxSpeakersChanged");
        if (all.empty() || all.back().content.empty()) {
            return 0;
        }
        return nlohmann::json::parse(all.back().content)["list"].size();
    }
    void check(Group* g) {
        g->checkForExpiredInbounds();
        drain();
    }
};

// Forty talkers whose first packets arrive in one batch: one list with all of
// them and one silence pass (the one of priority 5 silences the others).
TEST_F(GroupFloodTest, TheTalkersOfOneBatchMakeOneListAndOneSilencePass) {
    Group* g = makeConnected(audioConfig("one-batch", freePort()));
    std::vector<Bytes> batch;
    for (uint32_t i = 0; i < 40; ++i) {
        batch.push_back(detailsOnly(0x100 + i, i == 17 ? 5 : 1));
    }
    injectBatches(g, batch);
    ASSERT_EQ(lists(), 1u);
    EXPECT_EQ(lastListSize(), 40u);
    EXPECT_EQ(log.countContaining(ILogger::Debug, "setInboundsSilenceBasedOnPriority"), 1u);
    EXPECT_EQ(log.countContaining(ILogger::Debug, "processed 40 inbounds, 39 silenced, 1 unsilenced"), 1u);
}

// Past kTalkerPassImmediateTalkers talkers the list follows the batches at
// most once per interval; a change noted in between goes out with the next
// batch or expiry check after the interval, and before any event of the group
// that comes first.
TEST_F(GroupFloodTest, ManyTalkersListsComeAtMostOncePerInterval) {
    Group* g = makeConnected(audioConfig("interval", freePort()));
    uint32_t next = 0x1000;
    const auto batchOfNewTalkers = [&] {
        std::vector<Bytes> batch;
        for (size_t i = 0; i < Group::kTalkerPassImmediateTalkers; ++i) {
            batch.push_back(frame(next++, 0));
        }
        injectBatches(g, batch);
    };
    batchOfNewTalkers();
    ASSERT_EQ(lists(), 1u);
    batchOfNewTalkers();
    batchOfNewTalkers();
    EXPECT_EQ(lists(), 1u) << "within the interval";
    host.advanceMs(Group::kTalkerPassIntervalMs);
    batchOfNewTalkers();
    EXPECT_EQ(lists(), 2u);
    EXPECT_EQ(lastListSize(), 4 * Group::kTalkerPassImmediateTalkers);

    batchOfNewTalkers();
    EXPECT_EQ(lists(), 2u);
    onMain([&] { g->reportHealth(); });
    const auto names = host.notifications.names();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "onGroupRxSpeakersChanged") << "the noted list before the event";
    EXPECT_EQ(names.back(), "onGroupHealthReport");
    EXPECT_EQ(lastListSize(), 5 * Group::kTalkerPassImmediateTalkers);

    batchOfNewTalkers();
    host.advanceMs(Group::kTalkerPassIntervalMs);
    check(g);
    EXPECT_EQ(lists(), 4u) << "the expiry check applies what was noted";
    EXPECT_EQ(lastListSize(), 6 * Group::kTalkerPassImmediateTalkers);
}

// A talker's list goes out before the events that followed its change in the
// same batch, as when each datagram came alone: reception starts, the list,
// then an RFC 4733 event of the same talker.
TEST_F(GroupFloodTest, AListGoesOutBeforeTheEventsThatFollowedItsChange) {
    GroupConfig c = audioConfig("alone", freePort());
    c.rfc4733RtpPayloadId = 101;
    RtpSpec digit;
    digit.payloadType = 101;
    digit.ssrc = 0x51;
    digit.sequence = 2;
    digit.payload = {5, 0x8A, 0x03, 0x20};
    const std::vector<Bytes> datagrams = {frame(0x51, 0), digit.build()};

    Group* alone = makeConnected(c);
    for (const Bytes& d : datagrams) {
        injectBatches(alone, {d});
    }
    const auto oneByOne = host.notifications.names();
    resetGroups();
    host.notifications.clear();

    c.id = "together";
    c.rx.port = freePort();
    Group* together = makeConnected(c);
    host.notifications.clear();
    injectBatches(together, datagrams);
    const auto inOneBatch = host.notifications.names();

    std::vector<std::string> expected = {"onGroupRxStarted", "onGroupRxSpeakersChanged", "onGroupBlobReceived"};
    const auto tail = [&](const std::vector<std::string>& names) {
        return std::vector<std::string>(names.end() - std::min(names.size(), expected.size()), names.end());
    };
    EXPECT_EQ(tail(oneByOne), expected);
    EXPECT_EQ(tail(inOneBatch), expected);
}

// New talkers past the budget are refused a packet at a time and counted as
// a processor over the engine's maximum is (one warning line), while a talker
// already there goes on; the budget refills with time, and the refused
// talkers' next packets get their processors then.
TEST_F(GroupFloodTest, NewTalkersBeyondTheBudgetAreRefusedUntilItRefills) {
    host.settings.newTalkerBurst = Group::kNewTalkerBurst;
    host.settings.newTalkersPerSecond = Group::kNewTalkersPerSecond;
    Group* g = makeConnected(audioConfig("budget", freePort()));
    injectBatches(g, {frame(0xA, 0)});
    const uint32_t refused = 45;
    std::vector<Bytes> flood;
    for (uint32_t i = 0; i < Group::kNewTalkerBurst - 1 + refused; ++i) {
        flood.push_back(frame(0x1000 + i, 0));
    }
    injectBatches(g, flood);
    EXPECT_EQ(inbounds(g), static_cast<size_t>(Group::kNewTalkerBurst));
    uint64_t failures = 0;
    onMain([&] { failures = g->getHealth().inboundRtpProcessorAllocationFailures; });
    EXPECT_EQ(failures, refused);
    EXPECT_EQ(log.countContaining(ILogger::Warning, "new talkers arrive faster than 128 a second"), 1u);

    injectBatches(g, {frame(0xA, 1)});
    uint64_t received = 0;
    onMain([&] { received = g->findInboundRtpProcessor(0xA, false)->getStatistics().packetsReceived; });
    EXPECT_EQ(received, 2u) << "the talker already there goes on";

    // Half a second later there is room for 64 more.
    host.advanceMs(500);
    std::vector<Bytes> again;
    for (uint32_t i = Group::kNewTalkerBurst - 1; i < Group::kNewTalkerBurst - 1 + refused; ++i) {
        again.push_back(frame(0x1000 + i, 1));
    }
    injectBatches(g, again);
    EXPECT_EQ(inbounds(g), static_cast<size_t>(Group::kNewTalkerBurst + refused));
}

// A group's id may come from outside (a discovered asset's) and hold any
// bytes. The lines a flood makes the group write (new talkers refused, its
// bridged output stalled, no RTP packet for a bridged frame) show it in
// printable ASCII, like every other line of the group; its events carry it
// unchanged.
TEST_F(GroupFloodTest, FloodLinesShowAnIdOfAnyBytesPrintable) {
    const std::string id = "odd\n\x01\xc3\xbf";
    const std::string shown = "odd\\x0a\\x01\\xc3\\xbf";
    host.settings.newTalkerBurst = Group::kNewTalkerBurst;
    host.settings.newTalkersPerSecond = Group::kNewTalkersPerSecond;
    GroupConfig c = audioConfig(id, freePort());
    c.bridgeTargetOutputDetail.mode = Mode::bomMultistream;
    Group* g = makeConnected(c);

    std::vector<Bytes> flood;
    for (uint32_t i = 0; i < Group::kNewTalkerBurst + 8; ++i) {
        flood.push_back(frame(0x1000 + i, 0));
    }
    injectBatches(g, flood);

    // A bridged talker for three seconds while the engine's packet pool has
    // nothing to give.
    auto& pool = host.packets().rtpPool();
    pool.setMaxActiveObjects(1);
    IPooledPacket* held = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        held = host.getPacketAllocator()->allocatePacket(IPooledPacket::IAllocator::pkRtp);
        return held != nullptr;
    }));
    std::vector<int16_t> pcm(800, 900);
    for (int i = 0; i < 30; ++i) {
        onMain([&] {
            ReferencedBuffer* audio = host.allocateInputAudioBuffer(pcm.data(), pcm.size());
            ASSERT_NE(audio, nullptr);
            g->queueToTransmitter(0x6161, nullptr, audio);
            audio->release();
            // 100 ms of the group's transmit timer.
            const double ms = g->getTxTimerMs();
            ASSERT_GT(ms, 0.0);
            for (double at = 0; at < 100; at += ms) {
                host.advanceMs(static_cast<int64_t>(ms));
                host.tick(static_cast<uint64_t>(ms * 1000000.0));
            }
        });
    }
    held->release();
    pool.setMaxActiveObjects(0);

    for (const char* line : {"new talkers arrive faster than", "bridged output stalled: ",
                             "failed to allocate RTP packet"}) {
        EXPECT_FALSE(log.matching("} " + shown + " " + line).empty()) << line;
    }
    EXPECT_EQ(log.unprintable(), std::vector<std::string>{});
    const auto events = host.notifications.events();
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) {
        EXPECT_EQ(e.id, id) << e.name;
    }
}

// Two hundred talkers that start within one second are all admitted, and so
// are two hundred more in the second after.
TEST_F(GroupFloodTest, TwoHundredTalkersStartingWithinASecondAreAllAdmitted) {
    host.settings.newTalkerBurst = Group::kNewTalkerBurst;
    host.settings.newTalkersPerSecond = Group::kNewTalkersPerSecond;
    Group* g = makeConnected(audioConfig("two-hundred", freePort()));
    for (uint32_t i = 0; i < 400; ++i) {
        injectBatches(g, {frame(0x2000 + i, 0)});
        host.advanceMs(5);
    }
    EXPECT_EQ(inbounds(g), 400u);
    uint64_t failures = 0;
    onMain([&] { failures = g->getHealth().inboundRtpProcessorAllocationFailures; });
    EXPECT_EQ(failures, 0u);
}

// While the engine's RTP packet pool has handed out three quarters of its
// packets, a new talker gets no processor and a talker not yet established
// no packet, while a talker that has been playing goes on; once the pool has
// room again, the new talker gets its processor.
TEST_F(GroupFloodTest, ALowPacketPoolIsKeptForTheTalkersAlreadyPlaying) {
    GroupConfig c = audioConfig("pool-low", freePort());
    c.audio.outputId = 0;  // the output's polls play the talkers
    Group* g = makeConnected(c);
    const auto received = [&](uint32_t ssrc) {
        uint64_t n = 0;
        onMain([&] { n = g->findInboundRtpProcessor(ssrc, false)->getStatistics().packetsReceived; });
        return n;
    };
    const auto health = [&] {
        ConfigurationObjects::GroupHealthReport h;
        onMain([&] { h = g->getHealth(); });
        return h;
    };
    // The real talker plays on more than ten polls; another talker has
    // sent one packet only.
    uint16_t next = 0;
    for (int poll = 0; poll < 14; ++poll) {
        std::vector<Bytes> frames;
        for (int i = 0; i < 5; ++i, ++next) {
            frames.push_back(frame(0xAA, next));
        }
        injectBatches(g, frames);
        onMain([&] {
            host.advanceMs(100);
            host.tick(Group::kBridgingTimerIntervalNs);
        });
    }
    injectBatches(g, {frame(0xBB, 0)});
    InboundRtpProcessor* real = nullptr;
    onMain([&] { real = g->findInboundRtpProcessor(0xAA, false); });
    ASSERT_GE(real->getServedPolls(), Group::kEstablishedTalkerPolls);

    // Three quarters of the pool taken.
    auto& pool = host.packets().rtpPool();
    pool.setMaxActiveObjects(400);
    std::vector<IPooledPacket*> held;
    ASSERT_TRUE(waitUntil([&] {
        while (IPooledPacket* p = host.getPacketAllocator()->allocatePacket(IPooledPacket::IAllocator::pkRtp)) {
            held.push_back(p);
        }
        return true;
    }));
    while (held.size() > 300) {
        held.back()->release();
        held.pop_back();
    }
    host.advanceMs(Group::kRtpPoolCheckIntervalMs);

    const uint64_t realBefore = received(0xAA);
    const uint64_t otherBefore = received(0xBB);
    injectBatches(g, {frame(0xAA, next++), frame(0xBB, 1), frame(0xCC, 0)});
    EXPECT_EQ(received(0xAA), realBefore + 1) << "the talker playing goes on";
    EXPECT_EQ(received(0xBB), otherBefore) << "one not yet established gets no packet";
    EXPECT_EQ(inbounds(g), 2u) << "a new talker no processor";
    EXPECT_EQ(health().inboundRtpPacketAllocationFailures, 1u);
    EXPECT_EQ(health().inboundRtpProcessorAllocationFailures, 1u);

    for (IPooledPacket* p : held) {
        p->release();
    }
    pool.setMaxActiveObjects(0);
    host.advanceMs(Group::kRtpPoolCheckIntervalMs);
    injectBatches(g, {frame(0xBB, 2), frame(0xCC, 1)});
    EXPECT_EQ(received(0xBB), otherBefore + 1);
    EXPECT_EQ(inbounds(g), 3u);
}

// A bridged talker whose datagrams the group took in late: they reached it
// 20 ms apart for the backlog's time, and their receive tasks ran only after
// the last of them (the engine's queue was that far behind, as under a flood
// on a CPU short of what it needs). Then the talker goes on at its pace, the
// bridging timer polls it every 100 ms and the multistream target plays out
// every 20 ms. A backlog within the lateness bound plays, late; what the
// talker's queue holds past the bound would only be dropped at the target
// (the queue, never trimmed in the mode the group gives its talkers, would
// stay that deep for good): it is shed, and the talker's frames leave the
// target again. A source that buffers more than by default has a bound
// longer by as much.
TEST_F(GroupFloodTest, ATalkerTakenInLateLeavesTheTargetAgain) {
    struct Case {
        const char* what;
        int64_t backlogMs;
        int32_t jitterMinMs;  // the source's
        bool shed;
    };
    for (const Case& c : {Case{"1 s behind", 1000, 20, false}, Case{"2.5 s behind", 2500, 20, true},
                          Case{"2.5 s behind a source with a bound of 3 s", 2500, 1020, false}}) {
        SCOPED_TRACE(c.what);
        TestSupport::LoopbackSocket receiver(0, 2000);
        GroupConfig sc = audioConfig("late-" + std::to_string(c.backlogMs) + "-" + std::to_string(c.jitterMinMs),
                                     freePort());
        sc.rtpProfile.jitterMinMs = c.jitterMinMs;
        Group* source = makeConnected(sc);
        GroupConfig tc = audioConfig(sc.id + "-target", freePort());
        tc.tx.port = receiver.port();
        tc.txAudio.framingMs = 20;
        tc.bridgeTargetOutputDetail.mode = Mode::bomMultistream;
        Group* target = makeConnected(tc);
        onMain([&] { source->addBridgeTarget(target); });
        constexpr uint32_t kSsrc = 0x7A1C;
        uint16_t n = 0;

        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        main.submit("behind", [opened] { opened.wait(); });
        for (int64_t ms = 0; ms < c.backlogMs; ms += 20) {
            host.advanceMs(20);
            const Bytes d = frame(kSsrc, n++);
            ReferencedBuffer* buffer = host.allocateInboundPacketBuffer(d.data(), d.size());
            ASSERT_NE(buffer, nullptr);
            source->onPacketReceived(Group::kPrimaryConnectionId, buffer);
        }
        gate.set_value();
        drain();

        // The target's audio packets of the talker since the last call (as
        // many datagrams as it counts as sent: its connection sends them on
        // its own thread).
        uint64_t read = 0;
        const auto audioSent = [&] {
            uint64_t total = 0;
            onMain([&] { total = target->getTxTraffic().packets; });
            size_t audio = 0;
            for (; read < total; ++read) {
                const Bytes b = receiver.receive();
                if (b.empty()) {
                    ADD_FAILURE() << "a counted packet never arrived";
                    break;
                }
                audio += TestSupport::readReceivedRtp(b).payload.empty() ? 0 : 1;
            }
            return audio;
        };
        const uint64_t txTickNs = static_cast<uint64_t>(target->getTxTimerMs() * 1000000.0);
        // Three seconds on: the first to catch up, the next two counted.
        size_t counted = 0;
        for (int ms = 20; ms <= 3000; ms += 20) {
            host.advanceMs(20);
            injectBatches(source, {frame(kSsrc, n++)});
            onMain([&] {
                if (ms % 100 == 0) {
                    host.tick(Group::kBridgingTimerIntervalNs);
                }
            });
            drain();
            onMain([&] { host.tick(txTickNs); });
            const size_t audio = audioSent();
            counted += ms > 1000 ? audio : 0;
        }
        EXPECT_GE(counted, 80u) << "of the talker's 100 frames of the last two seconds";
        InboundRtpProcessor::Statistics s;
        onMain([&] { s = source->findInboundRtpProcessor(kSsrc, false)->getStatistics(); });
        if (c.shed) {
            EXPECT_GT(s.samplesTrimmed, 0u);
            EXPECT_LT(s.samplesInQueue, Group::kBridgedLatenessBoundMs * 8) << "cut back below the bound";
        } else {
            EXPECT_EQ(s.samplesTrimmed, 0u);
        }
        EXPECT_EQ(s.packetsLost, 0u) << "shed is not lost";
        onMain([&] { source->clearBridgeTargets(); });
        resetGroups();
    }
}

// More talkers ready to go than two slices: each check retires one slice
// (reporting one list), checks posted while one waits add nothing, and the
// zombies go a slice per housekeeping pass once their lifetime is over.
TEST_F(GroupFloodTest, ExpiryAndZombieRemovalGoASliceAtATime) {
    GroupConfig c = audioConfig("slices", freePort());
    c.rtpProfile.zombieLifetimeMs = 1000;
    Group* g = makeConnected(c);
    const int referencesBefore = g->getReferenceCount();
    const size_t n = Group::kZombieRemovalSlice + 1;
    std::vector<Bytes> datagrams;
    for (uint32_t i = 0; i < n; ++i) {
        datagrams.push_back(detailsOnly(0x10000 + i, 1));
    }
    injectBatches(g, datagrams);
    ASSERT_EQ(inbounds(g), n);
    // Past the inactivity of talkers that send their details.
    host.advanceMs(2001);

    // Three checks posted while "engineMainQ" is busy: one waits, one runs.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    main.submit("busy", [opened] { opened.wait(); });
    for (int i = 0; i < 3; ++i) {
        g->checkForExpiredInbounds();
    }
    const size_t listsBefore = lists();
    gate.set_value();
    drain();
    EXPECT_EQ(zombies(g), Group::kExpirySlice);
    EXPECT_EQ(inbounds(g), n - Group::kExpirySlice);
    EXPECT_EQ(lists(), listsBefore + 1) << "one list for the slice";
    EXPECT_EQ(lastListSize(), n - Group::kExpirySlice);
    EXPECT_EQ(log.countContaining(ILogger::Debug, "cleanup starting"), 1u);

    size_t checks = 1;
    while (inbounds(g) > 0 && checks < n) {
        const size_t before = inbounds(g);
        check(g);
        checks++;
        EXPECT_EQ(before - inbounds(g), std::min(before, Group::kExpirySlice));
    }
    EXPECT_EQ(checks, (n + Group::kExpirySlice - 1) / Group::kExpirySlice);
    EXPECT_EQ(lastListSize(), 0u);
    EXPECT_EQ(g->getReferenceCount(), referencesBefore) << "the check stopped with the last processor";

    host.advanceMs(1000);
    onMain([&] { g->performHousekeeping(); });
    EXPECT_EQ(zombies(g), 1u) << "a slice per pass";
    onMain([&] { g->performHousekeeping(); });
    EXPECT_EQ(zombies(g), 0u);
}

// Stale bridged transmitters go a slice per housekeeping pass.
TEST_F(GroupFloodTest, StaleTransmittersGoASliceAPass) {
    GroupConfig c = audioConfig("stale", freePort());
    c.bridgeTargetOutputDetail.mode = Mode::bomMultistream;
    Group* g = makeConnected(c);
    const size_t n = Group::kTransmitterRemovalSlice + 1;
    std::vector<int16_t> pcm(160, 100);
    uint64_t at = 0;
    onMain([&] {
        at = static_cast<uint64_t>(host.steadyNowMs());
        ReferencedBuffer* audio = host.allocateInputAudioBuffer(pcm.data(), pcm.size());
        ASSERT_NE(audio, nullptr);
        for (uint32_t i = 0; i < n; ++i) {
            g->queueToTransmitter(0x20000 + i, nullptr, audio);
        }
        audio->release();
    });
    ASSERT_EQ(transmitters(g), n);
    EXPECT_EQ(g->getTxTimerUses(), static_cast<int>(n));
    onMain([&] { g->removeStaleTransmitter(at + 30000); });
    EXPECT_EQ(transmitters(g), 1u);
    onMain([&] { g->removeStaleTransmitter(at + 30000); });
    EXPECT_EQ(transmitters(g), 0u);
    EXPECT_EQ(g->getTxTimerUses(), 0);
}

// Two hundred bridged streams that end in the same tick: no tick sends more
// header-only packets than its budget, every end marker leaves within a few
// ticks, and a finished stream holds neither encoder nor ring.
TEST_F(GroupFloodTest, StreamsEndingTogetherFinishWithinTheTickBudget) {
    GroupConfig c = audioConfig("ending", freePort());
    c.bridgeTargetOutputDetail.mode = Mode::bomMultistream;
    c.txAudio.framingMs = 20;
    c.txAudio.initialHeaderBurst = 1;
    c.txAudio.trailingHeaderBurst = 5;
    Group* g = makeConnected(c);
    const uint32_t talkers = 200;
    std::vector<int16_t> pcm(3 * 160, 100);
    onMain([&] {
        ReferencedBuffer* audio = host.allocateInputAudioBuffer(pcm.data(), pcm.size());
        ASSERT_NE(audio, nullptr);
        for (uint32_t i = 0; i < talkers; ++i) {
            g->queueToTransmitter(0x30000 + i, nullptr, audio);
        }
        audio->release();
    });
    const auto sentSoFar = [&] {
        uint64_t n = 0;
        onMain([&] { n = g->getTxTraffic().packets; });
        return n;
    };
    const auto tick = [&] {
        onMain([&] {
            host.advanceMs(20);
            host.tick(20000000);
        });
    };
    // Three frames of each stream, one per tick.
    for (int i = 0; i < 3; ++i) {
        tick();
    }
    ASSERT_EQ(sentSoFar(), 3u * talkers);

    const auto finished = [&] {
        size_t n = 0;
        onMain([&] {
            for (uint32_t i = 0; i < talkers; ++i) {
                const TransmissionEntry* e = g->findTransmitter(0x30000 + i);
                n += (e != nullptr && e->finished) ? 1 : 0;
            }
        });
        return n;
    };
    uint64_t last = sentSoFar();
    int ticksWithMarkers = 0;
    for (int i = 0; i < 60 && finished() < talkers; ++i) {
        tick();
        const uint64_t now = sentSoFar();
        EXPECT_LE(now - last, Group::kFinishPacketsPerTick) << "tick " << i;
        ticksWithMarkers += now > last ? 1 : 0;
        last = now;
    }
    ASSERT_EQ(finished(), talkers);
    EXPECT_EQ(last, 3u * talkers + 5u * talkers) << "every end marker left";
    EXPECT_LE(ticksWithMarkers, static_cast<int>(5 * talkers / Group::kFinishPacketsPerTick) + 1);
    onMain([&] {
        for (uint32_t i = 0; i < talkers; ++i) {
            const TransmissionEntry* e = g->findTransmitter(0x30000 + i);
            EXPECT_EQ(e->encoder, nullptr);
            EXPECT_EQ(e->pcm, nullptr);
        }
    });
}

// The memory of flood talkers on both sides of a multistream bridge, from the
// allocator's own count less what the pools keep idle: K talkers of three
// G.711 packets into the source, bridged to an Opus target. Each talker's
// processor (with its decoder and queued packets), then its transmitter (with
// its encoder and ring) while the stream runs, its transmitter once the
// stream finished, and what stays of it all once processors, zombies and
// transmitters are gone.
TEST_F(GroupFloodTest, MemoryPerFloodTalkerIsBoundedOnBothSidesAndGivenBack) {
    // What one talker may hold, in bytes. Here (an 8000 Hz mono engine, G.711
    // in, Opus out) it holds about: its processor with the decoder and three
    // queued packets 3.6 KB; with its transmitter while the stream runs
    // 72 KB (the Opus state 43.5 KB, the PCM ring 16 KB, the encoder's input
    // 8 KB); once the stream finished 3 KB, the processor's share among it;
    // nothing once processor, zombie and transmitter are gone, but for the
    // room the executor's queues may have taken for a burst of the flood's
    // tasks (one task a talker, some 370 B; a zombie left behind would be
    // 1.5 KB, a finished transmitter 1.3 KB).
    constexpr uint64_t kProcessorBytes = 6 * 1024;
    constexpr uint64_t kRunningTransmitterBytes = 80 * 1024;
    constexpr uint64_t kFinishedTransmitterBytes = 2 * 1024;
    constexpr uint64_t kLeftOverBytes = 1024;
    constexpr uint32_t kTalkers = 200;

    log.setMaxLevel(ILogger::Warning);  // captured lines would count as the talkers'
    GroupConfig sc = audioConfig("memory-source", freePort());
    sc.rtpProfile.zombieLifetimeMs = 1000;
    GroupConfig tc = audioConfig("memory-target", freePort());
    tc.bridgeTargetOutputDetail.mode = Mode::bomMultistream;
    tc.txAudio.internalEncoder = static_cast<int32_t>(host.payloads().getCodecIdByName("ctOpus16000"));
    tc.txAudio.framingMs = 20;
    Group* source = makeConnected(sc);
    Group* target = makeConnected(tc);
    onMain([&] { source->addBridgeTarget(target); });

    // Heap in use less the pools' idle stock; with settled, once every
    // pooled object is back (the target's sender thread done with its last
    // packets).
    const auto inUse = [&](bool settled) {
        host.notifications.clear();
        if (settled) {
            EXPECT_TRUE(waitUntil([&] { return host.poolTotals().activeObjects == 0; }));
        }
        drain();
        return Sys::heapBytesInUse() - host.poolTotals().pooledBytes;
    };
    // Talkers first..first+count-1 send three packets each; then their queues
    // are let go and polled into the target, the streams run and end, and
    // everything of theirs is removed. Each stage's measure is taken.
    uint64_t stages[4] = {};
    const auto round = [&](uint32_t first, uint32_t count, bool measure) {
        {
            std::vector<Bytes> datagrams;
            for (uint16_t n = 0; n < 3; ++n) {
                for (uint32_t i = 0; i < count; ++i) {
                    datagrams.push_back(frame(first + i, n));
                }
            }
            injectBatches(source, datagrams);
        }
        ASSERT_EQ(inbounds(source), count);
        if (measure) {
            stages[0] = inUse(false);
        }
        // Inactive: the expiry check lets the queues go, the bridging poll
        // plays them into the target.
        host.advanceMs(501);
        for (uint32_t done = 0; done < count; done += Group::kExpirySlice) {
            check(source);
        }
        onMain([&] { host.tick(Group::kBridgingTimerIntervalNs); });
        drain();
        ASSERT_EQ(transmitters(target), count);
        if (measure) {
            stages[1] = inUse(false);
        }
        // Three frames, then 500 ms without audio and the end (the end
        // markers of streams that end together leave over a few ticks).
        const auto allFinished = [&] {
            bool all = true;
            onMain([&] {
                for (uint32_t i = 0; i < count; ++i) {
                    const TransmissionEntry* e = target->findTransmitter(first + i);
                    all = all && e != nullptr && e->finished;
                }
            });
            return all;
        };
        for (int i = 0; i < 1000 && !allFinished(); ++i) {
            onMain([&] {
                host.advanceMs(20);
                host.tick(20000000);
            });
        }
        if (measure) {
            stages[2] = inUse(true);
        }
        while (inbounds(source) > 0) {
            check(source);
        }
        host.advanceMs(2001);
        onMain([&] {
            source->performHousekeeping();
            target->performHousekeeping();
        });
        ASSERT_EQ(zombies(source), 0u);
        ASSERT_EQ(transmitters(target), 0u);
        if (measure) {
            stages[3] = inUse(true);
        }
    };
    // Earlier floods make what stays for later ones: the pools' stock and
    // their bookkeeping, the executor's queues (which take turns), scratch
    // buffers, the thread's decode area. Until two floods in a row leave
    // next to nothing behind.
    uint64_t baseline = inUse(true);
    int settledInARow = 0;
    for (uint32_t warmUp = 0; warmUp < 8 && settledInARow < 2; ++warmUp) {
        round(1 + warmUp * kTalkers, kTalkers, false);
        if (HasFatalFailure()) {
            return;
        }
        const uint64_t after = inUse(true);
        settledInARow = after <= baseline + kTalkers * kLeftOverBytes / 16 ? settledInARow + 1 : 0;
        baseline = after;
    }
    round(100000, kTalkers, true);
    if (HasFatalFailure()) {
        return;
    }
    const auto perTalker = [&](uint64_t bytes) { return bytes > baseline ? (bytes - baseline) / kTalkers : 0; };
    const uint64_t processor = perTalker(stages[0]);
    const uint64_t running = perTalker(stages[1]);
    const uint64_t finished = perTalker(stages[2]);
    const uint64_t left = perTalker(stages[3]);
    RecordProperty("processorBytes", std::to_string(processor));
    RecordProperty("runningBytes", std::to_string(running));
    RecordProperty("finishedBytes", std::to_string(finished));
    RecordProperty("leftBytes", std::to_string(left));
    EXPECT_LE(processor, kProcessorBytes);
    EXPECT_LE(running, kProcessorBytes + kRunningTransmitterBytes);
    EXPECT_LE(finished, kProcessorBytes + kFinishedTransmitterBytes);
    EXPECT_LE(left, kLeftOverBytes);
}

}  // namespace
