// A group's receive path from the moment its connection hands over a
// datagram (onPacketReceived) through decryption and the reading for its
// kind, on the fake group host: raw, presence and audio groups, a raw group
// that forwards to a bridge target, each without a key, with a key fed the
// datagram as it arrived, and with a key fed the datagram sealed as a sender
// with the key seals it (so the reading behind the decryption is reached).
// The audio groups take the datagram on their primary connection (the RTP
// check, RFC 4733 events on payload type 101, talker details in blobs, the
// talker's jitter buffer) or on their RTCP-presence connection (RTCP names).
//
// Input: a mode byte (group, key form and connection), then the datagram. No
// event the group reports carries more bytes than the datagram had, but for
// the RFC 4733 list: a JSON array of at most one event per 4 bytes. After
// each run the audio groups forget their talkers and RTCP names again.

#include "common/crypto/Transformer.h"
#include "common/exec/TaskExecutor.h"
#include "common/pools/ReferencedBuffer.h"
#include "fuzz/FuzzTarget.h"
#include "tessal/group/Group.h"
#include "tessal/group/GroupHostSettings.h"
#include "tessal/group/testing/FakeGroupHost.h"
#include "tessal/group/testing/LoopbackSocketForTests.h"

#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

namespace {

constexpr const char* kReceiveKey = "00112233445566778899aabbccddeeff";
constexpr auto kReceiveConnectDeadline = std::chrono::seconds(30);
constexpr int64_t kReceiveClockStartMs = 1000000;
constexpr int32_t kReceiveRfc4733PayloadType = 101;

class ReceivingGroups {
public:
    // Kinds, in mode order; each without and with the key.
    enum Kind_t { kRaw = 0, kPresence, kAudio, kForwardingRaw, kKindCount };

    ReceivingGroups() {
        main.setName("engineMainQ");
        main.start();
        // A clock of our own, and no expiry check of its own accord: a run
        // reads the same way whenever it runs.
        host.setNowMs(kReceiveClockStartMs);
        host.settings.rtpExpirationCheckIntervalMs = 24 * 3600 * 1000;
        for (int kind = 0; kind < kKindCount; ++kind) {
            for (int keyed = 0; keyed < 2; ++keyed) {
                ConfigurationObjects::Group c;
                c.type = kind == kPresence ? ConfigurationObjects::Group::gtPresence
                         : kind == kAudio  ? ConfigurationObjects::Group::gtAudio
                                           : ConfigurationObjects::Group::gtRaw;
                c.id = "fuzz-" + std::to_string(kind) + "-" + std::to_string(keyed);
                c.name = c.id;
                c.interfaceName = "lo";
                c.rx.address = "127.0.0.1";
                c.rx.port = TestSupport::freePort();
                c.blockAdvertising = true;
                c.cryptoPassword = keyed != 0 ? kReceiveKey : "";
                c.timeline.enabled = false;
                if (kind == kAudio) {
                    c.txAudio.internalEncoder = static_cast<int32_t>(host.payloads().getCodecIdByName("ctG711ulaw"));
                    c.audio.outputId = -1;
                    c.rfc4733RtpPayloadId = kReceiveRfc4733PayloadType;
                }
                groups[kind][keyed] = make(c);
            }
        }
        // The bridge target of the forwarding groups: sends to a socket of
        // ours that nobody reads (the system drops what does not fit).
        ConfigurationObjects::Group c;
        c.type = ConfigurationObjects::Group::gtRaw;
        c.id = "fuzz-target";
        c.interfaceName = "lo";
        c.rx.address = "127.0.0.1";
        c.rx.port = TestSupport::freePort();
        c.tx.address = "127.0.0.1";
        c.tx.port = sink.port();
        c.blockAdvertising = true;
        target = make(c);
        main.submitAndWait("fuzz", [this] {
            groups[kForwardingRaw][0]->addBridgeTarget(target);
            groups[kForwardingRaw][1]->addBridgeTarget(target);
        });

        const auto deadline = std::chrono::steady_clock::now() + kReceiveConnectDeadline;
        host.notifications.waitFor("onGroupConnected", 2 * kKindCount + 1,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()));
        FUZZ_CHECK(host.notifications.count("onGroupConnected") == 2 * kKindCount + 1);

        std::unique_ptr<uint8_t[]> key;
        FUZZ_CHECK(Crypto::deriveKeyFromHexPassword(kReceiveKey, key));
        sealer = Crypto::newEncryptor(Crypto::Transformer::cmAes256Cbc, key.get(), 256);
        FUZZ_CHECK(sealer != nullptr && sealer->isReady());
    }

    ~ReceivingGroups() {
        main.submitAndWait("fuzz", [this] {
            for (auto& pair : groups) {
                for (Group* g : pair) {
                    g->clearBridgeTargets();
                    g->leave(false);
                    g->release();
                }
            }
            target->leave(false);
            target->release();
        });
        main.stop();
    }

    Group* make(const ConfigurationObjects::Group& c) {
        Group* g = nullptr;
        main.submitAndWait("fuzz", [&] {
            g = new Group();
            g->addRef();
            g->setEngine(&host);
            g->setExecutor(&main);
            g->setId(c.id);
            int rc = 0;
            FUZZ_CHECK(g->configure(c, &rc));
            FUZZ_CHECK(g->join());
        });
        return g;
    }

    TaskExecutor main;
    TestSupport::FakeGroupHost host;
    TestSupport::LoopbackSocket sink;
    Group* groups[kKindCount][2] = {};
    Group* target = nullptr;
    std::unique_ptr<Crypto::Transformer> sealer;
};

}  // namespace

TESSAL_FUZZ_TARGET(GroupReceive) {
    static ReceivingGroups receiving;
    FuzzSupport::FuzzInput input(data, size);
    const uint8_t mode = input.takeByte();
    const int kind = mode % ReceivingGroups::kKindCount;
    const int keyForm = (mode / ReceivingGroups::kKindCount) % 3;  // 0 no key, 1 key, 2 key and sealed
    const uint64_t connectionId = (mode / (ReceivingGroups::kKindCount * 3)) % 2 == 0
                                      ? Group::kPrimaryConnectionId
                                      : Group::kRtcpPresenceConnectionId;
    Group* group = receiving.groups[kind][keyForm == 0 ? 0 : 1];

    std::vector<uint8_t> datagram = input.takeRest();
    if (keyForm == 2) {
        std::vector<uint8_t> sealed(datagram.size() + 32);
        sealed.resize(receiving.sealer->transform(datagram.data(), datagram.size(), 0, sealed.data()));
        datagram.swap(sealed);
    }
    if (datagram.empty() || datagram.size() > UdpSocketConnection::kReceiveBufferBytes) {
        return 0;  // the connection hands over neither
    }
    ReferencedBuffer* buffer =
        group->onPacketReceiverAllocateReferencedBuffer(connectionId, datagram.data(), datagram.size());
    FUZZ_CHECK(buffer != nullptr);
    group->onPacketReceived(connectionId, buffer);
    receiving.main.submitAndWait("fuzz", [] {});
    // No event reports more bytes than arrived (decryption only shrinks them),
    // but the list of RFC 4733 events a packet carried.
    for (const auto& event : receiving.host.notifications.events()) {
        if (event.bytes.size() > datagram.size()) {
            FUZZ_CHECK(event.name == "onGroupBlobReceived");
            const auto list = nlohmann::json::parse(event.bytes.begin(), event.bytes.end(), nullptr, false);
            FUZZ_CHECK(list.is_array() && list.size() <= datagram.size() / 4);
        }
    }
    receiving.host.notifications.clear();
    if (kind == ReceivingGroups::kAudio) {
        // Talkers and RTCP names would pile up run after run.
        receiving.main.submitAndWait("fuzz", [&] {
            group->clearBridgeTargets();
            receiving.host.advanceMs(group->getConfig().rtpProfile.rtcpPresenceTimeoutMs);
            group->performHousekeeping();
            FUZZ_CHECK(group->getInboundCount() == 0 && group->getZombieCount() == 0);
            FUZZ_CHECK(group->getRtcpCnameCount() == 0);
        });
    }
    return 0;
}
