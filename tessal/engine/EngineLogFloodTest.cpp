// The log under a flood of outside input: whatever a sender puts in 10,000
// datagrams or messages in a burst, each line they cause comes at most once a
// second per line and source, says how many occurrences it stands for, and
// holds no byte outside printable ASCII. One case per reader the network
// feeds: SAP announcements, SSDP notices, the router link's UDP path and an
// audio group's receive path, each handed its burst as its socket reader would
// hand it over.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/base/LimitedLog.h"
#include "common/pools/ReferencedBuffer.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/TimingForTests.h"
#include "tessal/discovery/DiscoveryManager.h"
#include "tessal/discovery/SapAnnouncement.h"
#include "tessal/discovery/testing/DiscoveryRigForTests.h"
#include "tessal/group/Group.h"
#include "tessal/group/ReceiveBatch.h"
#include "tessal/group/testing/AudioGroupForTests.h"
#include "tessal/media/codecs/G711.h"
#include "tessal/transport/link/ProtocolUtils.h"
#include "tessal/transport/testing/LeafForTests.h"

namespace {

using Clock = std::chrono::steady_clock;
using TestSupport::freePort;
using TestSupport::RtpSpec;

constexpr int kBurst = 10000;
constexpr const char* kCountSuffix = " since the last report)";

// A SAP datagram: header with these flags, the payload type, the text.
std::string sapDatagram(uint8_t flags, const std::string& text) {
    std::string d(8, '\0');
    d[0] = static_cast<char>(flags);
    d[2] = 0x12;
    d[3] = 0x34;
    d.append(SapAnnouncement::kPayloadType, SapAnnouncement::kPayloadTypeBytes);
    return d + text;
}

// Bytes a log must never carry as they came: a terminal escape, a bell, a
// tab, a backslash, Latin-1 and broken UTF-8 (the texts' own separators, a
// blank, a line end or a zero byte, are left out so that a datagram holds many
// lines and tokens).
std::string junk(int i) {
    return "\x1b[2J\x07\t\\\xff\xc3(" + std::to_string(i);
}

// What one burst left in the log: every line at info level or above.
struct BurstLines {
    std::vector<TestSupport::LogCapture::Line> lines;
    double seconds = 0;  // from the first datagram until the last was handled
};

// The count a limited line ends with, or 0 when it has none.
unsigned long reportedCount(const std::string& text) {
    const size_t suffix = text.rfind(kCountSuffix);
    const size_t open = text.rfind(" (", suffix);
    if (suffix == std::string::npos || open == std::string::npos || suffix + std::strlen(kCountSuffix) != text.size()) {
        return 0;
    }
    return std::strtoul(text.c_str() + open + 2, nullptr, 10);
}

class EngineLogFloodTest : public TestSupport::AudioGroupFixture {
protected:
    void SetUp() override {
        AudioGroupFixture::SetUp();
        // G.711's own rate: a decoder made anew costs no resampler.
        host.setEngineFormat(8000, 1);
        G711::initializeTables();
    }

    struct Case {
        const char* what;
        // Hands over datagram i of the burst; returns once it was handled,
        // or leaves that to settle.
        std::function<void(int)> send;
        // Returns once everything sent so far has been handled.
        std::function<void()> settle;
        // A text every line of the flood holds.
        const char* line;
    };

    // The burst, then one more of the same after the second is over: the
    // lines of both.
    void run(const Case& c, BurstLines& burst, std::vector<TestSupport::LogCapture::Line>& after) {
        LimitedLog::forgetAll();
        TestSupport::LogCapture capture;
        capture.setMaxLevel(ILogger::Info);
        const auto start = Clock::now();
        for (int i = 0; i < kBurst; ++i) {
            c.send(i);
        }
        c.settle();
        const auto end = Clock::now();
        burst.seconds = std::chrono::duration<double>(end - start).count();
        burst.lines = capture.lines();

        // Once the interval is over, the next occurrence reports the held
        // back ones.
        ASSERT_TRUE(TimingForTests::waitUntil([&] { return Clock::now() - end > std::chrono::milliseconds(1100); }));
        capture.clear();
        c.send(kBurst);
        c.settle();
        after = capture.lines();
    }
};

TEST_F(EngineLogFloodTest, EveryLineOfABurstComesAtMostOnceASecondWithItsCountAndEscaped) {
    // Discovery, as the engine runs it, fed as its sockets' readers would.
    TestSupport::DiscoveryRig rig;
    ASSERT_TRUE(rig.configureAndStart(TestSupport::socketlessDiscovery()));
    auto deliver = [&rig](uint64_t context, const std::string& bytes) {
        // A datagram the manager's pool has no room for is dropped, as the
        // socket would drop it.
        ReferencedBuffer* buffer = rig.manager->onPacketReceiverAllocateReferencedBuffer(
            context, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        if (buffer == nullptr) {
            rig.run([] {});
            return;
        }
        struct sockaddr_storage from {};
        auto* a = reinterpret_cast<sockaddr_in*>(&from);
        a->sin_family = AF_INET;
        a->sin_port = htons(1900);
        inet_pton(AF_INET, "127.0.0.1", &a->sin_addr);
        buffer->sideData().assign(reinterpret_cast<const uint8_t*>(&from), sizeof(from));
        rig.manager->onPacketReceived(context, buffer);
    };
    auto settleDiscovery = [&rig] { rig.run([] {}); };

    std::string unknownLines;
    for (int i = 0; i < 300; ++i) {
        unknownLines += "x=" + junk(i) + "\r\n";
    }
    std::string extraTokens = "a=tessalgroup:G1 1 239.1.1.1 5000 239.1.1.2 5002";
    for (int i = 0; i < 200; ++i) {
        extraTokens += " " + junk(i);
    }
    extraTokens += "\r\n";

    // The router link: what its shared-key streamer hands over, a message
    // header of another protocol version.
    TestSupport::LeafEventRecorder leafEvents;
    TestSupport::RecordingLeaf leaf(&leafEvents);
    std::string badHeader(ProtocolUtils::kHeaderSize + 2, '\0');
    badHeader[0] = 2;  // version
    badHeader[9] = 2;  // payload length, big-endian

    // An audio group that decodes (it has a bridge target), hearing one
    // talker whose payload type flips between mu-law and A-law every packet.
    TestSupport::LoopbackSocket atTarget;
    Group* g = makeConnected(audioConfig("flood", freePort()));
    GroupConfig raw = audioConfig("flood-target", freePort());
    raw.type = GroupConfig::gtRaw;
    raw.tx.port = atTarget.port();
    Group* target = makeConnected(raw);
    onMain([&] { g->addBridgeTarget(target); });
    std::vector<ReferencedBuffer*> batch;
    auto flush = [&] {
        if (!batch.empty()) {
            g->onPacketsReceived(Group::kPrimaryConnectionId, batch.data(), batch.size());
            batch.clear();
        }
    };
    auto alternating = [&](int i) {
        RtpSpec s;
        s.ssrc = 0xF100D;
        s.payloadType = (i % 2 == 0) ? 0 : 8;
        s.sequence = static_cast<uint16_t>(i + 1);
        s.timestamp = 160u * static_cast<uint32_t>(i + 1);
        s.payload = TestSupport::ulawSquare(160, 1000);
        const auto bytes = s.build();
        if (ReferencedBuffer* b = host.allocateInboundPacketBuffer(bytes.data(), bytes.size())) {
            batch.push_back(b);
        }
        if (batch.size() == ReceiveBatch::kCapacity) {
            flush();
            drain();  // the reader hands its batches over one after the other
        }
    };

    const std::vector<Case> cases = {
        {"a bad SAP version", [&](int) { deliver(DiscoveryManager::kContextSap, sapDatagram(0x40, "t=0 0\r\n")); },
         settleDiscovery, "inbound sap packet has an invalid or unsupported version"},
        {"a SAP text of many unknown lines",
         [&](int) { deliver(DiscoveryManager::kContextSap, sapDatagram(0x20, unknownLines)); }, settleDiscovery,
         "cannot understand sap/sdp ["},
        {"a group line with many extra tokens",
         [&](int) { deliver(DiscoveryManager::kContextSap, sapDatagram(0x20, extraTokens)); }, settleDiscovery,
         "sap group advert extended beyond understood tokens ["},
        {"a foreign-location SSDP notice",
         [&](int i) {
             deliver(DiscoveryManager::kContextSsdp, "NOTIFY * HTTP/1.1\r\nX-ORRELAN-ID: dev-\xff\xfe" +
                                                         std::to_string(i) +
                                                         "\r\nX-ORRELAN-CV: 1\r\nLOCATION: http://127.0.0.2:1/"
                                                         "\x80\xc3\x28\t\\cfg\r\n\r\n");
         },
         settleDiscovery, "ignored: its location '"},
        {"a bad router-link UDP header",
         [&](int) {
             ReferencedBuffer* b = leaf.onPacketReceiverAllocateReferencedBuffer(
                 0, reinterpret_cast<const uint8_t*>(badHeader.data()), badHeader.size());
             ASSERT_NE(b, nullptr);
             leaf.onPacketReceived(0, b);
         },
         [] {}, "invalid protocol version via UDP - discarding"},
        {"alternating payload types into an audio group", alternating,
         [&] {
             flush();
             drain();
         },
         "transmitter has switched codecs"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BurstLines burst;
        std::vector<TestSupport::LogCapture::Line> after;
        run(c, burst, after);

        // Per distinct line: the first at once, then at most one a second,
        // each ending with its count; a loaded machine may take longer than
        // a second over the burst, which allows one more line per second.
        const size_t allowed = static_cast<size_t>(burst.seconds) + 2;
        std::map<std::string, size_t> perLine;  // by the text before its count
        size_t floodLines = 0;
        for (const auto& l : burst.lines) {
            for (char ch : l.text) {
                ASSERT_TRUE(ch >= 0x20 && ch <= 0x7e) << l.joined();
            }
            const size_t cut = l.text.rfind(" (");
            ASSERT_NE(reportedCount(l.text), 0u) << "no count: " << l.joined();
            EXPECT_LE(++perLine[l.tag + l.text.substr(0, std::min(cut, l.text.find(" [")))], allowed) << l.joined();
            floodLines += l.text.find(c.line) != std::string::npos ? 1 : 0;
        }
        EXPECT_GE(floodLines, 1u) << "the flood was not seen at all";
        EXPECT_LE(burst.lines.size(), 4 * allowed) << "a burst of " << burst.seconds << " s";

        // A second later: the next one carries what was held back.
        unsigned long held = 0;
        for (const auto& l : after) {
            for (char ch : l.text) {
                ASSERT_TRUE(ch >= 0x20 && ch <= 0x7e) << l.joined();
            }
            if (l.text.find(c.line) != std::string::npos) {
                held = std::max(held, reportedCount(l.text));
            }
        }
        EXPECT_GT(held, 1u) << "the line after the burst reports what the burst held back";
    }
}

}  // namespace
