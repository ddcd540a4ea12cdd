#pragma once

// Test helper: audio groups under test and the RTP they hear. The fixture
// (a GroupFixture) sets the host's clock; groups are joined on real loopback
// connections, and datagrams reach them either over a socket or straight
// through onPacketReceived (as a connection's reader would hand them over).
// RtpSpec builds the datagrams: version 2 RTP with CSRCs, a header extension
// (the group's own, or any profile) and a payload.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/exec/TaskExecutor.h"
#include "common/pools/ReferencedBuffer.h"
#include "common/testing/LogCaptureForTests.h"
#include "config/Group.h"
#include "tessal/group/Group.h"
#include "tessal/group/testing/FakeGroupHost.h"
#include "tessal/group/testing/GroupFixtureForTests.h"
#include "tessal/group/testing/LoopbackSocketForTests.h"
#include "tessal/media/codecs/G711.h"
#include "tessal/media/rtp/GroupRtpHeaderExtension.h"

namespace TestSupport {

using RtpBytes = std::vector<uint8_t>;

// One RTP datagram.
struct RtpSpec {
    uint8_t payloadType = 0;
    bool marker = false;
    uint16_t sequence = 1;
    uint32_t timestamp = 160;
    uint32_t ssrc = 0x1000;
    uint8_t csrcs = 0;
    // With extensionData set, the X bit and an extension of that profile.
    uint16_t extensionProfile = GroupRtpHeaderExtension::kProfile;
    RtpBytes extensionData;  // padded with zeros to a multiple of 4
    RtpBytes payload;

    RtpBytes build() const {
        RtpBytes b;
        const bool x = !extensionData.empty();
        b.push_back(static_cast<uint8_t>(0x80 | (x ? 0x10 : 0) | (csrcs & 0x0F)));
        b.push_back(static_cast<uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7F)));
        push16(b, sequence);
        push32(b, timestamp);
        push32(b, ssrc);
        for (uint8_t i = 0; i < csrcs; ++i) {
            push32(b, 0xC5C5C500u + i);
        }
        if (x) {
            RtpBytes data = extensionData;
            data.resize((data.size() + 3) / 4 * 4, 0);
            push16(b, extensionProfile);
            push16(b, static_cast<uint16_t>(data.size() / 4));
            b.insert(b.end(), data.begin(), data.end());
        }
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    }

    static void push16(RtpBytes& b, uint16_t v) {
        b.push_back(static_cast<uint8_t>(v >> 8));
        b.push_back(static_cast<uint8_t>(v));
    }
    static void push32(RtpBytes& b, uint32_t v) {
        push16(b, static_cast<uint16_t>(v >> 16));
        push16(b, static_cast<uint16_t>(v));
    }
};

// The data of a group header extension: flags, priority and the fields given
// (an empty alias or node id leaves the field out).
inline RtpBytes talkerExtension(uint16_t flags, uint8_t priority, const std::string& alias = "",
                                const uint8_t* nodeId = nullptr, uint32_t txId = 0) {
    uint8_t aliasField[16];
    std::memset(aliasField, ' ', sizeof(aliasField));
    std::memcpy(aliasField, alias.data(), std::min<size_t>(alias.size(), 16));
    uint8_t extensionFlags = 0;
    extensionFlags |= alias.empty() ? 0 : GroupRtpHeaderExtension::kExtAlias;
    extensionFlags |= nodeId == nullptr ? 0 : GroupRtpHeaderExtension::kExtNodeId;
    extensionFlags |= txId == 0 ? 0 : GroupRtpHeaderExtension::kExtTxId;
    uint8_t out[GroupRtpHeaderExtension::kBufferBytes] = {};
    const size_t n =
        GroupRtpHeaderExtension::build(flags, priority, extensionFlags, out, aliasField, nodeId, 0, txId);
    return RtpBytes(out, out + n);
}

// count mu-law bytes of a square wave of +-amplitude (period 8 samples).
inline RtpBytes ulawSquare(size_t count, int16_t amplitude) {
    G711::initializeTables();
    RtpBytes b(count);
    for (size_t i = 0; i < count; ++i) {
        b[i] = G711::linearToUlaw(static_cast<int16_t>((i / 4) % 2 == 0 ? amplitude : -amplitude));
    }
    return b;
}

// A GroupFixture for audio groups: the host's clock stands still until a test
// moves it, the host's drain notices reach the group they name, and the log
// is captured.
class AudioGroupFixture : public GroupFixture {
protected:
    void SetUp() override {
        GroupFixture::SetUp();
        host.setMainExecutor(&main);
        host.setNowMs(1000000);
        host.onDrained = [this](const std::string& id, uint32_t ssrc) {
            for (Group* g : groups) {
                if (g->getId() == id) {
                    g->notifyInboundRtpProcessorDrained(ssrc);
                }
            }
        };
    }

    GroupConfig audioConfig(const std::string& id, int rxPort) {
        GroupConfig c = loopbackConfig(GroupConfig::gtAudio, id, rxPort, freePort());
        c.txAudio.internalEncoder = static_cast<int32_t>(host.payloads().getCodecIdByName("ctG711ulaw"));
        c.audio.outputId = -1;
        return c;
    }

    // Created, configured and joined, and its direct connection connected.
    Group* makeConnected(const GroupConfig& c) {
        Group* g = makeGroup(c);
        EXPECT_TRUE(waitUntil([&] { return g->getDirectState() == 2; })) << c.id << " never connected";
        return g;
    }

    // The datagram as a connection's reader hands it over; returns once the
    // receive task has run.
    void inject(Group* g, const RtpBytes& bytes, uint64_t connectionId = Group::kPrimaryConnectionId) {
        ReferencedBuffer* buffer = host.allocateInboundPacketBuffer(bytes.data(), bytes.size());
        ASSERT_NE(buffer, nullptr);
        g->onPacketReceived(connectionId, buffer);
        drain();
    }

    // The talker's next packet (sequence and timestamp moving on): 20 ms of
    // a mu-law square wave of +-amplitude, with the extension data when given.
    void talk(Group* g, uint32_t ssrc, const RtpBytes& extension = {}, int16_t amplitude = 1000) {
        RtpSpec s;
        s.ssrc = ssrc;
        s.sequence = nextSequence(ssrc);
        s.timestamp = 160u * s.sequence;
        s.payload = ulawSquare(160, amplitude);
        s.extensionData = extension;
        inject(g, s.build());
    }
    uint16_t nextSequence(uint32_t ssrc) { return ++_sequences[ssrc]; }

    // Polls fn on "engineMainQ" until it is true; false after the patience.
    bool waitUntil(const std::function<bool()>& fn) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
        for (;;) {
            bool done = false;
            onMain([&] { done = fn(); });
            if (done) {
                return true;
            }
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::vector<RecordingGroupNotifications::Event> eventsNamed(const std::string& name) {
        std::vector<RecordingGroupNotifications::Event> out;
        for (const auto& e : host.notifications.events()) {
            if (e.name == name) {
                out.push_back(e);
            }
        }
        return out;
    }

    LogCapture log;

private:
    std::map<uint32_t, uint16_t> _sequences;
};

}  // namespace TestSupport
