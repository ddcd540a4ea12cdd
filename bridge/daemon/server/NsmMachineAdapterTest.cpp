// The bridge server's election machine: its answers never wait for the
// machine's mutex, which a hook command holds.

#include "bridge/daemon/server/NsmMachineAdapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>

#include "common/testing/LogCaptureForTests.h"
#include "common/testing/PrivateNetworkForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "common/testing/TimingForTests.h"

namespace {

using TestSupport::LogCapture;
using TimingForTests::waitUntil;

// A generous bound for each wait, since the hook alone sleeps 3 s.
constexpr int kAdapterWaitMs = 30000;

ConfigurationObjects::NsmNode adapterNode() {
    ConfigurationObjects::NsmNode node;
    node.id = "node-a";
    // Election traffic stays on loopback inside the private network namespace the test runs in.
    node.multicastInterfaceName = "lo";
    node.stateMachine.id = "daemon-a";
    node.stateMachine.networking.address = "239.77.4.1";
    node.stateMachine.networking.port = 18533;
    return node;
}

// True when the file can be opened for reading; the hook's marker files are checked this way.
bool exists(const std::string& path) {
    return std::ifstream(path).good();
}

TEST(NsmMachineAdapterTest, AStateQueryDoesNotWaitForAHook) {
    // The body runs in a private network namespace; a non-empty result means it could not, and the
    // test is then skipped.
    const std::string failure = TestSupport::runInPrivateNetwork([] {
        TestSupport::ScratchDirectory scratch;
        const std::string started = scratch.file("started");
        const std::string done = scratch.file("done");
        auto node = adapterNode();
        // The activation check holds the machine's mutex for 3 s.
        node.scripts.beforeActive = "touch '" + started + "'; sleep 3; touch '" + done + "'; echo 1; true";
        NsmMachineAdapter adapter;
        std::atomic<int> changes{0};
        ASSERT_TRUE(adapter.initFromNodeConfig(node, nullptr, "", "", nullptr));
        adapter.setStateChangeCallback([&](const std::string&, int32_t, int32_t) { changes++; });
        ASSERT_TRUE(adapter.configure(node.stateMachine));
        ASSERT_TRUE(adapter.start());

        int32_t state = -1;
        // An id that was never registered is unknown to the copy.
        EXPECT_FALSE(adapter.getResourceLocalState("r", state));
        ASSERT_TRUE(adapter.registerResource("r", 1));
        // The copy knows the id before the queued registration has run.
        ASSERT_TRUE(adapter.getResourceLocalState("r", state));  // known at once
        EXPECT_EQ(state, INsmStateMachine::NONE);
        EXPECT_FALSE(adapter.registerResource("", 1));

        // The hook has begun, so the machine's mutex is held for about 3 s.
        ASSERT_TRUE(waitUntil([&] { return exists(started); }, kAdapterWaitMs));
        ASSERT_TRUE(adapter.getResourceLocalState("r", state));
        EXPECT_FALSE(exists(done));  // answered while the hook still runs
        // The copy already holds GOING_ACTIVE while the hook is still running.
        EXPECT_EQ(state, INsmStateMachine::GOING_ACTIVE);

        ASSERT_TRUE(waitUntil(
            [&] { return adapter.getResourceLocalState("r", state) && state == INsmStateMachine::ACTIVE; },
            kAdapterWaitMs));
        std::string owner;
        ASSERT_TRUE(adapter.getResourceOwner("r", owner));
        // The owner of an ACTIVE resource is the machine's id (stateMachine.id), not the node id.
        EXPECT_EQ(owner, "daemon-a");
        ConfigurationObjects::json report;
        // Polled because the report is a copy: the first reads may return an older or missing
        // report until a refresh has run.
        ASSERT_TRUE(waitUntil(
            [&] { return adapter.buildStatusReport(report) && report["resources"][0]["localState"] == "active"; },
            kAdapterWaitMs));
        EXPECT_EQ(report["id"], "node-a");
        // Three state changes reached the server's callback by the time the resource was ACTIVE.
        EXPECT_EQ(changes.load(), 3);

        ASSERT_TRUE(adapter.unregisterResource("r"));
        // Gone from the copy at once, before the queued unregistration runs.
        EXPECT_FALSE(adapter.getResourceLocalState("r", state));
        adapter.drainForTests();
        EXPECT_FALSE(adapter.getResourceLocalState("r", state));  // the machine's last change leaves it out
        adapter.stop();
    });
    if (!failure.empty()) {
        GTEST_SKIP() << "needs a private network namespace: " << failure;
    }
}

TEST(NsmMachineAdapterTest, ACryptoPasswordThatDoesNotWorkRefusesTheNode) {
    LogCapture log;
    auto node = adapterNode();
    // A password that cannot be used fails configure and logs one error under the "Nsm" tag.
    node.stateMachine.networking.cryptoPassword = "not-hex";
    NsmMachineAdapter adapter;
    ASSERT_TRUE(adapter.initFromNodeConfig(node, &log, "", "", nullptr));
    EXPECT_FALSE(adapter.configure(node.stateMachine));
    EXPECT_EQ(log.count(LogCapture::Error, "Nsm", "failed to initialize wire encryption from cryptoPassword"), 1u);

    // A colon-separated hex password configures, and the machine then reports its wire as
    // encrypted.
    node.stateMachine.networking.cryptoPassword = "0a:1b";
    NsmMachineAdapter encrypted;
    ASSERT_TRUE(encrypted.initFromNodeConfig(node, &log, "", "", nullptr));
    EXPECT_TRUE(encrypted.configure(node.stateMachine));
    EXPECT_TRUE(encrypted.machine().isWireEncrypted());
}

}  // namespace
