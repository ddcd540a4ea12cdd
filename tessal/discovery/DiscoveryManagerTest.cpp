/*
 * Exercises DiscoveryManager through the test rig, whose run calls carry out each manager call,
 * and through log captures that count the lines the manager writes. The tests cover configuration
 * checks, the randomized advertising interval, the SAP advertising table and its schedule, and
 * groups whose id or address cannot be one SAP token or whose line is too long. They also cover a
 * second start, empty and misrouted datagrams, a full SAP exchange between two managers in a
 * private network namespace, and stop reporting each asset and group once. Time checks read
 * Utils::steadyNowMs.
 */
#include "tessal/discovery/DiscoveryManager.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/LimitedLog.h"
#include "common/base/UtilsTime.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/PrivateNetworkForTests.h"
#include "common/testing/TimingForTests.h"
#include "tessal/discovery/SapAnnouncement.h"
#include "tessal/discovery/testing/DiscoveryRigForTests.h"

namespace {

using TestSupport::DiscoveryRig;
using Event = TestSupport::RecordingDiscoveryListener::Event;

// Milliseconds from Utils::steadyNowMs, the same clock the manager's services code counts expiries
// from, so due times read back can be compared with it.
uint64_t managerTestNowMs() { return static_cast<uint64_t>(Utils::steadyNowMs()); }

// Each case enables exactly one section with one required field left out, and expects configure to
// fail with exactly one error naming it. orrelan-no-nic has both certificate and key and is
// accepted, so Orrelan needs no interface name.
TEST(DiscoveryManagerTest, ConfigurationChecks) {
    struct Case {
        const char* section;
        // Expected error text; null means configure must succeed.
        const char* error;  // null: accepted
    };
    for (const Case& c : std::vector<Case>{
             {"orrelan-no-cert", "no X.509 certificate provided for orrelan"},
             {"orrelan-no-key", "no X.509 private key provided for orrelan"},
             {"orrelan-no-nic", nullptr},
             {"ssdp", "no interfaceName provided for ssdp"},
             {"sap", "no interfaceName provided for sap"},
             {"cistech", "no interfaceName provided for cistech"},
             {"trellisware", "no X.509 certificate provided for trellisware"},
         }) {
        ConfigurationObjects::DiscoveryConfiguration config;
        const std::string s = c.section;
        // rfind at position 0 is a prefix test, so all three orrelan-* cases enable Orrelan.
        if (s.rfind("orrelan", 0) == 0) {
            config.orrelan.enabled = true;
            config.orrelan.security.certificate = s == "orrelan-no-cert" ? "" : "cert";
            config.orrelan.security.key = s == "orrelan-no-key" ? "" : "key";
        }
        config.ssdp.enabled = s == "ssdp";
        config.sap.enabled = s == "sap";
        config.cistech.enabled = s == "cistech";
        config.trellisware.enabled = s == "trellisware";
        TestSupport::LogCapture log;
        DiscoveryManager manager;
        EXPECT_EQ(manager.configure(&config), c.error == nullptr) << s;
        if (c.error != nullptr) {
            EXPECT_EQ(log.count(ILogger::Error, "DiscoveryManager", c.error), 1u) << s;
        }
    }
    // A null configuration fails with a warning, not an error.
    TestSupport::LogCapture log;
    DiscoveryManager manager;
    EXPECT_FALSE(manager.configure(nullptr));
    EXPECT_EQ(log.count(ILogger::Warning, "DiscoveryManager", "no configuration provided"), 1u);
}

TEST(DiscoveryManagerTest, RandomizedAdvertisingInterval) {
    // Ten thousand draws for 20000 must all lie in [10000, 19999], the upper half just below the
    // interval itself.
    for (int i = 0; i < 10000; ++i) {
        const uint64_t v = DiscoveryManager::randomizedAdvertisingInterval(20000);
        ASSERT_GE(v, 10000u);
        ASSERT_LE(v, 19999u);
    }
    // No half to spread over: returned as given, never a division by zero.
    EXPECT_EQ(DiscoveryManager::randomizedAdvertisingInterval(1), 1u);
    EXPECT_EQ(DiscoveryManager::randomizedAdvertisingInterval(0), 0u);
    // 2 gives 1, its half.
    EXPECT_EQ(DiscoveryManager::randomizedAdvertisingInterval(2), 1u);
}

TEST(DiscoveryManagerTest, AdvertisingTableAndSchedules) {
    DiscoveryRig rig;
    ConfigurationObjects::DiscoveryConfiguration config;
    config.sap.enabled = true;
    config.sap.interfaceName = "lo";
    config.sap.advertising.enabled = true;
    config.sap.advertising.intervalMs = 20000;
    rig.run([&] { EXPECT_TRUE(rig.manager->configure(&config)); });  // configured, never started: no socket

    const uint64_t before = managerTestNowMs();
    rig.run([&] { rig.manager->advertiseGroup("g1", 1, "239.1.1.1", 5000, "239.1.1.1", 5000); });
    const uint64_t after = managerTestNowMs();
    // The due time must fall between the advertise call plus the smallest draw and plus the
    // largest. For example, before 1000 and after 1005 allow 11000 to 21004.
    const uint64_t due = rig.manager->getSapNextDueMs("g1");
    EXPECT_GE(due, before + 10000);
    EXPECT_LE(due, after + 19999);

    // A second advertisement keeps the first addresses; after an unadvertise
    // the new ones apply.
    rig.run([&] { rig.manager->advertiseGroup("g1", 1, "239.9.9.9", 9000, "239.9.9.9", 9000); });
    // With equal first and second address and port, only one pair is written. The check after the
    // unadvertise shows the four-field form when they differ.
    EXPECT_EQ(rig.manager->getAdvertisedLine("g1"), "a=tessalgroup:g1 1 239.1.1.1 5000");
    rig.run([&] {
        rig.manager->unadvertiseGroup("g1");
        // Unadvertising an id never advertised must not disturb the sequence.
        rig.manager->unadvertiseGroup("never-there");
        rig.manager->advertiseGroup("g1", 1, "239.9.9.9", 9000, "239.9.9.8", 9002);
    });
    EXPECT_EQ(rig.manager->getAdvertisedLine("g1"), "a=tessalgroup:g1 1 239.9.9.9 9000 239.9.9.8 9002");

    // Advertising off, or an interval of 0: kept in the table, never scheduled.
    config.sap.advertising.intervalMs = 0;
    rig.run([&] {
        // Reconfiguring with interval 0 keeps g1 in the table, so the count below includes it.
        rig.manager->configure(&config);
        rig.manager->advertiseGroup("g2", 1, "239.1.1.2", 5000, "239.1.1.2", 5000);
    });
    EXPECT_EQ(rig.manager->countAdvertisedGroups(), 2u);
    // 0 is the value read back for a group with no schedule.
    EXPECT_EQ(rig.manager->getSapNextDueMs("g2"), 0u);

    // Housekeeping without a started manager advances the schedule and sends
    // nothing.
    TestSupport::LogCapture log;
    rig.run([&] { rig.manager->performHousekeeping(); });
    // The capture must hold no debug send line from this pass.
    EXPECT_EQ(log.countContaining(ILogger::Debug, "sending sap/sdp advert"), 0u);

    // Stop forgets the advertised groups without events.
    rig.run([&] { rig.manager->stop(); });
    EXPECT_EQ(rig.manager->countAdvertisedGroups(), 0u);
    // Nothing was ever discovered, so stop has nothing to report.
    EXPECT_TRUE(rig.listener.events().empty());
}

// The groups of one pass whose id or an address cannot be written as one
// SAP token: each is left out with a warning of its own in every pass in
// which it is due, and the plain group beside them still gets its line.
struct UnwritableGroup {
    // Label printed with a failing check.
    const char* name;
    // id and both addresses go to advertiseGroup as they stand, each with port 5000.
    std::string id;
    std::string first;
    std::string second;
};

std::vector<UnwritableGroup> unwritableGroups() {
    // Each entry breaks one rule: a blank, a CR LF that would start a forged line, a control byte,
    // a byte above ASCII, a blank inside the first address, or a CR LF inside the second.
    return {
        {"id with a blank", "bad 1", "239.1.1.1", "239.1.1.1"},
        {"id with CR LF", "bad2\r\na=tessalgroup:forged 1 239.6.6.6 6666", "239.1.1.1", "239.1.1.1"},
        {"id with 0x01", "bad3\x01", "239.1.1.1", "239.1.1.1"},
        {"id with 0xFF", "bad4\xff", "239.1.1.1", "239.1.1.1"},
        {"address with a blank", "bad5", "239.1.1.1 6666", "239.1.1.1"},
        {"address with CR LF", "bad6", "239.1.1.1", "239.1.1.2\r\na=tessalgroup:forged 1 239.6.6.6 6666"},
    };
}

void advertiseUnwritableGroups(DiscoveryManager& manager) {
    for (const UnwritableGroup& g : unwritableGroups()) {
        manager.advertiseGroup(g.id.c_str(), 1, g.first.c_str(), 5000, g.second.c_str(), 5000);
    }
}

// Checks the warnings of one pass: exactly one for each unwritable group,
// naming it quoted, and nothing else about the announcement.
void expectOneWarningPerUnwritableGroup(TestSupport::LogCapture& log) {
    // The expected text is built from the quoted id and addresses, so it matches the quoting the
    // manager applies in its warning.
    const std::string tail = " is not announced on sap: its id or an address ('";
    for (const UnwritableGroup& g : unwritableGroups()) {
        EXPECT_EQ(log.countContaining(ILogger::Warning,
                                      "group '" + std::string(LimitedLog::Quoted(g.id).c_str()) + "'" + tail + 
                                          LimitedLog::Quoted(g.first).c_str() + "', '" +
                                          LimitedLog::Quoted(g.second).c_str() + "') holds a blank or a byte "
                                          "outside printable ascii"),
                  1u)
            << g.name;
    }
    // The capture must report no unprintable line, so the raw bytes of these ids never reached the
    // log.
    EXPECT_EQ(log.unprintable(), std::vector<std::string>{});
}

TEST(DiscoveryManagerTest, GroupsThatAreNotOneTokenAreLeftOutOfEveryPass) {
    DiscoveryRig rig;
    ConfigurationObjects::DiscoveryConfiguration config;
    config.sap.enabled = true;
    config.sap.interfaceName = "lo";
    config.sap.advertising.enabled = true;
    config.sap.advertising.intervalMs = 2;  // due again a millisecond after each pass
    rig.run([&] {
        EXPECT_TRUE(rig.manager->configure(&config));  // never started: the passes send nothing
        rig.manager->advertiseGroup("plain", 1, "239.1.1.9", 5000, "239.1.1.9", 5000);
        advertiseUnwritableGroups(*rig.manager);
        // The 120-character id is printable, but its line cannot fit: "a=tessalgroup:" alone is 14
        // characters, and 14 + 120 is already 134, over 127.
        rig.manager->advertiseGroup(std::string(120, 'x').c_str(), 1, "239.1.1.9", 5000, "239.1.1.9", 5000);
    });
    EXPECT_EQ(rig.manager->getAdvertisedLine("plain"), "a=tessalgroup:plain 1 239.1.1.9 5000");
    // Groups that cannot be written have no advertised line.
    EXPECT_EQ(rig.manager->getAdvertisedLine(std::string(120, 'x')), "");
    for (const UnwritableGroup& g : unwritableGroups()) {
        EXPECT_EQ(rig.manager->getAdvertisedLine(g.id), "") << g.name;
    }

    // Two passes show that the warnings repeat in every pass, not only in the first.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        // Every group due: its next time has passed.
        uint64_t due = std::max(rig.manager->getSapNextDueMs("plain"), rig.manager->getSapNextDueMs(std::string(120, 'x')));
        for (const UnwritableGroup& g : unwritableGroups()) {
            due = std::max(due, rig.manager->getSapNextDueMs(g.id));
        }
        // Waits up to 30000 ms for the clock to pass the latest next-due time of all groups.
        ASSERT_TRUE(TimingForTests::waitUntil([&] { return managerTestNowMs() > due; }, 30000));
        TestSupport::LogCapture log;
        rig.run([&] { rig.manager->performHousekeeping(); });
        expectOneWarningPerUnwritableGroup(log);
        // The over-length group has its own line, once a pass as well.
        EXPECT_EQ(log.count(ILogger::Warning, "DiscoveryManager",
                            "group '" + std::string(120, 'x') +
                                "' is not announced on sap: its line would exceed 127 characters"),
                  1u);
        // Seven warnings in all: one for each of the six unwritable groups and one for the long
        // id.
        EXPECT_EQ(log.countContaining(ILogger::Warning, "is not announced on sap"), unwritableGroups().size() + 1);
    }
}

TEST(DiscoveryManagerTest, StartTwiceAndEmptyDatagrams) {
    DiscoveryRig rig;
    TestSupport::LogCapture log;
    ASSERT_TRUE(rig.configureAndStart(TestSupport::socketlessDiscovery()));
    bool again = false;
    // A second start succeeds and does not repeat the start-up log line.
    rig.run([&] { again = rig.manager->start(); });
    EXPECT_TRUE(again);
    EXPECT_EQ(log.count(ILogger::Info, "DiscoveryManager", "discovering for trellisware"), 1u);

    // An empty SAP datagram is warned about, and the manager's reference count is back at 1
    // afterwards.
    rig.deliver(DiscoveryManager::kContextSap, "");
    rig.run([] {});
    EXPECT_EQ(log.countContaining(ILogger::Warning, "no data in inbound packet"), 1u);
    EXPECT_EQ(rig.manager->getReferenceCount(), 1);

    // Context 99 is no known receive context, so an error is logged for it.
    rig.deliver(99, "x");
    rig.run([] {});
    EXPECT_EQ(log.countContaining(ILogger::Error, "packet receiver received a packet for an unknown context"), 1u);
}

// A free UDP port of the current network.
int freeUdpPort() {
    // Binding to port 0 lets the kernel pick a free port, which getsockname reads back before the
    // socket is closed.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t n = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool hasEvent(const std::vector<Event>& events, const std::string& kind, const std::string& id) {
    // True when any event has both the given kind and id.
    for (const auto& e : events) {
        if (e.kind == kind && e.id == id) {
            return true;
        }
    }
    return false;
}

TEST(DiscoveryManagerTest, SapBetweenTwoManagers) {
    // Everything runs in a private network. A non-empty failure text means none could be made, and
    // the test is skipped at the end.
    const std::string failure = TestSupport::runInPrivateNetwork([] {
        ConfigurationObjects::DiscoveryConfiguration config;
        config.sap.enabled = true;
        config.sap.interfaceName = "lo";
        config.sap.address.address = "224.2.127.254";
        config.sap.address.port = freeUdpPort();
        // B's age-out of 300 ms, which the end of the test waits past.
        config.sap.ageTimeoutMs = 300;
        config.sap.advertising.enabled = true;
        config.sap.advertising.intervalMs = 2;  // every pass announces

        DiscoveryRig a("sapA");
        DiscoveryRig b("sapB");
        ASSERT_TRUE(a.configureAndStart(config));
        ASSERT_TRUE(b.configureAndStart(config));
        // Everything A logs from its first pass on: the groups are advertised
        // a millisecond or more apart, so the pass that B hears both plain
        // groups from need not be one in which the others are due.
        TestSupport::LogCapture sent;
        a.run([&] {
            a.manager->advertiseGroup("g1", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
            a.manager->advertiseGroup("g2", 3, "239.1.1.2", 6000, "239.1.1.3", 6002);
            // Never announced, nor any line or token of theirs.
            advertiseUnwritableGroups(*a.manager);
        });

        // A announces on every pass until B has heard both (its sockets come
        // up on their own threads) and each other group was left out of a
        // pass with its warning.
        std::atomic<bool> done{false};
        // Drives A's housekeeping every 20 ms from a separate thread, while the main thread waits
        // on B and on the warnings.
        std::thread passes([&] {
            while (!done) {
                a.run([&] { a.manager->performHousekeeping(); });
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        // B reports the groups under the upper-case ids G1 and G2.
        const bool both = b.listener.waitFor([](const std::vector<Event>& e) {
            return hasEvent(e, "groupDiscovered", "G1") && hasEvent(e, "groupDiscovered", "G2");
        });
        const bool warned = TimingForTests::waitUntil(
            [&] {
                return sent.countContaining(ILogger::Warning, "is not announced on sap") >= unwritableGroups().size();
            },
            30000, 5);
        // The thread is stopped and joined before any assertion can return, so it never outlives
        // the rigs.
        done = true;
        passes.join();
        ASSERT_TRUE(both);
        EXPECT_TRUE(warned);
        // What A sent, as its debug line shows it: printable lines, group
        // lines only of the plain groups (those due in that pass), then A's
        // own four.
        size_t announcements = 0;
        // Each send line starts with the fixed head, and the rest is split on newlines. Every line
        // must end in CR and hold only printable ASCII.
        for (const auto& l : sent.lines()) {
            const std::string head = "sending sap/sdp advert \n";
            if (l.text.rfind(head, 0) != 0) {
                continue;
            }
            ++announcements;
            std::vector<std::string> lines;
            std::istringstream text(l.text.substr(head.size()));
            for (std::string line; std::getline(text, line);) {
                ASSERT_FALSE(line.empty());
                ASSERT_EQ(line.back(), '\r');
                line.pop_back();
                for (char c : line) {
                    EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << LimitedLog::Quoted(line).c_str();
                }
                lines.push_back(line);
            }
            // At least five lines means at least one group line ahead of A's four fixed trailing
            // lines.
            ASSERT_GE(lines.size(), 5u);
            const size_t groups = lines.size() - 4;
            for (size_t i = 0; i < groups; ++i) {
                EXPECT_TRUE(lines[i] == "a=tessalgroup:g1 1 239.1.1.1 5000" ||
                            lines[i] == "a=tessalgroup:g2 3 239.1.1.2 6000 239.1.1.3 6002")
                    << lines[i];
            }
            EXPECT_EQ(lines[groups], "t=0 0");
            EXPECT_EQ(lines[groups + 1].rfind("a=tessalnode:", 0), 0u);
            EXPECT_EQ(lines[groups + 2].rfind("a=tool:", 0), 0u);
            EXPECT_EQ(lines[groups + 3].rfind("a=tessaldigest:", 0), 0u);
        }
        EXPECT_GE(announcements, 1u);
        // B's JSON carries the type and both addresses, and G1 has equal rx and tx.
        for (const auto& e : b.listener.eventsOf("groupDiscovered")) {
            if (e.id == "G1") {
                EXPECT_EQ(e.json, R"({"id":"G1","rx":{"address":"239.1.1.1","port":5000},)"
                                  R"("tx":{"address":"239.1.1.1","port":5000},"type":1})");
            } else {
                EXPECT_EQ(e.json, R"({"id":"G2","rx":{"address":"239.1.1.2","port":6000},)"
                                  R"("tx":{"address":"239.1.1.3","port":6002},"type":3})");
            }
        }
        // Exactly two discoveries, and no event for any other id, show that none of the unwritable
        // groups reached B.
        EXPECT_EQ(b.listener.eventsOf("groupDiscovered").size(), 2u);
        for (const auto& e : b.listener.events()) {
            EXPECT_TRUE(e.id == "G1" || e.id == "G2") << e.kind << " " << LimitedLog::Quoted(e.id).c_str();
        }

        // A replay with one byte of a group line changed: refused, nothing
        // reported.
        {
            std::string text;
            std::vector<uint8_t> packet;
            SapAnnouncement::build({"a=tessalgroup:g3 1 239.1.1.4 5000"}, "{A}", "", "224.2.127.254", text, packet);
            // Changes the last address digit of the group line from 4 to 5 after the packet and
            // its digest were built.
            packet[SapAnnouncement::kHeaderBytes + std::string("a=tessalgroup:g3 1 239.1.1.").size()] = '5';
            TestSupport::LogCapture log;
            const size_t eventsBefore = b.listener.events().size();
            b.deliver(DiscoveryManager::kContextSap, std::string(packet.begin(), packet.end()));
            b.run([] {});
            // B must warn once about the digest and add no event.
            EXPECT_EQ(log.countContaining(ILogger::Warning, "} digest does not check out"), 1u);
            EXPECT_EQ(b.listener.events().size(), eventsBefore);
        }

        // A falls silent; B's first pass past the age-out undiscovers both.
        a.run([&] { a.manager->stop(); });
        size_t seen = b.listener.events().size();
        // Waits until 500 ms pass with no new event, so no announcement still in flight can
        // refresh the groups after the quiet point.
        for (;;) {  // until no announcement still in flight arrives for 500 ms
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const size_t now = b.listener.events().size();
            if (now == seen) {
                break;
            }
            seen = now;
        }
        const uint64_t quietSince = managerTestNowMs();
        EXPECT_TRUE(b.listener.eventsOf("groupUndiscovered").empty());
        // Sleeps past the 300 ms age-out, counted from the quiet point, before one housekeeping
        // pass.
        while (managerTestNowMs() <= quietSince + 300) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        b.run([&] { b.manager->performHousekeeping(); });
        const auto gone = b.listener.eventsOf("groupUndiscovered");
        // Both go in that one pass, G1 before G2, and none are left.
        ASSERT_EQ(gone.size(), 2u);
        EXPECT_EQ(gone[0].id, "G1");
        EXPECT_EQ(gone[1].id, "G2");
        EXPECT_EQ(b.manager->countDiscoveredGroups(), 0u);
    });
    if (!failure.empty()) {
        GTEST_SKIP() << "no private network namespace: " << failure;
    }
}

// An Orrelan document with two talk groups yields two assets, and one SAP packet yields one group.
// Two stops in a row must report each of them undiscovered exactly once.
TEST(DiscoveryManagerTest, StopReportsAssetsAndGroupsOnce) {
    DiscoveryRig rig;
    ASSERT_TRUE(rig.configureAndStart(TestSupport::socketlessDiscovery()));
    rig.run([&] {
        rig.manager->onOrrelanQueryResult(
            R"({"thingInfo":{"id":"gw"},"talkGroups":[{"id":"a1","type":1},{"id":"a2","type":1}]})");
    });
    std::string text;
    std::vector<uint8_t> packet;
    SapAnnouncement::build({"a=tessalgroup:x1 1 239.1.1.4 5000"}, "{B}", "", "", text, packet);
    rig.deliver(DiscoveryManager::kContextSap, std::string(packet.begin(), packet.end()));
    rig.run([] {});
    ASSERT_EQ(rig.manager->countAssets(), 2u);
    ASSERT_EQ(rig.manager->countDiscoveredGroups(), 1u);
    rig.run([&] {
        rig.manager->stop();
        rig.manager->stop();
    });
    EXPECT_EQ(rig.listener.eventsOf("assetUndiscovered").size(), 2u);
    EXPECT_EQ(rig.listener.eventsOf("groupUndiscovered").size(), 1u);
}

}  // namespace
