/*
 * Exercises the nsm::Nsm facade over a node configuration built with makeNode. The tests cover
 * applying that configuration to the state machine (node id, default priority, wire encryption),
 * keeping secrets out of the logged configuration, and the packet dump that an environment
 * variable switches on. LogCapture collects the log lines that the assertions search, and a manual
 * clock drives the machine's timing.
 */
#include "bridge/election/Nsm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/election/ElectionTestSupport.h"
#include "bridge/election/WirePacket.h"
#include "common/testing/LogCaptureForTests.h"

namespace {

using ElectionTestSupport::makeNode;
using TestSupport::LogCapture;

TEST(NsmTest, AppliesTheNodeWithItsDefaultsAndCrypto) {
    // Priorities per key: "r" gets -1 and "s" gets 4. The token check below shows "r" carrying the
    // node's default priority of 7 instead.
    auto node = makeNode("node-f", {{"r", -1}, {"s", 4}});
    node.stateMachine.id.clear();  // the node's id stands in
    node.defaultPriority = 7;
    node.stateMachine.networking.cryptoPassword = "a1b2";
    node.stateMachine.goingActiveRandomDelayMs = 0;
    LogCapture log;
    nsm::Nsm facade(&node, &log);
    ElectionTestSupport::ManualClock clock;
    // The machine reads the manual clock, so the 3-second advance below is the only time that
    // passes between the two evaluations.
    facade.machine().setClockForTests(clock.function());
    // The id is cleared, so the node's own id "node-f" is used. The password is valid hex, so
    // encryption comes on and the state packet must still fit the MTU with the envelope's
    // overhead.
    ASSERT_TRUE(facade.applyFromNodeConfig());
    EXPECT_EQ(facade.machine().getNodeId(), "node-f");
    EXPECT_TRUE(facade.machine().isWireEncrypted());
    EXPECT_TRUE(facade.machine().validateStatePacketMtu());

    // Both compete: "r" with the default priority in its token.
    facade.machine().evaluateNow(nullptr);
    clock.advanceSecs(3);
    facade.machine().evaluateNow(nullptr);
    const std::string packet = facade.machine().buildStatePacketForTests();
    ConfigurationObjects::json decoded;
    // The state packet decodes to JSON whose "r" array holds one entry per competitor, each with a
    // token "t".
    ASSERT_TRUE(nsm::decodePacket(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), decoded));
    ASSERT_EQ(decoded["r"].size(), 2u);
    // The priority sits in the token's top byte. The signed token is reinterpreted as unsigned
    // before the shift, so 7 << 24 shifts back to exactly 7.
    EXPECT_EQ(static_cast<uint32_t>(decoded["r"][0]["t"].get<int32_t>()) >> 24, 7u);
    EXPECT_EQ(static_cast<uint32_t>(decoded["r"][1]["t"].get<int32_t>()) >> 24, 4u);

    // "not hex" fails password validation, so the re-apply fails and the earlier key is not kept:
    // encryption reads as off.
    node.stateMachine.networking.cryptoPassword = "not hex";
    EXPECT_FALSE(facade.applyFromNodeConfig());
    EXPECT_TRUE(log.contains("E/Nsm: failed to initialize wire encryption from cryptoPassword"));
    EXPECT_FALSE(facade.machine().isWireEncrypted());
    // Starting re-applies the configuration, fails the same way and leaves the machine stopped.
    EXPECT_FALSE(facade.start());
    EXPECT_TRUE(log.contains("E/Nsm: configure failed"));
    EXPECT_FALSE(facade.machine().isRunning());

    // A facade without a node has nothing to apply.
    nsm::Nsm empty(nullptr, &log);
    EXPECT_FALSE(empty.applyFromNodeConfig());
}

// The crypto password is left out; the upload's key is shown masked when
// set, as the daemon's displays show it, and empty when empty.
TEST(NsmTest, ShowConfigurationKeepsItsSecrets) {
    // Each case pairs an upload API key with the value that must appear for it in the logged JSON.
    struct Case {
        const char* apiKey;
        const char* shown;
    };
    for (const Case& c : std::vector<Case>{{"k3y-s3cret", "********"}, {"", ""}}) {
        SCOPED_TRACE(c.apiKey);
        auto node = makeNode("node-f", {{"r", 1}});
        node.stateMachine.networking.cryptoPassword = "c0ffee";
        node.statusUpload.apiKey = c.apiKey;
        LogCapture log;
        nsm::Nsm facade(&node, &log);
        facade.showConfiguration();
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        const std::string& text = lines[0].text;
        // rfind at position 0 tests that the single log line begins with the heading and the JSON
        // object.
        ASSERT_EQ(text.rfind("configuration:\n{", 0), 0u);
        EXPECT_NE(text.find("\"node-f\""), std::string::npos);
        EXPECT_EQ(text.find("cryptoPassword"), std::string::npos);
        EXPECT_EQ(text.find("c0ffee"), std::string::npos);
        EXPECT_EQ(text.find("s3cret"), std::string::npos);
        // Parsing the JSON after the heading checks the masked value exactly, not just the absence
        // of the secret.
        const auto shown = ConfigurationObjects::json::parse(text.substr(text.find('{')));
        EXPECT_EQ(shown["statusUpload"]["apiKey"], c.shown);
    }
}

TEST(NsmTest, PacketDumpsWhenAskedFor) {
    // The switch is read once per process: the dump runs in a child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must print the departure packet as its wire bytes followed by its decoded JSON
    // payload, then the received text as plain text with its byte count.
    EXPECT_EXIT(
        {
            setenv("ZVK_NSM_SHOW_PACKETS", "yes", 1);
            LogCapture log(LogCapture::EchoToStderr);
            const std::string packet = nsm::buildDeparturePacket("n", {"r"});
            nsm::dumpPacket("TX", "departure", packet);
            nsm::dumpPacket("RX", "multicast", "plain text");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "D/nsm: packet TX \\(departure\\) wire 13 bytes:\n5A 56 4E 53 01 02 00 00 01 6E 01 01 72\npayload:\n\\{\n  "
        "\"i\": \"n\",(.|\n)*D/nsm: packet RX \\(multicast\\) 10 bytes:\nplain text");
}

}  // namespace
