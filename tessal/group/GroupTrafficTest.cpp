// Groups on real loopback connections: join and leave, the receive task, raw
// forwarding across a bridge, keys, ranger packets, captures and impairments.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/crypto/Transformer.h"
#include "common/exec/TaskExecutor.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "tessal/group/Group.h"
#include "tessal/group/testing/FakeGroupHost.h"
#include "tessal/group/testing/GroupFixtureForTests.h"
#include "tessal/group/testing/LoopbackSocketForTests.h"

namespace {

using Bytes = std::vector<uint8_t>;
using GroupConfig = ConfigurationObjects::Group;
// Upper bound, in milliseconds, on every wait in these tests; a wait that runs out fails its
// assertion instead of hanging the run.
constexpr int kPatienceMs = 20000;

using Socket = TestSupport::LoopbackSocket;
using TestSupport::freePort;

// Deterministic filler that differs per seed and per position: seed 1 gives 131 at index 0 and 138
// at index 1, and index 256 gives 132 rather than 131 because the i >> 8 term shifts each 256-byte
// block by one, so a datagram's blocks do not repeat.
Bytes pattern(size_t size, uint32_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) {
        b[i] = static_cast<uint8_t>((seed * 131 + i * 7 + (i >> 8)) & 0xFF);
    }
    return b;
}

// Runs a transformer over the input and keeps only the length it returns; the 64 spare bytes
// assume the transform never grows its input by more than that.
Bytes transformBytes(Crypto::Transformer* t, const Bytes& input) {
    // Sized before the call because transform writes straight into out.data().
    Bytes out(input.size() + 64);
    out.resize(t->transform(input.data(), input.size(), 0, out.data()));
    return out;
}

// Raw bytes of a ranger packet as they appear on the wire, compared byte for byte against what
// arrives.
const Bytes kRanger = {'2', '7', '5', 'R', 'R'};

class GroupTrafficTest : public TestSupport::GroupFixture {
protected:
    // A raw group that receives on rxPort and sends to txPort, both on loopback.
    static GroupConfig rawConfig(const std::string& id, int rxPort, int txPort) {
        return loopbackConfig(GroupConfig::gtRaw, id, rxPort, txPort);
    }

    // Polls the count eventsFor gives for this name and id until it reaches n, sleeping between
    // polls on the arrival of the next notification of that name (50 ms at most, so events of
    // other ids cannot stall it). Returns false once kPatienceMs has passed, leaving the caller to
    // assert.
    bool waitForEvents(const std::string& name, const std::string& id, size_t n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
        while (eventsFor(name, id) < n) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            host.notifications.waitFor(name, host.notifications.count(name) + 1, std::chrono::milliseconds(50));
        }
        return true;
    }
    // Waits for the connection of every joined group.
    void waitConnected(const std::vector<Group*>& list) {
        for (Group* g : list) {
            ASSERT_TRUE(waitForEvents("onGroupConnected", g->getId(), 1)) << g->getId();
        }
    }
    // Adds b as a target of a on the main thread; forwarding is one-way, so both directions need a
    // call each.
    void bridge(Group* a, Group* b) {
        onMain([&] { a->addBridgeTarget(b); });
    }
};

// Raw A and B bridged both ways, raw C (taking nothing) as A's second target:
// whatever reaches A leaves B byte for byte and in order, never C; B's
// traffic leaves A. Events and statistics agree, or stay silent on request;
// a presence group in A's place forwards the same way without reading.
TEST_F(GroupTrafficTest, RawBridgeForwardsBothWaysInOrder) {
    // Each case varies A's type and whether A and B report per-packet events; the traffic and
    // counters checked are the same for all three.
    struct Case {
        const char* what;
        GroupConfig::Type_t typeOfA;
        bool disableEvents;
    };
    for (const Case& c : std::vector<Case>{{"raw, events", GroupConfig::gtRaw, false},
                                           {"raw, no packet events", GroupConfig::gtRaw, true},
                                           {"presence source", GroupConfig::gtPresence, false}}) {
        SCOPED_TRACE(c.what);
        // Events from the previous case would otherwise be counted against this one.
        host.notifications.clear();
        // atPT receives B's output, atPTa A's output and atPTc C's output; sender plays the far
        // end that writes to A and B.
        Socket atPT, atPTa, atPTc, sender;
        const int pa = freePort(), pb = freePort(), pc = freePort();

        GroupConfig ca = rawConfig(std::string("A-") + c.what, pa, atPTa.port());
        ca.type = c.typeOfA;
        // Its own presence descriptors would go out ahead of the data.
        ca.presence.listenOnly = true;
        ca.disablePacketEvents = c.disableEvents;
        GroupConfig cb = rawConfig(std::string("B-") + c.what, pb, atPT.port());
        cb.disablePacketEvents = c.disableEvents;
        GroupConfig cc = rawConfig(std::string("C-") + c.what, pc, atPTc.port());
        // With this output mode C is a bridge target that takes nothing, so atPTc must stay empty
        // although A lists C as a target.
        cc.bridgeTargetOutputDetail.mode = ConfigurationObjects::GroupBridgeTargetOutputDetail::bomNone;

        Group* a = makeGroup(ca);
        Group* b = makeGroup(cb);
        Group* cGroup = makeGroup(cc);
        // Bridges are added only after all three are connected, so no datagram is sent to a group
        // that is still coming up.
        waitConnected({a, b, cGroup});
        bridge(a, b);
        bridge(a, cGroup);
        bridge(b, a);

        constexpr int kCount = 1000;
        uint64_t bytes = 0;
        for (int i = 0; i < kCount; ++i) {
            // Sizes climb linearly from 1 byte at i = 0 to 4096 at i = 999; i = 500 gives 1 +
            // 2047500 / 999 = 2050.
            const size_t size = 1 + static_cast<size_t>(i) * 4095 / (kCount - 1);
            const Bytes sent = pattern(size, static_cast<uint32_t>(i));
            bytes += size;
            ASSERT_TRUE(sender.sendTo(pa, sent));
            // Each datagram is checked before the next is sent, so order and content are both
            // verified one at a time.
            const Bytes got = atPT.receive();
            ASSERT_EQ(got, sent) << "datagram " << i << " of " << size << " bytes";
        }
        // The reverse direction: ten datagrams into B must come out of A.
        for (int i = 0; i < 10; ++i) {
            const Bytes sent = pattern(100 + i, 7000 + i);
            ASSERT_TRUE(sender.sendTo(pb, sent));
            ASSERT_EQ(atPTa.receive(), sent);
        }
        drain();
        // C never receives and atPT holds nothing beyond the 1000 already read, so no datagram was
        // duplicated.
        EXPECT_TRUE(atPTc.isEmpty());
        EXPECT_TRUE(atPT.isEmpty());

        const size_t expectedEvents = c.disableEvents ? 0 : kCount;
        // A presence group forwards raw traffic without reporting it as raw reception, so its
        // receive event count must be zero.
        const bool aReports = c.typeOfA == GroupConfig::gtRaw;
        EXPECT_EQ(eventsFor("onGroupRawReceived", a->getId()), aReports ? expectedEvents : 0u);
        EXPECT_EQ(eventsFor("onGroupRawSent", b->getId()), expectedEvents);
        EXPECT_EQ(eventsFor("onGroupRawSent", cGroup->getId()), 0u);
        // Event payloads are replayed through the same size formula, proving events arrive in send
        // order with the exact bytes.
        if (!c.disableEvents && aReports) {
            const auto events = host.notifications.events();
            size_t i = 0;
            for (const auto& e : events) {
                if (e.name == "onGroupRawReceived" && e.id == a->getId()) {
                    // Same size formula as the send loop, indexed by the event's position among
                    // A's receive events.
                    const size_t size = 1 + i * 4095 / (kCount - 1);
                    ASSERT_EQ(e.bytes, pattern(size, static_cast<uint32_t>(i))) << i;
                    i++;
                }
            }
        }
        // Traffic counters are read on the main thread; reportStats is called here so its event is
        // queued before the notifications are scanned below.
        onMain([&] {
            EXPECT_EQ(a->getRxTraffic().packets, static_cast<uint64_t>(kCount));
            EXPECT_EQ(a->getRxTraffic().bytes, bytes);
            EXPECT_EQ(b->getTxTraffic().packets, static_cast<uint64_t>(kCount));
            EXPECT_EQ(b->getTxTraffic().bytes, bytes);
            EXPECT_EQ(cGroup->getTxTraffic().packets, 0u);
            EXPECT_EQ(a->getTxTraffic().packets, 10u);
            EXPECT_EQ(b->getRxTraffic().packets, 10u);
            a->reportStats();
        });
        const auto events = host.notifications.events();
        std::string stats;
        for (const auto& e : events) {
            // The last stats report for A wins, in case more than one was emitted.
            if (e.name == "onGroupStatsReport" && e.id == a->getId()) {
                stats = e.content;
            }
        }
        // Fields are expected in alphabetical order with bytes equal to the summed sizes and
        // packets equal to kCount.
        EXPECT_NE(stats.find("\"rxTraffic\":{\"bytes\":" + std::to_string(bytes) + ",\"errors\":0,\"packets\":1000}"),
                  std::string::npos)
            << stats;
        // Groups are torn down per case so ids and ports do not collide with the next case.
        resetGroups();
    }
}

// Datagrams that carry their sequence number in their first eight bytes.
uint64_t sequenceOf(const uint8_t* bytes) {
    // Read in host byte order, matching numbered, which writes on the same machine.
    uint64_t n = 0;
    std::memcpy(&n, bytes, sizeof(n));
    return n;
}

// Fills every byte with the low byte of n, then overwrites the first eight with n itself; size
// must be at least eight.
Bytes numbered(uint64_t n, size_t size) {
    Bytes b(size, static_cast<uint8_t>(n));
    std::memcpy(b.data(), &n, sizeof(n));
    return b;
}

// 100000 datagrams across a bridge in bursts that the transports read and
// send in batches: every one leaves B once, in order, byte for byte, and the
// counters of both groups match.
TEST_F(GroupTrafficTest, BurstsCrossTheBridgeOnceInOrder) {
    // atB receives B's output; A's own transmit port is a fresh one that nothing reads.
    Socket atB, sender;
    const int pa = freePort(), pb = freePort();
    GroupConfig ca = rawConfig("A", pa, freePort());
    GroupConfig cb = rawConfig("B", pb, atB.port());
    // Per-packet events are off so 100000 datagrams do not flood the notification log.
    ca.disablePacketEvents = true;
    cb.disablePacketEvents = true;
    Group* a = makeGroup(ca);
    Group* b = makeGroup(cb);
    waitConnected({a, b});
    bridge(a, b);

    constexpr uint64_t kTotal = 100000;
    // A burst is sent in full before any is read back, which lets the transports batch reads and
    // writes.
    constexpr uint64_t kBurst = 500;  // well within a send ring and the sockets' buffers
    constexpr size_t kSize = 48;
    // Larger than any datagram here, so a truncated read would show as a wrong length.
    uint8_t got[2048];
    uint64_t next = 0;
    // 100000 / 500 = 200 bursts.
    while (next < kTotal) {
        for (uint64_t i = next; i < next + kBurst; ++i) {
            ASSERT_TRUE(sender.sendTo(pa, numbered(i, kSize)));
        }
        for (uint64_t i = next; i < next + kBurst; ++i) {
            const ssize_t n = atB.receive(got, sizeof(got));
            ASSERT_EQ(n, static_cast<ssize_t>(kSize)) << "datagram " << i;
            // Checked before the full comparison so a gap or reordering names the expected
            // sequence number.
            ASSERT_EQ(sequenceOf(got), i);
            ASSERT_EQ(Bytes(got, got + n), numbered(i, kSize)) << "datagram " << i;
        }
        next += kBurst;
    }
    // After draining, anything still waiting at atB would be a duplicate.
    drain();
    EXPECT_TRUE(atB.isEmpty());
    onMain([&] {
        EXPECT_EQ(a->getRxTraffic().packets, kTotal);
        EXPECT_EQ(a->getRxTraffic().bytes, kTotal * kSize);
        EXPECT_EQ(a->getRxTraffic().errors, 0u);
        EXPECT_EQ(b->getTxTraffic().packets, kTotal);
        EXPECT_EQ(b->getTxTraffic().bytes, kTotal * kSize);
        EXPECT_EQ(b->getTxTraffic().errors, 0u);
    });
}

// B cannot bind its receive port while A forwards to it: B's send ring holds
// the newest 1024 datagrams and discards the rest. Every discard is a
// transmit error of B (in its statistics report too), so what leaves plus
// what was discarded is what was offered, and the overflow takes a line a
// second at most, not one per datagram.
TEST_F(GroupTrafficTest, SendRingOverflowIsCountedAndLoggedOncePerSecond) {
    // Captures log lines for the duration of this test.
    TestSupport::LogCapture log;
    Socket atB, sender;
    const int pa = freePort();
    // Held in a unique_ptr so it can be released mid-test to let B bind.
    auto blocker = std::make_unique<Socket>();  // B's port, bound without address reuse
    GroupConfig ca = rawConfig("A", pa, freePort());
    GroupConfig cb = rawConfig("B", blocker->port(), atB.port());
    ca.disablePacketEvents = true;
    cb.disablePacketEvents = true;
    Group* a = makeGroup(ca);
    Group* b = makeGroup(cb);
    // Only A connects; B is expected to fail its connect while the blocker holds its port.
    waitConnected({a});
    ASSERT_TRUE(waitForEvents("onGroupConnectFailed", "B", 1));
    bridge(a, b);

    // With a 1024-slot ring, 3000 offered datagrams leave 3000 - 1024 = 1976 to be discarded.
    constexpr uint64_t kOffered = 3000;
    constexpr uint64_t kRing = 1024;
    constexpr size_t kSize = 64;
    const auto begin = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < kOffered; ++i) {
        ASSERT_TRUE(sender.sendTo(pa, numbered(i, kSize)));
        // Every 500 datagrams the sender waits until A has counted all of them, so losses can come
        // only from B's ring and not from A's socket buffer.
        if ((i + 1) % 500 == 0) {
            // Paced, so that A's socket loses nothing.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
            uint64_t received = 0;
            while (received < i + 1 && std::chrono::steady_clock::now() < until) {
                // Busy-polls A's counter through the main thread until it catches up or the
                // deadline passes.
                onMain([&] { received = a->getRxTraffic().packets; });
            }
            ASSERT_EQ(received, i + 1);
        }
    }
    // Elapsed time bounds how many once-per-second overflow lines are allowed.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    onMain([&] {
        // B counts every offered datagram as a transmit packet, including the ones it discards.
        EXPECT_EQ(b->getTxTraffic().packets, kOffered);
        EXPECT_EQ(b->getTxTraffic().errors, kOffered - kRing);
    });
    const auto lines = log.lines();
    size_t overflowLines = 0;
    uint64_t reported = 0;
    for (const auto& line : lines) {
        // The count of datagrams dropped since the last line follows this 30-character prefix.
        const size_t at = line.text.find("queue overflowing - discarded ");
        if (at != std::string::npos) {
            overflowLines++;
            reported += std::stoull(line.text.substr(at + 30));
        }
    }
    EXPECT_LE(1u, overflowLines);
    EXPECT_LE(static_cast<double>(overflowLines), 1 + seconds);
    // Less than or equal, since discards after the last logged line may not yet have been written.
    EXPECT_LE(reported, kOffered - kRing);

    // Once B can bind, the newest 1024 leave, in order.
    blocker.reset();
    ASSERT_TRUE(waitForEvents("onGroupConnected", "B", 1));
    uint8_t got[2048];
    // Only the newest 1024, sequences 1976 to 2999, are expected, in order.
    for (uint64_t i = kOffered - kRing; i < kOffered; ++i) {
        ASSERT_EQ(atB.receive(got, sizeof(got)), static_cast<ssize_t>(kSize)) << "datagram " << i;
        ASSERT_EQ(sequenceOf(got), i);
    }
    drain();
    EXPECT_TRUE(atB.isEmpty());
    // A fresh stats report after the ring has drained, so B's transmit counters are final.
    onMain([&] { b->reportStats(); });
    std::string stats;
    for (const auto& e : host.notifications.events()) {
        if (e.name == "onGroupStatsReport" && e.id == "B") {
            stats = e.content;
        }
    }
    // B's report must carry all 3000 packets and 192000 bytes with 1976 errors.
    EXPECT_NE(stats.find("\"txTraffic\":{\"bytes\":" + std::to_string(kOffered * kSize) +
                         ",\"errors\":" + std::to_string(kOffered - kRing) +
                         ",\"packets\":" + std::to_string(kOffered) + "}"),
              std::string::npos)
        << stats;
    resetGroups();  // before the capture: the groups' threads log until they go
}

// The bytes leaving B are B's encryption of what A decrypted.
TEST_F(GroupTrafficTest, ForwardedPacketsCarryTheTargetsKey) {
    // keyA and keyB are the passwords of A and B; an empty one means that group does not encrypt.
    struct Case {
        const char* what;
        std::string keyA, keyB;
        bool lb;
    };
    // Two different 64-character passwords.
    const std::string k1(64, 'a'), k2 = std::string(32, 'b') + std::string(32, 'c');
    for (const Case& c : std::vector<Case>{{"no keys", "", "", false},
                                           {"K1 to K2", k1, k2, false},
                                           {"K1 to none", k1, "", false},
                                           {"K1 to K2 with IV tables", k1, k2, true}}) {
        SCOPED_TRACE(c.what);
        Socket atPT, sender;
        const int pa = freePort(), pb = freePort();
        GroupConfig ca = rawConfig(std::string("A-") + c.what, pa, freePort());
        ca.cryptoPassword = c.keyA;
        // Both sides use the same setting, since the twins copy these configs.
        ca.lbCrypto = c.lb;
        GroupConfig cb = rawConfig(std::string("B-") + c.what, pb, atPT.port());
        cb.cryptoPassword = c.keyB;
        cb.lbCrypto = c.lb;
        Group* a = makeGroup(ca);
        Group* b = makeGroup(cb);
        // Unjoined twins whose transformers play the far ends.
        GroupConfig twinA = ca, twinB = cb;
        twinA.id += "-twin";
        twinB.id += "-twin";
        Group* peerOfA = makeGroup(twinA, false);
        Group* peerOfB = makeGroup(twinB, false);
        waitConnected({a, b});
        bridge(a, b);

        for (int i = 0; i < 50; ++i) {
            // Lengths 1, 38, 75 and so on cover sizes that are not multiples of any block.
            const Bytes clear = pattern(1 + i * 37, i);
            // Without a key on A the sender writes clear bytes.
            const Bytes wire = c.keyA.empty() ? clear : transformBytes(peerOfA->getEncryptor(), clear);
            ASSERT_FALSE(wire.empty());
            ASSERT_TRUE(sender.sendTo(pa, wire));
            const Bytes got = atPT.receive();
            ASSERT_FALSE(got.empty());
            if (c.keyB.empty()) {
                EXPECT_EQ(got, clear);
            } else {
                // The wire bytes must differ from the clear text and decrypt to it under B's key.
                EXPECT_NE(got, clear);
                EXPECT_EQ(transformBytes(peerOfB->getDecryptor(), got), clear);
            }
        }
        resetGroups();
    }
}

// A flood of undecryptable datagrams: each is counted, but one line and one
// automatic report stand for all of them.
TEST_F(GroupTrafficTest, DecryptionFailuresAreCountedAndReportedOnce) {
    TestSupport::LogCapture log;
    Socket sender;
    const int pa = freePort();
    GroupConfig ca = rawConfig("keyed", pa, freePort());
    // A keyed group that receives 7-byte datagrams, which it cannot decrypt.
    ca.cryptoPassword = std::string(64, 'a');
    Group* a = makeGroup(ca);
    waitConnected({a});
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(sender.sendTo(pa, Bytes(7, static_cast<uint8_t>(i))));
    }
    // A round trip through the main thread before polling starts.
    onMain([] {});
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    uint64_t counted = 0;
    while (counted < 10 && std::chrono::steady_clock::now() < until) {
        onMain([&] { counted = a->getHealth().decryptionErrors; });
    }
    EXPECT_EQ(counted, 10u);
    char line[128];
    // The first failure's line, then nine held back for the next report.
    std::snprintf(line, sizeof(line), "{%p} failed to decrypt inbound packet of %zu bytes (1 since the last report)",
                  static_cast<void*>(a), static_cast<size_t>(7));
    EXPECT_EQ(log.count(ILogger::Error, "Group", line), 1u);
    // Undecryptable datagrams are never passed on as received raw data.
    EXPECT_EQ(eventsFor("onGroupRawReceived", "keyed"), 0u);

    std::vector<std::string> reports;
    auto collect = [&] {
        reports.clear();
        for (const auto& e : host.notifications.events()) {
            if (e.name == "onGroupHealthReport") {
                reports.push_back(e.content);
            }
        }
    };
    // The first failure triggers one automatic health report with one error and a non-zero error
    // time.
    collect();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("\"decryptionErrors\":1,"), std::string::npos) << reports[0];
    EXPECT_EQ(reports[0].find("\"lastErrorTs\":0,"), std::string::npos) << reports[0];
    // An explicit report then carries all ten errors.
    onMain([&] { a->reportHealth(); });
    collect();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[1].find("\"decryptionErrors\":10,"), std::string::npos) << reports[1];
    resetGroups();  // before the capture: the groups' threads log until they go
}

// Join, rejoin, leave with and without notice, no transport, a transport that
// cannot come up.
TEST_F(GroupTrafficTest, JoinAndLeaveReportOnceAndStopAfterLeave) {
    {
        Group* g = makeGroup(rawConfig("twice", freePort(), freePort()));
        // Joining a group that is already joined reports a second join but must not create a
        // second connection.
        onMain([&] { g->join(); });
        waitConnected({g});
        EXPECT_EQ(eventsFor("onGroupJoined", "twice"), 2u);
        EXPECT_EQ(host.connectionsCreated, 1);
        EXPECT_EQ(host.connectionNames.at(0), "GRP:twice");
        onMain([&] { g->leave(true); });
        // Two drains so that both the leave and the disconnect it causes are delivered.
        drain();
        drain();
        const auto names = host.notifications.names();
        std::vector<std::string> afterLeave;
        bool seen = false;
        // Collects this group's events from its onGroupLeft onward.
        for (const auto& e : host.notifications.events()) {
            if (e.id != "twice") {
                continue;
            }
            if (e.name == "onGroupLeft") {
                seen = true;
            }
            if (seen) {
                afterLeave.push_back(e.name);
            }
        }
        // Exactly one Left then one Disconnected, and nothing after them.
        EXPECT_EQ(afterLeave, (std::vector<std::string>{"onGroupLeft", "onGroupDisconnected"}));
        EXPECT_EQ(host.connectionsDestroyed, 1);
        EXPECT_FALSE(g->hasDirectConnection());
    }
    {
        Group* g = makeGroup(rawConfig("quiet", freePort(), freePort()));
        waitConnected({g});
        // Leave without notice reports neither leaving nor disconnecting.
        onMain([&] { g->leave(false); });
        drain();
        EXPECT_EQ(eventsFor("onGroupLeft", "quiet"), 0u);
        EXPECT_EQ(eventsFor("onGroupDisconnected", "quiet"), 0u);
    }
    {
        const int before = host.connectionsCreated;
        GroupConfig c = rawConfig("hole", freePort(), freePort());
        // An application transport replaces the group's own connection, so the host creates none.
        c.appTransport.enabled = true;
        c.appTransport.id = "BlackHole";
        Group* g = makeGroup(c);
        EXPECT_EQ(host.connectionsCreated, before);
        EXPECT_EQ(eventsFor("onGroupJoined", "hole"), 1u);
        EXPECT_EQ(eventsFor("onGroupConnectFailed", "hole"), 0u);
        EXPECT_FALSE(g->hasDirectConnection());
    }
    {
        // An application transport nobody registered: no connection, and the
        // group says so itself.
        GroupConfig c = rawConfig("no-device", freePort(), freePort());
        c.appTransport.id = "no-such-device";
        Group* g = makeGroup(c);
        EXPECT_FALSE(g->hasDirectConnection());
        const auto names = host.notifications.names();
        std::vector<std::string> mine;
        for (const auto& e : host.notifications.events()) {
            if (e.id == "no-device") {
                mine.push_back(e.name);
            }
        }
        EXPECT_EQ(mine, (std::vector<std::string>{"onGroupJoined", "onGroupConnectFailed"}));
    }
    {
        GroupConfig c = rawConfig("no-nic", freePort(), freePort());
        c.interfaceName = "no-such-nic9";
        makeGroup(c);
        // Two connect failures show the group keeps retrying when its interface cannot be found.
        EXPECT_TRUE(waitForEvents("onGroupConnectFailed", "no-nic", 2));
        EXPECT_EQ(eventsFor("onGroupConnected", "no-nic"), 0u);
    }
}

// After a quiet second B leads a packet that allows them with its ranger
// packets (raw sends, forwarded ones among them, never do); received ranger
// packets are neither reported nor forwarded.
TEST_F(GroupTrafficTest, RangerPacketsLeadAfterSilenceAndAreDroppedOnReceipt) {
    Socket atPT, sender;
    const int pa = freePort();
    // A receives from the sender; B is the group configured with ranger packets.
    Group* a = makeGroup(rawConfig("ranger-A", pa, freePort()));
    GroupConfig cb = rawConfig("ranger-B", freePort(), atPT.port());
    // Two ranger packets before a packet sent after at least one second of silence.
    cb.rangerPackets.count = 2;
    cb.rangerPackets.hangTimerSecs = 1;
    Group* b = makeGroup(cb);
    waitConnected({a, b});
    bridge(a, b);

    // Sends through B directly on the main thread; allowRanger marks a send that may be led by
    // ranger packets.
    auto send = [&](const Bytes& bytes, bool allowRanger) {
        onMain([&] {
            IPooledPacket* p = host.packets().allocatePacket(IPooledPacket::IAllocator::pkBlob);
            ASSERT_NE(p, nullptr);
            p->setData(bytes.data(), bytes.size());
            b->sendPacket(p, false, allowRanger);
        });
    };
    auto expectAtPT = [&](const std::vector<Bytes>& expected) {
        for (const Bytes& e : expected) {
            EXPECT_EQ(atPT.receive(), e);
        }
    };
    const Bytes first = pattern(20, 1), second = pattern(21, 2), third = pattern(22, 3), forwarded = pattern(23, 4);
    const auto before = std::chrono::steady_clock::now();
    send(first, true);
    send(second, true);
    // Whether the two sends were less than the one-second hang time apart decides what can follow
    // the first.
    const bool quick = std::chrono::steady_clock::now() - before < std::chrono::milliseconds(1000);
    // The group's first send counts as after a silence, so two ranger packets lead it.
    expectAtPT({kRanger, kRanger, first});
    if (quick) {
        expectAtPT({second});
    } else {
        // A loaded machine let a whole hang time pass between the two.
        Bytes next = atPT.receive();
        if (next == kRanger) {
            expectAtPT({kRanger, second});
        } else {
            EXPECT_EQ(next, second);
        }
    }
    // Longer than the one-second hang time, so the next allowed send is led again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the silence itself
    send(third, true);
    expectAtPT({kRanger, kRanger, third});
    // Another silence before the forwarded traffic, so a forwarded packet would be led if
    // forwarding allowed it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Ranger bytes arriving at A must be dropped there, neither reported nor passed to B.
    ASSERT_TRUE(sender.sendTo(pa, kRanger));
    ASSERT_TRUE(sender.sendTo(pa, forwarded));
    // The forwarded packet arrives with no ranger packets ahead of it, despite the silence.
    expectAtPT({forwarded});
    drain();
    // One received event: the forwarded packet, not the ranger packet.
    EXPECT_EQ(eventsFor("onGroupRawReceived", "ranger-A"), 1u);
    EXPECT_TRUE(atPT.isEmpty());
}

// The host's clock starts half a second after boot, as on a machine started
// just before: the first packet after the join still counts as sent after a
// silence and leads with its ranger packets; later ones go by the hang time.
TEST_F(GroupTrafficTest, RangerPacketsLeadTheFirstPacketOnAClockNearZero) {
    // The host clock reads 500 ms when the group is made.
    host.setNowMs(500);
    Socket atPT;
    GroupConfig cb = rawConfig("ranger-early", freePort(), atPT.port());
    cb.rangerPackets.count = 2;
    cb.rangerPackets.hangTimerSecs = 1;
    Group* b = makeGroup(cb);
    waitConnected({b});

    struct Step {
        int64_t atMs;
        bool rangers;
    };
    uint32_t seed = 0;
    // Gaps: 600 is 100 ms after 500; 1599 is 999 ms after 600, under the 1000 ms hang; 2599 is
    // exactly 1000 ms after 1599 and is led. Since 1599 is 1099 ms after the first send yet not
    // led, silence is measured from the latest send.
    for (const Step& step : std::vector<Step>{{500, true}, {600, false}, {1599, false}, {2599, true}}) {
        SCOPED_TRACE(step.atMs);
        host.setNowMs(step.atMs);
        const Bytes data = pattern(16, ++seed);
        onMain([&] {
            IPooledPacket* p = host.packets().allocatePacket(IPooledPacket::IAllocator::pkBlob);
            ASSERT_NE(p, nullptr);
            p->setData(data.data(), data.size());
            b->sendPacket(p, false, true);
        });
        if (step.rangers) {
            EXPECT_EQ(atPT.receive(), kRanger);
            EXPECT_EQ(atPT.receive(), kRanger);
        }
        EXPECT_EQ(atPT.receive(), data);
    }
    drain();
    EXPECT_TRUE(atPT.isEmpty());
}

// Captures land in <data dir>/capture/<id>/ with the prefix; an id that would
// leave that directory captures nothing but still forwards.
TEST_F(GroupTrafficTest, CapturesStayInTheDataDirectory) {
    TestSupport::ScratchDirectory scratch;
    const std::filesystem::path dataDir = scratch.path();
    // Captures are written under this directory, which is removed with scratch.
    host.settings.dataDirectory = dataDir.string();

    struct Case {
        std::string id;
        bool captures;
    };
    // "../x" would climb out of the capture directory.
    for (const Case& c : std::vector<Case>{{"cap", true}, {"../x", false}}) {
        SCOPED_TRACE(c.id);
        Socket atPT, sender;
        const int pa = freePort();
        GroupConfig ca = rawConfig(c.id, pa, atPT.port());
        for (auto* capture : {&ca.rxCapture, &ca.txCapture}) {
            capture->enabled = true;
            // Both captures use the prefix, giving t-rx.pcap and t-tx.pcap.
            capture->filePrefix = "t-";
        }
        Group* a = makeGroup(ca);
        waitConnected({a});
        // A forwards to itself through its own target list: what it receives
        // it sends.
        bridge(a, a);
        constexpr int kCount = 5;
        for (int i = 0; i < kCount; ++i) {
            const Bytes sent = pattern(50 + i, i);
            ASSERT_TRUE(sender.sendTo(pa, sent));
            // Each datagram leaves A whether or not the capture opened.
            EXPECT_EQ(atPT.receive(), sent);
        }
        onMain([&] {
            EXPECT_EQ(a->isRxCaptureOpen(), c.captures);
            EXPECT_EQ(a->isTxCaptureOpen(), c.captures);
            // Targets are cleared before leaving so A stops forwarding to itself.
            a->clearBridgeTargets();
            a->leave(false);
        });
        if (c.captures) {
            for (const char* name : {"t-rx.pcap", "t-tx.pcap"}) {
                const std::string file = (dataDir / "capture" / c.id / name).string();
                ASSERT_TRUE(std::filesystem::exists(file)) << file;
                // Counts packets by the lines tcpdump prints; needs tcpdump on the path.
                const std::string command = "tcpdump -nn -r '" + file + "' 2>/dev/null | wc -l";
                FILE* pipe = popen(command.c_str(), "r");
                ASSERT_NE(pipe, nullptr);
                int lines = -1;
                EXPECT_EQ(fscanf(pipe, "%d", &lines), 1);
                pclose(pipe);
                // Five received and five sent, one per datagram.
                EXPECT_EQ(lines, kCount) << file;
            }
        }
        resetGroups();
    }
    // Neither where "../x" would resolve nor a directory named x under capture may exist.
    EXPECT_FALSE(std::filesystem::exists(dataDir / "x"));
    EXPECT_FALSE(std::filesystem::exists(dataDir / "capture" / "x"));
}

// Total transmit loss: nothing leaves and every packet goes back to its pool.
TEST_F(GroupTrafficTest, TransmitLossDropsEverythingAndReturnsThePackets) {
    Socket atPT, sender;
    const int pa = freePort();
    Group* a = makeGroup(rawConfig("loss-A", pa, freePort()));
    GroupConfig cb = rawConfig("loss-B", freePort(), atPT.port());
    // Every datagram B would send is dropped.
    cb.txImpairment.lossPercentage = 100;
    Group* b = makeGroup(cb);
    waitConnected({a, b});
    bridge(a, b);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(sender.sendTo(pa, pattern(30, i)));
    }
    // B still reports each dropped packet as sent.
    ASSERT_TRUE(waitForEvents("onGroupRawSent", "loss-B", 100));
    drain();
    PoolStats stats;
    // No blob packet remains active in the host's pool after the drops.
    host.packets().blobPool().getStats(stats);
    EXPECT_EQ(stats.activeObjects, 0u);
    // Waits only 200 ms before the empty receive counts as nothing arriving.
    atPT.setPatience(200);
    EXPECT_TRUE(atPT.receive().empty());
}

// Total receive loss: every datagram of a burst, read in batches, is dropped
// on arrival, with its line, and none is counted or forwarded.
TEST_F(GroupTrafficTest, ReceiveLossDropsEveryDatagramOfABurst) {
    TestSupport::LogCapture log;
    Socket atPT, sender;
    const int pa = freePort();
    GroupConfig ca = rawConfig("rxloss-A", pa, freePort());
    // Every datagram A reads is dropped on arrival.
    ca.rxImpairment.lossPercentage = 100;
    Group* a = makeGroup(ca);
    Group* b = makeGroup(rawConfig("rxloss-B", freePort(), atPT.port()));
    waitConnected({a, b});
    bridge(a, b);
    constexpr size_t kBurst = 100;
    for (size_t i = 0; i < kBurst; ++i) {
        ASSERT_TRUE(sender.sendTo(pa, pattern(30, static_cast<int>(i))));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    // Waits for one warning per datagram of the burst.
    while (log.count(ILogger::Warning, "Group", "enforced rx loss impairment - dropping packet") < kBurst &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(log.count(ILogger::Warning, "Group", "enforced rx loss impairment - dropping packet"), kBurst);
    drain();
    // Dropped datagrams are not counted as received.
    onMain([&] { EXPECT_EQ(a->getRxTraffic().packets, 0u); });
    atPT.setPatience(200);
    EXPECT_TRUE(atPT.receive().empty());
    // The groups' connection threads log until the groups go: before the
    // capture does.
    resetGroups();
}

// Leave and delete while datagrams pour in.
TEST_F(GroupTrafficTest, LeaveAndDeleteUnderLoad) {
    Socket atPT;
    const int pa = freePort();
    Group* a = makeGroup(rawConfig("load-A", pa, freePort()));
    Group* b = makeGroup(rawConfig("load-B", freePort(), atPT.port()));
    waitConnected({a, b});
    bridge(a, b);
    std::atomic<bool> stop{false};
    // Sends to A every 100 microseconds until stopped; sleep_until on an advancing deadline keeps
    // the pace from drifting.
    std::thread flood([&] {
        Socket s;
        const Bytes bytes = pattern(200, 9);
        auto next = std::chrono::steady_clock::now();
        while (!stop.load()) {
            s.sendTo(pa, bytes);
            next += std::chrono::microseconds(100);
            std::this_thread::sleep_until(next);
        }
    });
    // Traffic is flowing through the bridge before the groups leave.
    ASSERT_TRUE(waitForEvents("onGroupRawSent", "load-B", 500));
    onMain([&] {
        a->clearBridgeTargets();
        a->leave(false);
        b->leave(false);
    });
    // Releasing in a second main-thread task, after the leaves, while the flood still runs.
    onMain([&] {
        for (Group* g : groups) {
            g->release();
        }
    });
    // Emptied so the fixture does not release these groups again.
    groups.clear();
    // The flood stops only after the groups are gone.
    stop = true;
    flood.join();
    drain();
}

// Blobs between two presence groups: addressed to all, to this node, to
// another node, empty; transactions need a target and an id.
TEST_F(GroupTrafficTest, PresenceBlobsReachTheirTarget) {
    TestSupport::LogCapture log;
    const int pr = freePort(), ps = freePort();
    GroupConfig cr = rawConfig("blob-rx", pr, freePort());
    cr.type = GroupConfig::gtPresence;
    cr.cryptoPassword = std::string(64, 'd');
    // blob-tx sends to blob-rx's receive port.
    GroupConfig cs = rawConfig("blob-tx", ps, pr);
    cs.type = GroupConfig::gtPresence;
    // The same password on both, so rx can decrypt what tx sends.
    cs.cryptoPassword = cr.cryptoPassword;
    // Only blobs on the wire: no presence descriptors of either.
    cr.presence.listenOnly = true;
    cs.presence.listenOnly = true;
    Group* rx = makeGroup(cr);
    Group* tx = makeGroup(cs);
    waitConnected({rx, tx});

    const std::string self = host.settings.nodeId;
    const std::string other = "{99999999-2222-3333-4444-555555555555}";
    struct Case {
        const char* what;
        std::string info;
        size_t size;
        bool sent;
        bool received;
    };
    size_t sentCount = 0, failedCount = 0, receivedCount = 0;
    // Each case says whether the send is reported as sent and whether blob-rx receives it.
    for (const Case& c : std::vector<Case>{
             {"to all", R"({"payloadType":7})", 40, true, true},
             {"to this node", R"({"payloadType":8,"target":")" + self + "\"}", 41, true, true},
             {"to another node", R"({"payloadType":9,"target":")" + other + "\"}", 42, true, false},
             {"transaction without id", R"({"target":")" + self + R"(","txnTimeoutSecs":5})", 43, false, false},
             {"transaction without target", R"({"txnId":"t1","txnTimeoutSecs":5})", 43, false, false},
             {"transaction", R"({"target":")" + self + R"(","txnId":"t1","txnTimeoutSecs":5})", 44, true, true},
         }) {
        SCOPED_TRACE(c.what);
        const Bytes payload = pattern(c.size, static_cast<uint32_t>(c.size));
        bool accepted = false;
        // sendBlob accepts every case; a refusal shows only as a send-failed event.
        onMain([&] { accepted = tx->sendBlob(payload.data(), payload.size(), c.info.c_str(), false, false); });
        EXPECT_TRUE(accepted);
        sentCount += c.sent ? 1 : 0;
        EXPECT_EQ(eventsFor("onGroupBlobSent", "blob-tx"), sentCount);
        failedCount += c.sent ? 0 : 1;
        EXPECT_EQ(eventsFor("onGroupBlobSendFailed", "blob-tx"), failedCount);
        if (c.received) {
            receivedCount++;
            ASSERT_TRUE(waitForEvents("onGroupBlobReceived", "blob-rx", receivedCount));
            const auto events = host.notifications.events();
            // The newest blob received event, which belongs to this case.
            const auto& e = *std::find_if(events.rbegin(), events.rend(),
                                          [](const auto& ev) { return ev.name == "onGroupBlobReceived"; });
            EXPECT_EQ(e.bytes, payload);
            const nlohmann::json info = nlohmann::json::parse(e.content);
            // The info reports the payload size and the sender's node id.
            EXPECT_EQ(info["size"], c.size);
            EXPECT_EQ(info["source"], "{11111111-2222-3333-4444-555555555555}");
        }
    }
    // Nothing more arrives: a marker blob to all comes next and is the last.
    const Bytes marker = pattern(9, 99);
    onMain([&] { tx->sendBlob(marker.data(), marker.size(), nullptr, false, false); });
    // If the blob to another node had arrived, the count would now be one higher.
    ASSERT_TRUE(waitForEvents("onGroupBlobReceived", "blob-rx", receivedCount + 1));
    EXPECT_EQ(eventsFor("onGroupBlobReceived", "blob-rx"), receivedCount + 1);

    // An empty blob is a bare header: logged by the receiver (a line a
    // second at most, any sender can send them), not reported.
    onMain([&] { tx->sendBlob(nullptr, 0, nullptr, false, false); });
    char line[128];
    std::snprintf(line, sizeof(line), "{%p} no blob bytes in processAsBlob (1 since the last report)",
                  static_cast<void*>(rx));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    // Draining repeatedly until the warning shows or the deadline passes.
    while (log.count(ILogger::Warning, "Group", line) == 0 && std::chrono::steady_clock::now() < until) {
        drain();
    }
    EXPECT_EQ(log.count(ILogger::Warning, "Group", line), 1u);
    EXPECT_EQ(eventsFor("onGroupBlobReceived", "blob-rx"), receivedCount + 1);
    // The bare header is not taken as presence either.
    EXPECT_EQ(eventsFor("onGroupNodeDiscovered", "blob-rx"), 0u);
    resetGroups();  // before the capture: the groups' threads log until they go
}

// Audio-group sends on the wire, refusals by group type, quiet groups, and
// registered payload types taken before anything else.
TEST_F(GroupTrafficTest, AudioGroupRtpBlobAndRawSends) {
    Socket atPT;
    GroupConfig ca = rawConfig("audio", freePort(), atPT.port());
    ca.type = GroupConfig::gtAudio;
    // Audio processing is off; only the send and receive paths are exercised.
    ca.audio.enabled = false;
    ca.txAudio.internalEncoder = static_cast<int32_t>(host.payloads().getCodecIdByName("ctG711ulaw"));
    Group* a = makeGroup(ca);
    Group* raw = makeGroup(rawConfig("raw", freePort(), freePort()));
    waitConnected({a, raw});

    const Bytes payload = pattern(33, 5);
    bool result = false;
    // pt, marker, seq, ssrc and ts set the RTP header fields.
    onMain([&] {
        result = a->sendRtp(payload.data(), payload.size(), R"({"pt":100,"marker":true,"seq":7,"ssrc":1234,"ts":99})",
                            false);
    });
    EXPECT_TRUE(result);
    Bytes got = atPT.receive();
    // A 12-byte RTP header ahead of the payload.
    ASSERT_EQ(got.size(), 12 + payload.size());
    // Version 2 with no padding, extension or contributing sources.
    EXPECT_EQ(got[0], 0x80);
    // The marker bit set, with payload type 100.
    EXPECT_EQ(got[1], 0x80 | 100);
    EXPECT_EQ(Bytes(got.begin() + 12, got.end()), payload);
    EXPECT_EQ(eventsFor("onGroupRtpSent", "audio"), 1u);

    // pt -1 is accepted as a call but fails the send.
    onMain([&] { result = a->sendRtp(payload.data(), payload.size(), R"({"pt":-1})", false); });
    EXPECT_TRUE(result);
    // No parameters: refused.
    onMain([&] { result = a->sendRtp(payload.data(), payload.size(), nullptr, false); });
    EXPECT_FALSE(result);
    // Both refused sends report a send failure.
    EXPECT_EQ(eventsFor("onGroupRtpSendFailed", "audio"), 2u);

    onMain([&] {
        result = a->sendBlob(payload.data(), payload.size(), R"({"payloadType":3,"rtpHeader":{"pt":66,"ssrc":5}})",
                             false, false);
    });
    EXPECT_TRUE(result);
    got = atPT.receive();
    // The header, a 4-byte extension header and a 36-byte extension, then the payload.
    ASSERT_EQ(got.size(), 12 + 4 + 36 + payload.size());
    // Version 2 with the extension bit set.
    EXPECT_EQ(got[0], 0x90);
    EXPECT_EQ(got[12], 0x07);
    EXPECT_EQ(got[13], 0x79);
    EXPECT_EQ(got[15], 9);
    EXPECT_EQ(got[16], 1);
    EXPECT_EQ(got[18], 3);
    EXPECT_EQ(Bytes(got.end() - static_cast<long>(payload.size()), got.end()), payload);
    // What went out is a blob the receive side takes.
    host.notifications.clear();
    // The sent bytes fed back as received yield the original payload.
    onMain([&] { EXPECT_TRUE(a->processAsBlob(got.data(), got.size())); });
    ASSERT_EQ(host.notifications.count("onGroupBlobReceived"), 1u);
    EXPECT_EQ(host.notifications.events()[0].bytes, payload);

    onMain([&] {
        // Raw sends are refused on audio groups, RTP and blob sends on raw groups.
        EXPECT_FALSE(a->sendRaw(payload.data(), payload.size(), nullptr, false, false));
        EXPECT_FALSE(raw->sendRtp(payload.data(), payload.size(), R"({"pt":1})", false));
        EXPECT_FALSE(raw->sendBlob(payload.data(), payload.size(), nullptr, false, false));
        // Only an audio group takes an RTP handler.
        EXPECT_FALSE(raw->registerRtpHandler(100));
        EXPECT_TRUE(a->registerRtpHandler(100));
        // freeAfter takes the bytes over on every path.
        EXPECT_FALSE(raw->sendBlob(new uint8_t[4]{1, 2, 3, 4}, 4, nullptr, true, false));
    });
    EXPECT_EQ(eventsFor("onGroupRawSendFailed", "audio"), 1u);

    // Parameters nested far too deeply are reported as unreadable ones are (an
    // empty object) instead of overflowing the stack when the detail is written.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    host.notifications.clear();
    // The raw send still succeeds; only its detail is reduced.
    onMain([&] { EXPECT_TRUE(raw->sendRaw(payload.data(), payload.size(), deep.c_str(), false, false)); });
    {
        const auto sent = host.notifications.events();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].name, "onGroupRawSent");
        EXPECT_EQ(sent[0].detail, R"({"params":{}})");
    }

    // RTP header with payload type 100, sequence 1, timestamp 2 and ssrc 3 in network order, then
    // two payload bytes.
    Bytes rtp = {0x80, 100, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xAA, 0xBB};
    onMain([&] {
        // Taken because payload type 100 is registered.
        EXPECT_TRUE(a->processAsRegisteredRtp(rtp.data(), rtp.size()));
        rtp[1] = 101;
        // Payload type 101 has no handler.
        EXPECT_FALSE(a->processAsRegisteredRtp(rtp.data(), rtp.size()));
        EXPECT_TRUE(a->unregisterRtpHandler(100));
        rtp[1] = 100;
        // After unregistering, type 100 is no longer taken.
        EXPECT_FALSE(a->processAsRegisteredRtp(rtp.data(), rtp.size()));
    });
    const auto events = host.notifications.events();
    auto it = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.name == "onGroupRtpReceived"; });
    ASSERT_NE(it, events.end());
    // The event carries only the payload after the header.
    EXPECT_EQ(it->bytes, (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(nlohmann::json::parse(it->content)["ssrc"], 3);
}

// A quiet group reports no sent or failed event for any send.
TEST_F(GroupTrafficTest, DisabledPacketEventsSilenceEverySend) {
    GroupConfig ca = rawConfig("quiet-audio", freePort(), freePort());
    ca.type = GroupConfig::gtAudio;
    ca.audio.enabled = false;
    ca.disablePacketEvents = true;
    ca.txAudio.internalEncoder = static_cast<int32_t>(host.payloads().getCodecIdByName("ctG711ulaw"));
    Group* a = makeGroup(ca);
    const Bytes payload = pattern(10, 1);
    onMain([&] {
        // Covers successful and failing RTP, blob and raw sends.
        a->sendRtp(payload.data(), payload.size(), R"({"pt":100})", false);
        a->sendRtp(payload.data(), payload.size(), R"({"pt":-1})", false);
        a->sendBlob(payload.data(), payload.size(), R"({"rtpHeader":{"pt":66}})", false, false);
        a->sendBlob(payload.data(), payload.size(), R"({"txnTimeoutSecs":1})", false, false);
        a->sendRaw(payload.data(), payload.size(), nullptr, false, false);
        a->sendRaw(payload.data(), payload.size());
    });
    for (const auto& e : host.notifications.events()) {
        // "Sen" matches both the Sent and SendFailed event names.
        EXPECT_EQ(e.name.find("Sen"), std::string::npos) << e.name;
    }
}

}  // namespace
