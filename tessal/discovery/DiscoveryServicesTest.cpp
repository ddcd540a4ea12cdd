// SSDP notices, platform services, fetched configurations and Cistech
// announcements, against an HTTP responder on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/LogCaptureForTests.h"
#include "common/testing/TimingForTests.h"
#include "tessal/discovery/CistechAnnouncement.h"
#include "tessal/discovery/DiscoveryManager.h"
#include "tessal/discovery/testing/DiscoveryRigForTests.h"
#include "tessal/transport/testing/TestHttpResponder.h"

namespace {

using TestSupport::DiscoveryRig;
using Event = TestSupport::RecordingDiscoveryListener::Event;

// Device document served by the responder: tg1 is a typed talk group with a receive address, tg2
// has no type and yields no asset, and tg3 asks for packet capture, which the manager must strip
// before forwarding.
const char* const kDeviceDocument =
    R"({"thingInfo":{"id":"dev-1"},"talkGroups":[)"
    R"({"id":"tg1","type":1,"name":"One","rx":{"address":"239.0.0.1","port":5000}},)"
    R"({"id":"tg2","name":"No type"},)"
    R"({"id":"tg3","type":3,"rxCapture":{"enabled":true}}]})";

// Builds an SSDP NOTIFY datagram carrying the id, configuration version and location headers;
// lowerCase turns every header name to lower case so the manager's header matching can be checked
// as case-blind.
std::string notify(const std::string& id, int version, const std::string& location, bool lowerCase = false,
                   const std::string& cacheControl = "max-age=1800") {
    // Takes the name by value so the literal arguments can be changed in place.
    auto name = [lowerCase](std::string n) {
        if (lowerCase) {
            for (char& c : n) {
                // The cast through unsigned char keeps std::tolower defined for bytes above 0x7F.
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        }
        return n;
    };
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n" + name("CACHE-CONTROL") + ": " + cacheControl +
           "\r\n" + name("LOCATION") + ": " + location + "\r\n" + name("X-ORRELAN-ID") + ": " + id + "\r\n" +
           name("X-ORRELAN-CV") + ": " + std::to_string(version) + "\r\n\r\n";
}

// Counts recorded listener events of one kind, used as the wait predicate for asynchronous
// deliveries.
size_t countKind(const std::vector<Event>& events, const std::string& kind) {
    size_t n = 0;
    for (const auto& e : events) {
        n += e.kind == kind ? 1 : 0;
    }
    return n;
}

// The location names the loopback responder, so the fetched configuration is the device document
// above.
TEST(DiscoveryServicesTest, SsdpDeviceConfigurationsBecomeAssets) {
    TestSupport::TestHttpResponder server;
    TestSupport::TestHttpResponder::Response document;
    document.body = kDeviceDocument;
    server.setResponse(document);
    ASSERT_TRUE(server.start());
    const std::string location = "http://127.0.0.1:" + std::to_string(server.port()) + "/config";

    DiscoveryRig rig;
    ASSERT_TRUE(rig.configureAndStart(TestSupport::socketlessDiscovery()));
    TestSupport::LogCapture log;

    // Version 1: one fetch, two assets in document order (the second talk
    // group has no type); packet captures switched off.
    rig.deliver(DiscoveryManager::kContextSsdp, notify("dev-1", 1, location));
    // Assets arrive only after the HTTP fetch completes, so the test waits for both rather than
    // checking right after delivery.
    ASSERT_TRUE(rig.listener.waitFor([](const std::vector<Event>& e) { return countKind(e, "assetDiscovered") == 2; }));
    auto found = rig.listener.eventsOf("assetDiscovered");
    EXPECT_EQ(found[0].id, "tg1");
    EXPECT_EQ(found[1].id, "tg3");
    // npos means the enabled capture setting is absent from the forwarded JSON.
    EXPECT_EQ(found[1].json.find(R"("rxCapture":{"enabled":true)"), std::string::npos);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].target, "/config");
    EXPECT_EQ(rig.manager->countServices(), 1u);

    // The same version only keeps the service alive.
    rig.deliver(DiscoveryManager::kContextSsdp, notify("dev-1", 1, location));
    // The empty task is used only so work queued by the delivery is processed before counting.
    rig.run([] {});
    EXPECT_EQ(rig.manager->countInterrogations(), 0u);
    // Still three events: the repeat of version 1 adds none.
    EXPECT_EQ(rig.listener.events().size(), 3u);  // two assets and the forwarded document

    // Version 2, header names in lower case: the assets go, the document is
    // fetched again and they come back.
    rig.listener.clear();
    // The version number is what triggers the refetch; the same location and id are kept.
    rig.deliver(DiscoveryManager::kContextSsdp, notify("dev-1", 2, location, true));
    ASSERT_TRUE(rig.listener.waitFor([](const std::vector<Event>& e) { return countKind(e, "assetDiscovered") == 2; }));
    EXPECT_EQ(rig.listener.eventsOf("assetUndiscovered").size(), 2u);
    // One line a second: the second asset's is held back for the next.
    EXPECT_EQ(log.count(ILogger::Warning, "DiscoveryManager",
                        "asset 'tg1' has removed due to it's hosting service being removed (1 since the last report)"),
              1u);
    // Counting every matching line, not just tg1's, proves tg3's warning was not printed in the
    // same second.
    EXPECT_EQ(log.countContaining(ILogger::Warning, "has removed due to"), 1u);
    EXPECT_EQ(server.requests().size(), 2u);
    const auto events = rig.listener.events();
    // Removal of the old assets is reported before their return.
    EXPECT_EQ(events.front().kind, "assetUndiscovered");

    // A location on another host than the sender: ignored, nothing fetched.
    rig.deliver(DiscoveryManager::kContextSsdp,
                notify("dev-2", 1, "http://127.0.0.2:" + std::to_string(server.port()) + "/config"));
    rig.deliver(DiscoveryManager::kContextSsdp, notify("dev-3", 1, "http://localhost:1/config"));
    rig.run([] {});
    EXPECT_EQ(rig.manager->countServices(), 1u);
    EXPECT_EQ(rig.manager->countInterrogations(), 0u);
    // Two notices were refused but only one warning is expected, as the rest fall in the same
    // second.
    EXPECT_EQ(log.countContaining(ILogger::Warning, "is not an address of its sender"), 1u);  // one a second
    EXPECT_EQ(server.requests().size(), 2u);

    // The platform's report of the device's disappearance, in other letter
    // case, removes its assets.
    rig.listener.clear();
    // "DEV-1" against the stored "dev-1" checks that the platform's id is matched without regard
    // to case.
    rig.run([&] { rig.manager->platformServiceUndiscovered("DEV-1"); });
    EXPECT_EQ(rig.listener.eventsOf("assetUndiscovered").size(), 2u);
    EXPECT_EQ(rig.manager->countAssets(), 0u);
}

// A notice's id and location come from the datagram: every line they reach,
// the fetch's included, shows them quoted. The first row's bytes are no
// UTF-8, so its service cannot be written as JSON and is not fetched; the
// second row's are, and its location is fetched.
TEST(DiscoveryServicesTest, NoticeTextReachesTheLogQuoted) {
    TestSupport::TestHttpResponder server;
    TestSupport::TestHttpResponder::Response document;
    document.body = kDeviceDocument;
    server.setResponse(document);
    ASSERT_TRUE(server.start());
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

    DiscoveryRig rig;
    ASSERT_TRUE(rig.configureAndStart(TestSupport::socketlessDiscovery()));
    TestSupport::LogCapture log;

    struct Case {
        std::string id;
        std::string path;
        // Each entry must appear in at least one captured line, not all in one.
        std::vector<std::string> shown;  // texts some line must hold
    };
    for (const Case& c : std::vector<Case>{
             {"dev\t\x80\xff",
              "/con\tfig\x80\xff",
              {"ssdp orrelan device dev\\x09\\x80\\xff, cv=1, location=" + origin + "/con\\x09fig\\x80\\xff,",
               "platformServiceDiscovered dev\\x09\\x80\\xff, {}"}},
             {"dev\t\xc3\xa9",
              "/con\tfig\xc3\xa9",
              {"ssdp orrelan device dev\\x09\\xc3\\xa9, cv=1, location=" + origin + "/con\\x09fig\\xc3\\xa9,",
               "\"id\":\"dev\\x5ct\\xc3\\xa9\"", "connected to '127.0.0.1' for '/con\\x09fig\\xc3\\xa9'"}},
         }) {
        log.clear();
        rig.deliver(DiscoveryManager::kContextSsdp, notify(c.id, 1, origin + c.path), "127.0.0.1");
        // Polls until no interrogation is outstanding, which covers both the fetched row and the
        // row that never starts one.
        const bool fetched = TimingForTests::waitUntil(
            [&] {
                size_t fetching = 0;
                // The count is read inside rig.run, as every other manager call in this file is.
                rig.run([&] { fetching = rig.manager->countInterrogations(); });
                return fetching == 0;
            },
            60000, 5);
        ASSERT_TRUE(fetched) << c.path;
        rig.run([] {});  // the forwarded document's task, if any
        for (const std::string& text : c.shown) {
            EXPECT_FALSE(log.matching(text).empty()) << text;
        }
        // No captured line may keep raw control or non-UTF-8 bytes.
        EXPECT_EQ(log.unprintable(), std::vector<std::string>()) << c.path;
    }
}

TEST(DiscoveryServicesTest, NoticesWithoutTheirHeadersAreIgnored) {
    DiscoveryRig rig;
    ASSERT_TRUE(rig.configureAndStart(TestSupport::socketlessDiscovery()));
    const std::string location = "http://127.0.0.1:1/c";
    std::string noVersion = notify("d", 1, location);
    // Replaces the 15-character "X-ORRELAN-CV: 1" with a non-numeric version; the other notices
    // lack a NOTIFY line, have an empty id, version 0, or no CRLF ending.
    noVersion.replace(noVersion.find("X-ORRELAN-CV: 1"), 15, "X-ORRELAN-CV: v1");
    for (const std::string& text : {noVersion, std::string("M-SEARCH * HTTP/1.1\r\n\r\n"),
                                    notify("", 1, location), notify("d", 0, location),
                                    std::string("NOTIFY * HTTP/1.1 no line end")}) {
        rig.deliver(DiscoveryManager::kContextSsdp, text);
    }
    rig.run([] {});
    // None of the five malformed notices may leave a stored service.
    EXPECT_EQ(rig.manager->countServices(), 0u);
}

TEST(DiscoveryServicesTest, ServicesAndFetchesAreBounded) {
    TestSupport::TestHttpResponder server;
    TestSupport::TestHttpResponder::Response missing;
    missing.status = 404;
    missing.reason = "Not Found";
    // Every plain HTTP fetch gets a 404, so those interrogations end without assets.
    server.setResponse(missing);
    ASSERT_TRUE(server.start());
    const std::string location = "http://127.0.0.1:" + std::to_string(server.port()) + "/config";
    // Fetches of this one fail at their set-up (the client certificate does
    // not load), so they never wait on the network: the devices past the
    // first 24 fill the table quickly.
    const std::string failingAtOnce = "https://127.0.0.1:" + std::to_string(server.port()) + "/config";

    DiscoveryRig rig;
    ConfigurationObjects::DiscoveryConfiguration config = TestSupport::socketlessDiscovery();
    // The bad certificate and key make every https fetch fail as it is set up.
    config.orrelan.security.certificate = "not a certificate";
    config.orrelan.security.key = "not a key";
    ASSERT_TRUE(rig.configureAndStart(config));
    TestSupport::LogCapture log;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    // 2000 devices are expected to be more than the service table can hold, so the loop must end
    // with the table full.
    for (int i = 0; i < 2000; ++i) {
        const size_t before = rig.manager->countServices();
        // A notice refused while the fetches are full is not stored: the
        // device's next notice tries again.
        for (;;) {
            rig.deliver(DiscoveryManager::kContextSsdp,
                        notify("dev-" + std::to_string(i), 1, i < 24 ? location : failingAtOnce));
            rig.run([] {});
            const size_t now = rig.manager->countServices();
            if (now > before || now == DiscoveryManager::kMaxEntries) {
                break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Housekeeping runs at devices 0, 64, 128 and so on, so expiry and cleanup interleave with
        // the flood of notices.
        if (i % 64 == 0) {
            rig.run([&] { rig.manager->performHousekeeping(); });
        }
    }
    EXPECT_EQ(rig.manager->countServices(), DiscoveryManager::kMaxEntries);
    // The peak number of concurrent interrogations must never have passed the limit, even while
    // notices were refused and retried.
    EXPECT_LE(rig.manager->getMaxInterrogations(), DiscoveryManager::kMaxInterrogations);
    EXPECT_GE(log.countContaining(ILogger::Warning, "are at their limit"), 1u);
}

TEST(DiscoveryServicesTest, PlatformServicesAndResults) {
    DiscoveryRig rig;
    TestSupport::LogCapture log;
    // Not started: nothing.
    rig.run([&] { rig.manager->platformServiceDiscovered("k", R"({"type":"_zvkorrelancore._tcp"})"); });
    EXPECT_TRUE(log.matching("platformServiceDiscovered").empty());

    ASSERT_TRUE(rig.configureAndStart(TestSupport::socketlessDiscovery()));
    rig.run([&] {
        // An empty information string is not valid JSON and must give the parse error expected
        // below.
        rig.manager->platformServiceDiscovered("k", "");
        rig.manager->platformServiceRediscovered("k", R"({"type":"_printer._tcp"})");
        // A fetch that cannot start fails its interrogation at once.
        rig.manager->platformServiceDiscovered(
            "k", R"({"type":"_zvkorrelancore._tcp","uri":"http://127.0.0.1:1/a\r\nInjected: yes"})");
    });
    EXPECT_EQ(log.countContaining(ILogger::Error, "platformServiceRediscovered failed to parse notification information"),
              1u);
    EXPECT_EQ(log.countContaining(ILogger::Warning, "platformServiceRediscovered does not support '_printer._tcp'"),
              1u);
    EXPECT_EQ(log.count(ILogger::Error, "DiscoveryManager", "orrelan interrogation failed (1 since the last report)"),
              1u);
    EXPECT_EQ(rig.manager->countInterrogations(), 0u);

    // An asset whose group would read local certificate material is refused;
    // a refused document changes nothing.
    rig.run([&] {
        // Of four talk groups only "ok" may become an asset: the others point a certificate, CA
        // list or key at local files or a certificate store through "@" references.
        rig.manager->onOrrelanQueryResult(
            R"({"thingInfo":{"id":"gw"},"talkGroups":[)"
            R"({"id":"ok","type":1},)"
            R"({"id":"file","type":1,"keltohubCluster":{"keltohubs":[{"host":{"address":"h","port":1},"certificate":"@file:///etc/passwd"}]}},)"
            R"({"id":"store","type":1,"keltohubs":[{"host":{"address":"h","port":1},"caCertificates":["@certstore://x"]}]},)"
            R"({"id":"key","type":1,"keltohubs":[{"host":{"address":"h","port":1},"certificateKey":"@/k.pem"}]}]})");
        // Unparseable input must log a failure and leave the existing assets as they are.
        rig.manager->onOrrelanQueryResult("not json");
    });
    EXPECT_EQ(rig.manager->countAssets(), 1u);
    EXPECT_EQ(log.countContaining(ILogger::Error,
                                  "asset 'file' refused: its group refers to local certificate material "
                                  "(1 since the last report)"),
              1u);
    // Three groups were refused yet only one line is expected, since the other two fall in the
    // same second.
    EXPECT_EQ(log.countContaining(ILogger::Error, "refers to local certificate material"), 1u);  // one a second
    EXPECT_EQ(log.count(ILogger::Error, "DiscoveryManager",
                        "failed to parse orrelan configuration (1 since the last report)"),
              1u);

    // A result seen again is rediscovered; Trellisware assets are kept under
    // their host id.
    rig.run([&] {
        // Resending the gateway's result with "ok" alone yields one rediscovery of "ok".
        rig.manager->onOrrelanQueryResult(R"({"thingInfo":{"id":"gw"},"talkGroups":[{"id":"ok","type":1}]})");
        rig.manager->onTrelliswareQueryResult(
            R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"A","comsec_key":"k"}]})",
            R"([{"ingress":{"enable":true,"address":"239.3.0.1","port":7000},)"
            R"("egress":{"enable":true,"address":"239.3.0.1","port":7000}}])");
        // "{}" and "[]" lack the codec and channel data, giving the Trellisware parse failure; the
        // count of 2 is "ok" plus the asset from the previous call.
        rig.manager->onTrelliswareQueryResult("{}", "[]");
    });
    EXPECT_EQ(rig.listener.eventsOf("assetRediscovered").size(), 1u);
    EXPECT_EQ(rig.manager->countAssets(), 2u);
    EXPECT_EQ(log.count(ILogger::Error, "DiscoveryManager",
                        "failed to parse trellisware configuration (1 since the last report)"),
              1u);
}

// Builds an announcement with a fixed 46-byte prefix (12 zero bytes, one byte 3, 20 text bytes, 13
// bytes of 0x01) followed by the free-text fields.
std::string cistechPacket(const std::string& fields) {
    std::string p(12, '\0');
    p.push_back(3);
    // The explicit length 20 takes the whole literal, which is exactly 20 bytes.
    p += std::string("gv1\x05_roip\x04_tcp\x05local", 20);
    p += std::string(13, '\x01');
    p += fields;
    return p;
}

TEST(DiscoveryServicesTest, CistechAnnouncements) {
    DiscoveryRig rig;
    ConfigurationObjects::DiscoveryConfiguration config = TestSupport::socketlessDiscovery();
    config.cistech.ageTimeoutMs = 60000;
    ASSERT_TRUE(rig.configureAndStart(config));

    struct Case {
        std::string fields;
        std::string name;
        std::string address;
        int32_t port;
        int32_t rtcpPort;
    };
    // Fields split on '"' or '-'. Expected results: port 5000 gives RTCP 5001 and port 1 gives 2;
    // 65535 gives RTCP 0; "abc" or 65536 give port 0; a 70-character name is cut to 63.
    for (const Case& c : std::vector<Case>{
             {"Radio 1\"239.5.5.5\"5000\"", "Radio 1", "239.5.5.5", 5000, 5001},
             {"R2-239.5.5.6-65535", "R2", "239.5.5.6", 65535, 0},
             {"R3\"239.5.5.7\"abc\"", "R3", "239.5.5.7", 0, 0},
             {"R4\"239.5.5.8\"65536", "R4", "239.5.5.8", 0, 0},
             {std::string(70, 'n') + "\"239.5.5.9\"1", std::string(63, 'n'), "239.5.5.9", 1, 2},
         }) {
        rig.listener.clear();
        rig.deliver(DiscoveryManager::kContextCistech, cistechPacket(c.fields));
        rig.run([] {});
        const auto found = rig.listener.eventsOf("assetDiscovered");
        ASSERT_EQ(found.size(), 1u) << c.fields;
        ConfigurationObjects::Group g;
        // The asset JSON must parse back as a Group for the field checks.
        ASSERT_TRUE(g.deserialize(found[0].json.c_str()));
        EXPECT_EQ(g.name, c.name);
        EXPECT_EQ(g.type, ConfigurationObjects::Group::gtAudio);
        EXPECT_EQ(g.source, "com.keltosys.tessal.orrelan.cistech");
        EXPECT_EQ(g.rx.address, c.address);
        EXPECT_EQ(g.tx.address, c.address);
        EXPECT_EQ(g.rx.port, c.port) << c.fields;
        EXPECT_EQ(g.tx.port, c.port) << c.fields;
        EXPECT_EQ(g.rtcpPresenceRx.address, c.address);
        EXPECT_EQ(g.rtcpPresenceRx.port, c.rtcpPort) << c.fields;
        EXPECT_EQ(g.txAudio.encoder, 1);
        EXPECT_EQ(g.txAudio.framingMs, 20);
    }

    // Differing only in the sender: two assets; a repeat rediscovers.
    rig.listener.clear();
    const std::string p = cistechPacket("Same\"239.6.6.6\"4000\"");
    // The same packet from two senders gives two assets, since the sender is part of the id; the
    // third delivery repeats the second sender.
    rig.deliver(DiscoveryManager::kContextCistech, p, "127.0.0.1");
    rig.deliver(DiscoveryManager::kContextCistech, p, "127.0.0.2");
    rig.deliver(DiscoveryManager::kContextCistech, p, "127.0.0.2");
    rig.run([] {});
    const auto found = rig.listener.eventsOf("assetDiscovered");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_NE(found[0].id, found[1].id);
    // The MD5 of "Same|239.6.6.6|4000@127.0.0.2" in 32 lower-case hex digits.
    EXPECT_EQ(found[1].id, "4db90e6faab45009252fe50a6a5ac0d0");
    EXPECT_EQ(rig.listener.eventsOf("assetRediscovered").size(), 1u);

    // No signature: nothing.
    rig.listener.clear();
    std::string unsigned_ = p;
    // Index 14 falls inside the 20 text bytes of the prefix, which start at index 13.
    unsigned_[14] = 'x';
    rig.deliver(DiscoveryManager::kContextCistech, unsigned_);
    // 33 bytes end before the 46-byte prefix is complete, so there are no fields to read.
    rig.deliver(DiscoveryManager::kContextCistech, p.substr(0, 33));
    rig.run([] {});
    EXPECT_TRUE(rig.listener.events().empty());
}

}  // namespace
