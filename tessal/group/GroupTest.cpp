/*
 * Tests Group directly against a fake host, without a running engine. Each group is made the way
 * the engine makes one, then configured, and its copy of the configuration, transformers,
 * encoders, devices and timer registrations are read back. Cases cover password checks and key
 * sharing, IV tables, framing and bridge encoder timing, the mixed-stream header extension, device
 * acquisition on configure and reconfigure, and what the last release gives back. Tests that count
 * device uses build their own host and group, so their counts start at zero.
 */
#include "tessal/group/Group.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto/Transformer.h"
#include "common/testing/LogCaptureForTests.h"
#include "tessal/group/testing/FakeGroupHost.h"
#include "tessal/media/rtp/GroupRtpHeaderExtension.h"

namespace {

using Bytes = std::vector<uint8_t>;
using GroupConfig = ConfigurationObjects::Group;

// Formats a pointer the way the group prefixes its own log lines, so a test can match a message
// from one particular group.
std::string addressOf(const void* p) {
    char text[64];
    std::snprintf(text, sizeof(text), "{%p}", p);
    return text;
}

Bytes transform(Crypto::Transformer* t, const Bytes& input) {
    // 64 spare bytes leave room for what encryption adds (40 plain bytes become 50 below). The
    // vector is cut to the length transform returns, so a result of 0 leaves it empty.
    Bytes out(input.size() + 64);
    out.resize(t->transform(input.data(), input.size(), 0, out.data()));
    return out;
}

// An encoder whose duration, payload type and start result a test chooses.
class ScriptedEncoder : public IEncoder {
public:
    // Payload type 97 and timestamp multiplier 16 are fixed, so a test can tell values taken from
    // this encoder apart from the G.711 ones.
    ScriptedEncoder(double durationMs, bool startResult) : _durationMs(durationMs), _startResult(startResult) {
        setRtpPayloadType(97);
        setRtpTsMultiplier(16);
    }
    // start returns what the test chose, so a failed start can be scripted; encode yields no data.
    bool start() override { return _startResult; }
    void stop() override {}
    uint64_t encode(uint8_t*, size_t, uint64_t*) override { return 0; }
    int32_t getNativeSamplingRate() override { return 8000; }
    int32_t getNativeChannels() override { return 1; }
    // The transmit duration the group reads; 0 stands for none, and the group then falls back to
    // the framing.
    double getTxDurationMs() override { return _durationMs; }

private:
    double _durationMs;
    bool _startResult;
};

// Owns one reference to each group made with makeGroup and gives it back in TearDown.
class GroupTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (Group* g : _groups) {
            g->release();
        }
    }

    // A group as the engine makes it: first reference, host and id set.
    Group* makeGroup(const std::string& id) {
        auto* g = new Group();
        g->addRef();
        g->setEngine(&host);
        g->setId(id);
        // Recorded so TearDown releases the group unless releaseNow already did.
        _groups.push_back(g);
        return g;
    }
    // Drops the test's reference now instead of at the end.
    void releaseNow(Group* g) {
        // Removed from the list first so TearDown does not release the same group a second time.
        _groups.erase(std::remove(_groups.begin(), _groups.end(), g), _groups.end());
        g->release();
    }

    // A minimal configuration of the given type; everything else keeps its default.
    static GroupConfig config(GroupConfig::Type_t type, const std::string& id) {
        GroupConfig c;
        c.type = type;
        c.id = id;
        c.name = "name of " + id;
        return c;
    }
    GroupConfig audioConfig(const std::string& id) {
        GroupConfig c = config(GroupConfig::gtAudio, id);
        // The codec id is looked up by name in the host's payload manager, so the group transmits
        // G.711 mu-law.
        c.txAudio.internalEncoder = static_cast<int32_t>(host.payloads().getCodecIdByName("ctG711ulaw"));
        return c;
    }

    TestSupport::FakeGroupHost host;

private:
    std::vector<Group*> _groups;
};

}  // namespace

// Each row configures a raw group and checks configure's return, the result code it writes (every
// row overwrites 12345), and whether an encryptor and decryptor were made. It also checks whether
// the invalid-password error was logged.
TEST_F(GroupTest, CryptoPasswordsAndAppTransport) {
    struct Case {
        const char* what;
        std::string password;
        bool appTransportWithoutId;
        bool ok;
        int result;
        bool transformers;
        bool invalidLine;
    };
    // An empty password means no encryption and succeeds. Non-hex text, an odd digit count and 514
    // digits fail with -6, while 512 digits pass. App transport without an id fails with -11 and
    // makes no transformers, although the password is valid.
    const std::vector<Case> cases = {
        {"no password", "", false, true, 0, false, false},
        {"a pair", "a1", false, true, 0, true, false},
        {"not hex", "zz", false, false, -6, false, true},
        {"odd digit count", "abc", false, false, -6, false, true},
        {"514 digits", std::string(514, 'a'), false, false, -6, false, true},
        {"512 digits", std::string(512, 'b'), false, true, 0, true, false},
        {"app transport without id", "a1b2", true, false, -11, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::LogCapture log;
        Group* g = makeGroup(c.what);
        GroupConfig cfg = config(GroupConfig::gtRaw, "raw");
        cfg.cryptoPassword = c.password;
        cfg.appTransport.enabled = c.appTransportWithoutId;
        int result = 12345;
        EXPECT_EQ(g->configure(cfg, &result), c.ok);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(g->getEncryptor() != nullptr, c.transformers);
        EXPECT_EQ(g->getDecryptor() != nullptr, c.transformers);
        // Without lbCrypto, no row makes an IV table.
        EXPECT_FALSE(g->getIvTable().set);
        // The error is logged under the Group tag with the group's address prefix.
        EXPECT_EQ(log.count(ILogger::Error, "Group", addressOf(g) + " crypto password invalid"),
                  c.invalidLine ? 1u : 0u);
        if (c.appTransportWithoutId) {
            EXPECT_EQ(log.count(ILogger::Error, "Group", "configure: app transport id '' is not valid"), 1u);
        }
    }
}

TEST_F(GroupTest, GroupsWithTheSameKeyReadEachOther) {
    // Any fixed bytes will do; every round encrypts this same input.
    const Bytes plain = {'t', 'e', 's', 's', 'a', 'l', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    struct Case {
        const char* what;
        std::string sender;
        std::string receiver;
        bool lbCrypto;
        bool readable;
    };
    // Colons between byte pairs are ignored, so both spellings give one key. The IV-table row also
    // mixes spellings, and a password differing only in its last digit must not decrypt.
    const std::vector<Case> cases = {
        {"colons make no difference", "aa:bb:cc:dd:ee:ff:00:11", "aabbccddeeff0011", false, true},
        {"equal passwords", "0123456789abcdef", "0123456789abcdef", false, true},
        {"equal passwords with IV table", "0123456789abcdef", "01:23:45:67:89:ab:cd:ef", true, true},
        {"another password", "0123456789abcdef", "0123456789abcde0", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Group* a = makeGroup("a");
        Group* b = makeGroup("b");
        GroupConfig ca = config(GroupConfig::gtRaw, "a");
        ca.cryptoPassword = c.sender;
        ca.lbCrypto = c.lbCrypto;
        // The receiver copies the sender's configuration, so only the password can differ.
        GroupConfig cb = ca;
        cb.cryptoPassword = c.receiver;
        int result = 0;
        ASSERT_TRUE(a->configure(ca, &result));
        ASSERT_TRUE(b->configure(cb, &result));
        // Five rounds, each checking a fresh encryption of the same input.
        for (int i = 0; i < 5; ++i) {
            Bytes packet = transform(a->getEncryptor(), plain);
            ASSERT_FALSE(packet.empty());
            // Both ways: each group's encryptor and decryptor share the key.
            Bytes back = transform(b->getDecryptor(), packet);
            if (c.readable) {
                EXPECT_EQ(back, plain);
                EXPECT_EQ(transform(a->getDecryptor(), transform(b->getEncryptor(), plain)), plain);
            } else {
                // With another key the output may have any length, but it must not be the plain
                // bytes.
                EXPECT_NE(back, plain);
            }
        }
    }
}

TEST_F(GroupTest, IvTableIsSharedByEqualPasswords) {
    const std::string password = "00112233445566778899aabbccddeeff";
    std::unique_ptr<uint8_t[]> key;
    ASSERT_TRUE(Crypto::deriveKeyFromHexPassword(password.c_str(), key));
    // The table length is taken from bytes 0, 1, 2 and 4 of the derived key plus 8192, so it lies
    // between 8192 and 8192 + 4 * 255 = 9212 bytes.
    const size_t expectedLength = static_cast<size_t>(key[0]) + key[1] + key[2] + key[4] + 8192;

    Group* a = makeGroup("a");
    Group* b = makeGroup("b");
    GroupConfig cfg = config(GroupConfig::gtRaw, "lb");
    cfg.cryptoPassword = password;
    cfg.lbCrypto = true;
    int result = 0;
    // Both groups configure from the same password, and each derives its own table.
    ASSERT_TRUE(a->configure(cfg, &result));
    ASSERT_TRUE(b->configure(cfg, &result));

    const Group::IvTable& ta = a->getIvTable();
    const Group::IvTable& tb = b->getIvTable();
    ASSERT_TRUE(ta.set);
    ASSERT_TRUE(tb.set);
    EXPECT_EQ(ta.length, expectedLength);
    ASSERT_EQ(tb.length, expectedLength);
    // Equal passwords give byte-for-byte equal tables, which is what lets one group decrypt what
    // the other sends.
    EXPECT_EQ(0, std::memcmp(ta.bytes.get(), tb.bytes.get(), expectedLength));

    // Each packet names its IV by a 2-byte offset into the table.
    const Bytes plain(40, 0x5A);
    for (int i = 0; i < 50; ++i) {
        Bytes packet = transform(a->getEncryptor(), plain);
        // 40 plain bytes become a 2-byte offset followed by 48 bytes; the offset is read
        // big-endian and must fall inside the table.
        ASSERT_EQ(packet.size(), 2u + 48u);
        EXPECT_LT(static_cast<size_t>(packet[0] * 256 + packet[1]), expectedLength);
        EXPECT_EQ(transform(b->getDecryptor(), packet), plain);
    }
}

// Framing 25, 5 and 0 settle to 10, while 60 and 40 are kept. The settled value is written into
// the group's copy, and the bridge encoder is made from it.
TEST_F(GroupTest, AudioGroupFramingSettlesBeforeTheBridgeEncoder) {
    struct Case {
        int32_t framingMs;
        int32_t expected;
    };
    for (const Case& c : std::vector<Case>{{25, 10}, {60, 60}, {5, 10}, {0, 10}, {40, 40}}) {
        SCOPED_TRACE(c.framingMs);
        Group* g = makeGroup("audio");
        GroupConfig cfg = audioConfig("audio");
        cfg.txAudio.framingMs = c.framingMs;
        int result = 99;
        ASSERT_TRUE(g->configure(cfg, &result));
        EXPECT_EQ(result, 0);
        EXPECT_EQ(g->getConfig().txAudio.framingMs, c.expected);
        // The mixing encoder and the smoothing timer follow the settled framing.
        ASSERT_NE(g->getBridgingMixingTransmissionEntry().encoder, nullptr);
        EXPECT_EQ(g->getBridgingMixingTransmissionEntry().encoder->getFramingMs(), c.expected);
        EXPECT_EQ(g->getTxTimerMs(), c.expected);
        // 8 samples per ms at 8000 Hz mono: 60 ms needs 480 samples, 10 ms needs 80.
        EXPECT_EQ(g->getBridgePcmSamplesNeededForTransmission(), static_cast<uint64_t>(c.expected) * 8);
        // G.711 mu-law: payload type 0, 8 timestamp units per ms.
        EXPECT_EQ(g->getCaptureInfo().rtpPayloadType, 0);
        EXPECT_EQ(g->getCaptureInfo().rtpTsMultiplier, 8);
        EXPECT_EQ(g->getCaptureInfo().rtpFramingSize, c.expected);
        // The mixing entry and the group's own transmission both start with the marker pending for
        // their first packet.
        EXPECT_EQ(g->getBridgingMixingTransmissionEntry().markerPending, 1);
        EXPECT_EQ(g->getTxRtp().markerPending, 1);
    }
}

// Each row builds its own host and group, configures audio with input 3 and output 4, and checks
// which device uses stay open.
TEST_F(GroupTest, AudioGroupDevicesAndTheirFailures) {
    struct Case {
        const char* what;
        bool groupAudio;
        bool engineAudio;
        bool txEnabled;
        bool inputFails;
        bool outputFails;
        bool ok;
        int result;
        int inputs;
        int outputs;
    };
    // A failing input still lets configure succeed, with result -7 and no input, but a failing
    // output fails it with -8. With transmit disabled no input is opened. With audio off in the
    // group or in the engine, neither device is opened and the result stays 0.
    const std::vector<Case> cases = {
        {"both devices", true, true, true, false, false, true, 0, 1, 1},
        {"input fails, configure goes on", true, true, true, true, false, true, -7, 0, 1},
        {"output fails", true, true, true, false, true, false, -8, 1, 0},
        {"no transmit, no input", true, true, false, false, false, true, 0, 0, 1},
        {"group audio off", false, true, true, false, false, true, 0, 0, 0},
        {"engine audio off", true, false, true, false, false, true, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::FakeGroupHost local;
        local.settings.audioEnabled = c.engineAudio;
        if (c.inputFails) {
            // Failing ids match the input and output ids the configuration asks for.
            local.failingInputs.push_back(3);
        }
        if (c.outputFails) {
            local.failingOutputs.push_back(4);
        }
        auto* g = new Group();
        g->addRef();
        g->setEngine(&local);
        GroupConfig cfg = config(GroupConfig::gtAudio, "dev");
        cfg.txAudio.internalEncoder = static_cast<int32_t>(local.payloads().getCodecIdByName("ctG711alaw"));
        cfg.txAudio.enabled = c.txEnabled;
        cfg.audio.enabled = c.groupAudio;
        cfg.audio.inputId = 3;
        cfg.audio.outputId = 4;
        int result = 99;
        EXPECT_EQ(g->configure(cfg, &result), c.ok);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(local.openInputUses(), c.inputs);
        EXPECT_EQ(local.openOutputUses(), c.outputs);
        EXPECT_EQ(g->getAudioInput() != nullptr, c.inputs == 1);
        EXPECT_EQ(g->getAudioOutput() != nullptr, c.outputs == 1);
        // The last release gives every device back.
        g->release();
        EXPECT_EQ(local.openInputUses(), 0);
        EXPECT_EQ(local.openOutputUses(), 0);
    }
}

TEST_F(GroupTest, ConfigureAdjustsItsCopy) {
    TestSupport::LogCapture log;
    Group* g = makeGroup("copy");
    // The engine's policy forbids multicast failover, which overrides the configuration's request
    // below.
    host.settings.preventMulticastFailover = true;
    GroupConfig cfg = audioConfig("copy");
    // noHdrExt zeroes both header bursts in the group's copy, whatever was asked for.
    cfg.txAudio.noHdrExt = true;
    cfg.txAudio.initialHeaderBurst = 7;
    cfg.txAudio.trailingHeaderBurst = 9;
    cfg.enableMulticastFailover = true;
    // Timeline recording is asked for, but this host supplies no timeline, so configure asks once
    // and logs a warning.
    cfg.timeline.enabled = true;
    ConfigurationObjects::Source byNode;
    byNode.nodeId = "{01020304-0506-0708-090a-0b0c0d0e0f10}";
    ConfigurationObjects::Source byAlias;
    byAlias.alias = "talker";
    ConfigurationObjects::Source badNode;
    badNode.nodeId = "not a uuid";
    // The group turns each source into fixed 16-byte fields. A node id in text is parsed, an alias
    // is padded with spaces, and an unparsable node id leaves 16 zero bytes.
    cfg.ignoreSources = {byNode, byAlias, badNode};
    int result = 0;
    ASSERT_TRUE(g->configure(cfg, &result));

    const GroupConfig& copy = g->getConfig();
    EXPECT_EQ(copy.txAudio.initialHeaderBurst, 0);
    EXPECT_EQ(copy.txAudio.trailingHeaderBurst, 0);
    EXPECT_FALSE(copy.enableMulticastFailover);
    EXPECT_EQ(log.count(ILogger::Warning, "Group",
                        "configure: multicast failover disabled due to engine policy preventMulticastFailover setting"),
              1u);
    EXPECT_EQ(host.timelinesRequested, 1);
    EXPECT_EQ(log.count(ILogger::Warning, "Group",
                        "configure: timeline recording enabled but no timeline object available (likely disabled in "
                        "engine policy)"),
              1u);

    ASSERT_EQ(copy.ignoreSources.size(), 3u);
    const uint8_t node[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(0, std::memcmp(copy.ignoreSources[0].nodeIdBytes, node, 16));
    // talker followed by ten spaces fills the 16 bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.ignoreSources[1].aliasBytes), 16), "talker          ");
    EXPECT_EQ(Bytes(copy.ignoreSources[2].nodeIdBytes, copy.ignoreSources[2].nodeIdBytes + 16), Bytes(16, 0));

    // The engine's identity goes into this node's presence descriptor.
    EXPECT_EQ(g->getMyPresence().identity.nodeId, host.settings.identityNodeId);
    EXPECT_EQ(g->getMyPresence().identity.userId, host.settings.identityUserId);
    EXPECT_EQ(g->getMyPresence().identity.displayName, host.settings.identityDisplayName);
}

// Each row configures a mixed-stream bridge output and reads back the header extension the group
// built for it.
TEST_F(GroupTest, MixedStreamHeaderExtension) {
    namespace X = GroupRtpHeaderExtension;
    struct Case {
        const char* what;
        std::string alias;
        bool muteSpc;
        uint16_t specializer;
        bool includeNodeId;
        uint32_t txId;
        bool extension;
        std::string readAlias;
    };
    // No alias means no extension, even with a specializer and a node id. A long alias is cut to
    // 16 characters, or to 13 when the specializer comes with the receiver mute flag, which also
    // adds 0x0020 to the flags.
    const std::vector<Case> cases = {
        {"no alias: no extension", "", false, 5, true, 9, false, ""},
        {"alias with node id and txId", "Bridge", false, 0, true, 0x01020304, true, "Bridge          "},
        {"alias cut to 16", "ABCDEFGHIJKLMNOPQRS", false, 0, false, 0, true, "ABCDEFGHIJKLMNOP"},
        {"specializer cuts the alias to 13", "ABCDEFGHIJKLMNOPQRS", true, 0x0102, false, 0, true, "ABCDEFGHIJKLM   "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Group* g = makeGroup("mixed");
        GroupConfig cfg = audioConfig("mixed");
        cfg.bridgeTargetOutputDetail.mode = ConfigurationObjects::GroupBridgeTargetOutputDetail::bomMixedStream;
        auto& p = cfg.bridgeTargetOutputDetail.mixedStreamTxParams;
        p.flags = 0x0001;
        p.priority = 4;
        p.alias = c.alias;
        p.aliasSpecializer = c.specializer;
        p.receiverRxMuteForAliasSpecializer = c.muteSpc;
        p.includeNodeId = c.includeNodeId;
        p.txId = c.txId;
        // A subchannel tag is set in every row, yet the extension read back never carries one.
        p.subchannelTag = 0x0A0B;
        int result = 0;
        ASSERT_TRUE(g->configure(cfg, &result));
        const TransmissionEntry& e = g->getBridgingMixingTransmissionEntry();
        if (!c.extension) {
            EXPECT_EQ(e.headerExtensionLength, 0u);
            continue;
        }
        ASSERT_GT(e.headerExtensionLength, 0u);
        X::Info info;
        // The built length is rounded up to whole 4-byte words before reading, e.g. 37 becomes 40.
        ASSERT_TRUE(X::readData(e.headerExtension, (e.headerExtensionLength + 3) / 4 * 4, info));
        EXPECT_EQ(info.flags, c.muteSpc ? 0x0021 : 0x0001);
        EXPECT_EQ(info.priority, 4);
        ASSERT_TRUE(info.hasAlias);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.alias), 16), c.readAlias);
        // A zero byte in the field (any alias shorter than 16) reads as a
        // specializer, 0 unless one was put behind the text.
        EXPECT_EQ(info.hasSpecializer, c.readAlias.back() == ' ');
        // The expected specializer is the configured one in the mute-flag row and 0 in the others.
        EXPECT_EQ(info.specializer, c.muteSpc ? c.specializer : 0);
        EXPECT_EQ(info.hasNodeId, c.includeNodeId);
        if (c.includeNodeId) {
            EXPECT_EQ(0, std::memcmp(info.nodeId, host.settings.nodeIdBytes, 16));
        }
        // A txId of 0 is left out of the extension.
        EXPECT_EQ(info.hasTxId, c.txId != 0);
        EXPECT_EQ(info.txId, c.txId);
        EXPECT_FALSE(info.hasSubchannelTag);
    }
}

// The first encoder to start fixes the bridge's timer, sample count and payload type. Every
// encoder gets 8000 Hz, one channel and the configured block count of 2, even when its start
// fails.
TEST_F(GroupTest, BridgeTxTimingComesFromTheFirstEncoderStarted) {
    struct Case {
        const char* what;
        double durationMs;
        int32_t framingMs;
        int32_t customPayloadType;
        bool starts;
        double timerMs;
        uint64_t samples;
        uint16_t payloadType;
    };
    // The timer is the encoder's duration when above 0, else the configured framing, else 60 ms,
    // and samples are timer * 8, so 30 ms gives 240. A custom payload type of 100 replaces the
    // encoder's 97. A failed start leaves timer, samples and payload type at 0.
    const std::vector<Case> cases = {
        {"20 ms frames", 20, 60, -1, true, 20, 160, 97}, {"no duration: the framing", 0, 60, -1, true, 60, 480, 97},
        {"neither: 60 ms", 0, 0, -1, true, 60, 480, 97}, {"custom payload type", 30, 30, 100, true, 30, 240, 100},
        {"failed start", 20, 20, -1, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Group* g = makeGroup("timing");
        GroupConfig cfg = config(GroupConfig::gtRaw, "timing");
        cfg.txAudio.framingMs = c.framingMs;
        cfg.txAudio.blockCount = 2;
        cfg.txAudio.customRtpPayloadType = c.customPayloadType;
        int result = 0;
        ASSERT_TRUE(g->configure(cfg, &result));

        ScriptedEncoder encoder(c.durationMs, c.starts);
        EXPECT_EQ(g->startBridgeEncoder(&encoder), c.starts);
        EXPECT_EQ(encoder.getSamplingRate(), 8000);
        EXPECT_EQ(encoder.getChannels(), 1);
        EXPECT_EQ(encoder.getBlockCount(), 2);
        EXPECT_EQ(g->getTxTimerMs(), c.timerMs);
        EXPECT_EQ(g->getBridgePcmSamplesNeededForTransmission(), c.samples);
        EXPECT_EQ(g->getCaptureInfo().rtpPayloadType, c.payloadType);

        // Fixed once: a later encoder changes nothing.
        ScriptedEncoder later(100, true);
        // The second encoder starts too, but after a successful first start the timer keeps its
        // value.
        EXPECT_TRUE(g->startBridgeEncoder(&later));
        if (c.starts) {
            EXPECT_EQ(g->getTxTimerMs(), c.timerMs);
        }
    }
    Group* g = makeGroup("none");
    // A null encoder is refused.
    EXPECT_FALSE(g->startBridgeEncoder(nullptr));
}

TEST_F(GroupTest, CaptureInformationFromTheInputWins) {
    Group* g = makeGroup("capture");
    // The input reports before the bridge encoder starts; only its first
    // report counts, and the bridge timing keeps its hands off it.
    g->onAudioCaptureProvidedInfo(9, 16, 20, 1, 20.0);
    g->onAudioCaptureProvidedInfo(8, 8, 60, 0, 60.0);
    int result = 0;
    ASSERT_TRUE(g->configure(audioConfig("capture"), &result));
    EXPECT_EQ(g->getCaptureInfo().rtpPayloadType, 9);
    EXPECT_EQ(g->getCaptureInfo().rtpTsMultiplier, 16);
    EXPECT_EQ(g->getCaptureInfo().rtpFramingSize, 20);
    EXPECT_EQ(g->getCaptureInfo().blockCount, 1);
    // What the group asks of its input comes from its configuration.
    EXPECT_EQ(g->getAudioCaptureEncoderId(), static_cast<uint32_t>(g->getConfig().txAudio.internalEncoder));
    // 60 is the settled framing of this configuration, and option 0 follows from dtx being off in
    // it.
    EXPECT_EQ(g->getAudioCaptureFramingMs(), 60);
    EXPECT_EQ(g->getAudioCaptureEncoderOption(), 0);
}

// Each row configures audio with input 1 and output 2, then reconfigures with the row's ids, where
// -1 asks for no change.
TEST_F(GroupTest, ReconfigureDevices) {
    struct Case {
        const char* what;
        GroupConfig::Type_t type;
        bool groupAudio;
        bool engineAudio;
        int32_t inputId;
        int32_t outputId;
        bool inputFails;
        bool outputFails;
        bool ok;
        int result;
        bool inputChanged;
        bool outputChanged;
    };
    // Success gives result 1: with nothing asked, with both devices changed, and when only the
    // input fails, which keeps the old input. A presence group gives -9 and audio off in either
    // place gives -8. A failing output gives -5 and changes neither device, although the input
    // would have opened.
    const std::vector<Case> cases = {
        {"nothing asked", GroupConfig::gtAudio, true, true, -1, -1, false, false, true, 1, false, false},
        {"presence group", GroupConfig::gtPresence, true, true, -1, 0, false, false, false, -9, false, false},
        {"group audio off", GroupConfig::gtAudio, false, true, 5, -1, false, false, false, -8, false, false},
        {"engine audio off", GroupConfig::gtAudio, true, false, -1, 6, false, false, false, -8, false, false},
        {"both change", GroupConfig::gtAudio, true, true, 5, 6, false, false, true, 1, true, true},
        {"input fails, output still changes", GroupConfig::gtAudio, true, true, 5, 6, true, false, true, 1, false,
         true},
        {"output fails, nothing changes", GroupConfig::gtAudio, true, true, 5, 6, false, true, false, -5, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::FakeGroupHost local;
        auto* g = new Group();
        g->addRef();
        g->setEngine(&local);
        GroupConfig cfg = config(c.type, "re");
        cfg.txAudio.internalEncoder = static_cast<int32_t>(local.payloads().getCodecIdByName("ctG711ulaw"));
        cfg.audio.enabled = c.groupAudio;
        cfg.audio.inputId = 1;
        cfg.audio.outputId = 2;
        int result = 0;
        ASSERT_TRUE(g->configure(cfg, &result));
        AudioInput* input = g->getAudioInput();
        AudioOutput* output = g->getAudioOutput();

        // Engine audio and failing ids change only after configure, so they affect only the
        // reconfigure.
        local.settings.audioEnabled = c.engineAudio;
        if (c.inputFails) {
            local.failingInputs.push_back(c.inputId);
        }
        if (c.outputFails) {
            local.failingOutputs.push_back(c.outputId);
        }
        GroupConfig change = cfg;
        change.audio.inputId = c.inputId;
        change.audio.outputId = c.outputId;
        result = 0;
        EXPECT_EQ(g->reconfigure(change, &result), c.ok);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(g->getAudioInput() != input, c.inputChanged);
        EXPECT_EQ(g->getAudioOutput() != output, c.outputChanged);
        // Only the devices the group holds stay in use.
        EXPECT_EQ(local.openInputUses(), g->getAudioInput() != nullptr ? 1 : 0);
        EXPECT_EQ(local.openOutputUses(), g->getAudioOutput() != nullptr ? 1 : 0);
        // The group's copy keeps its own ids.
        EXPECT_EQ(g->getConfig().audio.inputId, 1);
        g->release();
        EXPECT_EQ(local.openInputUses(), 0);
        EXPECT_EQ(local.openOutputUses(), 0);
    }
}

TEST_F(GroupTest, RawAndPresenceGroupsNeverTouchMedia) {
    host.forbidMedia();
    // Raw and presence groups are given a mixed-stream mode and a password, which bring them no
    // encoder and no smoothing timer. The host counts afterwards show no payload manager request
    // and no device created.
    for (GroupConfig::Type_t type : {GroupConfig::gtRaw, GroupConfig::gtPresence}) {
        SCOPED_TRACE(type);
        Group* g = makeGroup("plain");
        GroupConfig cfg = config(type, "plain");
        cfg.bridgeTargetOutputDetail.mode = ConfigurationObjects::GroupBridgeTargetOutputDetail::bomMixedStream;
        cfg.cryptoPassword = "abcdef";
        int result = 99;
        EXPECT_TRUE(g->configure(cfg, &result));
        EXPECT_EQ(result, 0);
        EXPECT_EQ(g->getBridgingMixingTransmissionEntry().encoder, nullptr);
        EXPECT_EQ(g->getTxTimerMs(), 0);
        releaseNow(g);
    }
    EXPECT_EQ(host.payloadManagerRequests, 0);
    EXPECT_EQ(host.inputsCreated + host.outputsCreated, 0);
}

// Registering a group's timer notification holds one reference to the group. Registering the same
// notification twice still holds only one, and unregistering gives it back.
TEST_F(GroupTest, TimerRegistrationsHoldTheGroup) {
    Group* g = makeGroup("timers");
    int result = 0;
    ASSERT_TRUE(g->configure(audioConfig("timers"), &result));
    const int base = g->getReferenceCount();

    IHighResTimerNotification* bridging = g->getBridgingTimerNotification();
    host.registerForHighResTimer(bridging, Group::kBridgingTimerIntervalNs);
    EXPECT_EQ(g->getReferenceCount(), base + 1);
    host.registerForHighResTimer(bridging, Group::kBridgingTimerIntervalNs);
    EXPECT_EQ(g->getReferenceCount(), base + 1);
    host.tick(Group::kBridgingTimerIntervalNs);  // nothing to poll yet
    host.unregisterFromHighResTimer(bridging, Group::kBridgingTimerIntervalNs);
    EXPECT_EQ(g->getReferenceCount(), base);

    // The smoothing timer runs while it has users, at the bridge frame
    // duration (G.711 at the default 60 ms framing).
    const uint64_t smoothingNs = 60000000;
    // Two users register the timer once and add one reference. Only the last release unregisters
    // it, and a release with no users leaves the count at 0.
    g->addTxTimerUse();
    g->addTxTimerUse();
    EXPECT_TRUE(host.isRegistered(g->getTxSmoothingTimerNotification(), smoothingNs));
    EXPECT_EQ(g->getReferenceCount(), base + 1);
    g->releaseTxTimerUse();
    EXPECT_TRUE(host.isRegistered(g->getTxSmoothingTimerNotification(), smoothingNs));
    g->releaseTxTimerUse();
    EXPECT_FALSE(host.isRegistered(g->getTxSmoothingTimerNotification(), smoothingNs));
    EXPECT_EQ(g->getReferenceCount(), base);
    EXPECT_EQ(g->getTxTimerUses(), 0);
    g->releaseTxTimerUse();  // no users: stays at 0
    EXPECT_EQ(g->getTxTimerUses(), 0);

    // The timer stops at the interval it started at, even when the audio
    // input has changed the smoothing interval meanwhile.
    g->addTxTimerUse();
    // This is the group's first capture report, so the interval changes to 20 ms while the
    // registration still stands at 60 ms.
    g->onAudioCaptureProvidedInfo(0, 8, 20, 0, 20.0);
    EXPECT_EQ(g->getTxTimerMs(), 20);
    g->releaseTxTimerUse();
    // No registration is left behind at either interval.
    EXPECT_EQ(host.registrationCount(), 0u);
    EXPECT_EQ(g->getReferenceCount(), base);
}

TEST_F(GroupTest, LastReleaseOfANeverJoinedGroup) {
    Group* g = makeGroup("never-joined");
    // The engine attaches a router link before configure; the group only
    // uses it once it joins.
    int linkStandIn = 0;
    g->addLeaf(reinterpret_cast<Leaf*>(&linkStandIn), "mission");
    std::vector<Leaf*> leaves;
    g->getLeaves(leaves);
    ASSERT_EQ(leaves.size(), 1u);
    int result = 0;
    GroupConfig cfg = audioConfig("never-joined");
    cfg.cryptoPassword = "0a0b";
    ASSERT_TRUE(g->configure(cfg, &result));
    // Even with a password set, a group that never joined has attach mode 0 and no packet
    // transformer information.
    EXPECT_EQ(g->getAttachMode(), 0);
    EXPECT_FALSE(g->isJoined());
    EXPECT_EQ(g->getPacketTransformerInformation(), nullptr);

    // The last release of such a group leaves every host counter at 0: no connection, no leaf
    // acquired or released, no timer registration and no device in use.
    releaseNow(g);
    EXPECT_EQ(host.connectionsCreated, 0);
    EXPECT_EQ(host.connectionsDestroyed, 0);
    EXPECT_EQ(host.leavesAcquired, 0);
    EXPECT_EQ(host.leavesReleased, 0);
    EXPECT_EQ(host.registrationCount(), 0u);
    EXPECT_EQ(host.openInputUses() + host.openOutputUses(), 0);
}

// The switch is read from the environment when the group is constructed, before configure, and
// configure then logs the warning once.
TEST_F(GroupTest, DropAllIncomingPacketsSwitch) {
    struct Case {
        const char* value;  // null: unset
        bool dropping;
    };
    // The variable's value is saved and put back afterwards, so other tests in the process see it
    // unchanged.
    const char* saved = std::getenv("TESSAL_GROUP_DROP_ALL_INCOMING");
    const std::string savedValue = saved != nullptr ? saved : "";
    // "Y" and "true" turn dropping on; "N" and an unset variable leave it off.
    for (const Case& c : std::vector<Case>{{"Y", true}, {"true", true}, {"N", false}, {nullptr, false}}) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        if (c.value != nullptr) {
            setenv("TESSAL_GROUP_DROP_ALL_INCOMING", c.value, 1);
        } else {
            unsetenv("TESSAL_GROUP_DROP_ALL_INCOMING");
        }
        TestSupport::LogCapture log;
        Group* g = makeGroup("drop");
        EXPECT_EQ(g->isDroppingAllIncomingPackets(), c.dropping);
        int result = 0;
        ASSERT_TRUE(g->configure(config(GroupConfig::gtRaw, "drop"), &result));
        EXPECT_EQ(log.count(ILogger::Warning, "Group",
                            "------------->_dropAllIncomingPackets has been set to true, all incoming packets will be "
                            "dropped"),
                  c.dropping ? 1u : 0u);
    }
    if (saved != nullptr) {
        setenv("TESSAL_GROUP_DROP_ALL_INCOMING", savedValue.c_str(), 1);
    } else {
        unsetenv("TESSAL_GROUP_DROP_ALL_INCOMING");
    }
}
