// The commands that steer a node: the election gate, the active health check
// and the periodic commands.

#include "bridge/election/StateMachine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "bridge/election/ElectionTestSupport.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "common/testing/TimingForTests.h"

namespace {

using ElectionTestSupport::DrivenMachine;
using ElectionTestSupport::makeNode;
using ElectionTestSupport::Transitions;
using nsm::State;
using TestSupport::LogCapture;
using TimingForTests::waitUntil;

// Upper bound in milliseconds handed to every waitUntil below, long enough for slow hosts running
// real shell commands and threads.
constexpr int kWaitMs = 30000;

void writeText(const std::string& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, and trunc makes
    // each call replace the whole earlier answer, so a command reading the file sees only the
    // newest text.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A node whose gate keeps it off the wire ("0"): it runs its timers and
// threads without any network.
ConfigurationObjects::NsmNode offWireNode(const std::string& id) {
    auto node = makeNode(id, {{"r", 1}});
    node.electionGate.enabled = true;
    // A gate answer of "0" means not participating, so the node never joins the wire while its
    // timers run.
    node.electionGate.runCmd = "echo 0";
    node.electionGate.intervalSecs = 1;
    return node;
}

// Each case pairs a gate command with whether pollElectionGate reports an outcome and, if it does,
// the participation it reports: "1" joins, " 0 \r\n" is trimmed to "0", and any other text, no
// output at all ("true") or an empty command gives no outcome.
TEST(StateMachineCommandsTest, GateAnswers) {
    struct Case {
        const char* command;
        bool outcome;
        bool participate;
    };
    LogCapture log;
    for (const auto& c : std::vector<Case>{{"printf '1\\n'", true, true},
                                           {"printf ' 0 \\r\\n'", true, false},
                                           {"echo yes", false, false},
                                           {"printf 'y\\033[2J\\nes'", false, false},
                                           {"true", false, false},
                                           {"", false, false}}) {
        auto node = offWireNode("g");
        node.electionGate.runCmd = c.command;
        nsm::StateMachine machine;
        ASSERT_TRUE(ElectionTestSupport::setUp(machine, node));
        // Preset to the opposite of the expected answer, so the later check proves
        // pollElectionGate wrote it rather than leaving it untouched.
        bool participate = !c.participate;
        EXPECT_EQ(machine.pollElectionGate(participate), c.outcome) << c.command;
        // Without an outcome the written value is not checked.
        if (c.outcome) {
            EXPECT_EQ(participate, c.participate) << c.command;
        }
    }
    EXPECT_EQ(log.count(LogCapture::Debug, "nsm", "election gate: runCmd outcome indeterminate (unexpected stdout \"yes\")"),
              1u);
    // What a command prints is shown quoted, as outside text is.
    EXPECT_EQ(log.count(LogCapture::Debug, "nsm",
                        "election gate: runCmd outcome indeterminate (unexpected stdout \"y\\x1b[2J\\x0aes\")"),
              1u);
    // The escape byte and newline printed by the command must reach the log only as \x1b and \x0a
    // escapes, never raw.
    EXPECT_EQ(log.unprintable(), std::vector<std::string>{});
    EXPECT_EQ(log.count(LogCapture::Debug, "nsm", "election gate: runCmd outcome indeterminate (empty stdout)"), 1u);
    EXPECT_EQ(log.count(LogCapture::Debug, "nsm", "election gate: runCmd is empty; cannot poll"), 1u);
}

// start must refuse, and log why, when a command it needs is enabled but empty.
TEST(StateMachineCommandsTest, GateStartRefusals) {
    LogCapture log;
    auto node = offWireNode("g");
    node.electionGate.runCmd.clear();
    nsm::StateMachine machine;
    ASSERT_TRUE(ElectionTestSupport::setUp(machine, node));
    EXPECT_FALSE(machine.start());
    EXPECT_FALSE(machine.isRunning());
    EXPECT_EQ(log.count(LogCapture::Error, "nsm", "election gate enabled but runCmd is empty"), 1u);

    auto health = makeNode("h", {{"r", 1}});
    // Copies a valid gate so that only the empty health check command can cause the second
    // refusal.
    health.electionGate = offWireNode("h").electionGate;
    health.activeHealthCheck.enabled = true;
    nsm::StateMachine second;
    ASSERT_TRUE(ElectionTestSupport::setUp(second, health));
    EXPECT_FALSE(second.start());
    EXPECT_EQ(log.count(LogCapture::Error, "nsm", "active health check enabled but runCmd is empty"), 1u);
}

// The gate reads its answer from a file, so the test steers the node by rewriting that file
// between polls.
TEST(StateMachineCommandsTest, GateJoinsAndLeavesTheWire) {
    ElectionTestSupport::inPrivateNetwork([] {
        TestSupport::ScratchDirectory scratch;
        const std::string answer = scratch.file("gate");
        writeText(answer, "0\n");
        LogCapture log;
        auto node = makeNode("g", {{"r", 1}});
        node.electionGate.enabled = true;
        // Quoted so that a scratch path with spaces or shell characters stays a single argument to
        // cat.
        node.electionGate.runCmd = "cat " + nsm::shellQuote(answer);
        node.electionGate.intervalSecs = 1;
        Transitions transitions;
        nsm::StateMachine machine;
        machine.setStateChangeCallback(transitions.callback());
        ASSERT_TRUE(ElectionTestSupport::setUp(machine, node));
        ASSERT_TRUE(machine.start());
        auto state = [&] {
            // Starts from IDLE so that a NONE result can only come from getResourceLocalState.
            State s = State::IDLE;
            EXPECT_TRUE(machine.getResourceLocalState("r", s));
            return s;
        };
        // While the answer is "0", the resource sits in NONE.
        EXPECT_FALSE(machine.isParticipating());
        EXPECT_EQ(state(), State::NONE);

        writeText(answer, "1\n");
        ASSERT_TRUE(waitUntil([&] { return state() == State::ACTIVE; }, kWaitMs));
        EXPECT_TRUE(machine.isParticipating());
        // Polls that keep answering "1" join once.
        ASSERT_TRUE(waitUntil([&] { return log.countContaining(LogCapture::Debug, "resolved participation=true (currently true)") >= 2; },
                              kWaitMs));
        EXPECT_EQ(log.count(LogCapture::Info, "nsm", "election gate: participating on election wire"), 1u);

        // "yes" is no outcome; the gate treats it as idle, so the node leaves, announces its
        // departure once and drops the resource from ACTIVE to NONE.
        writeText(answer, "yes\n");
        ASSERT_TRUE(waitUntil([&] { return !machine.isParticipating(); }, kWaitMs));
        EXPECT_EQ(state(), State::NONE);
        EXPECT_GE(log.count(LogCapture::Warning, "nsm",
                            "election gate: command failed or returned unexpected output; treating as idle"),
                  1u);
        EXPECT_EQ(log.count(LogCapture::Info, "nsm", "election gate: leaving election wire"), 1u);
        EXPECT_EQ(log.count(LogCapture::Info, "nsm", "sent departure announcement (1 copy/copies)"), 1u);
        EXPECT_EQ(transitions.entries().back(), "r:ACTIVE->NONE");

        // Answering "1" again brings the node back onto the wire and to ACTIVE.
        writeText(answer, "1\n");
        ASSERT_TRUE(waitUntil([&] { return state() == State::ACTIVE; }, kWaitMs));
        machine.stop();
    });
}

// Drives a fake clock: the grace is 5000 ms from the latest failure and ends inclusively, then the
// cooldown keeps the resource out for 30 s.
TEST(StateMachineCommandsTest, HealthGraceReleaseAndCooldown) {
    auto node = makeNode("a", {{"r", 1}});
    node.activeHealthCheck.enabled = true;
    node.activeHealthCheck.runCmd = "echo 0";
    LogCapture log;
    DrivenMachine m(node);
    ASSERT_TRUE(m.tickUntil("r", State::ACTIVE));
    const std::vector<std::pair<std::string, bool>> unhealthy{{"r", false}};
    const std::vector<std::pair<std::string, bool>> healthy{{"r", true}};

    // The first failure only starts the grace and leaves the resource ACTIVE.
    m.machine.applyActiveHealthResults(unhealthy, {true});
    EXPECT_EQ(log.count(LogCapture::Warning, "nsm", "resource \"r\" active health check failed; grace 5000 ms started"),
              1u);
    // A healthy probe between two failures starts the grace over.
    m.clock.advanceSecs(5);
    m.machine.applyActiveHealthResults(healthy, {true});
    m.machine.applyActiveHealthResults(unhealthy, {true});
    EXPECT_EQ(m.state("r"), State::ACTIVE);
    // At 4999 ms into the new grace the resource is still ACTIVE, and at exactly 5000 ms it is
    // released to IDLE.
    m.clock.advanceMs(4999);
    m.machine.applyActiveHealthResults(unhealthy, {true});
    EXPECT_EQ(m.state("r"), State::ACTIVE);
    m.clock.advanceMs(1);
    m.machine.applyActiveHealthResults(unhealthy, {true});
    EXPECT_EQ(m.state("r"), State::IDLE);
    EXPECT_EQ(log.count(LogCapture::Info, "nsm", "resource \"r\" released due to active health failure; cooldown 30 sec(s)"),
              1u);
    EXPECT_EQ(m.transitions.entries().back(), "r:ACTIVE->IDLE");

    // Out of the election for the cooldown, then back in.
    for (int i = 0; i < 29; i++) {
        m.clock.advanceSecs(1);
        m.tick();
        ASSERT_EQ(m.state("r"), State::IDLE) << i;
    }
    m.clock.advanceSecs(1);
    m.tick();
    EXPECT_EQ(log.count(LogCapture::Info, "nsm", "resource \"r\" active health release cooldown elapsed; rejoining election"),
              1u);
    EXPECT_TRUE(m.tickUntil("r", State::GOING_ACTIVE));
}

// Run with and without failClosed: three results passed with {false}, five seconds apart, release
// the resource only when failClosed is set.
TEST(StateMachineCommandsTest, HealthWithoutAnOutcomeFollowsFailClosed) {
    for (const bool failClosed : {true, false}) {
        auto node = makeNode("a", {{"r", 1}});
        node.activeHealthCheck.enabled = true;
        node.activeHealthCheck.runCmd = "echo maybe";
        node.activeHealthCheck.failClosed = failClosed;
        DrivenMachine m(node);
        ASSERT_TRUE(m.tickUntil("r", State::ACTIVE));
        bool healthy = true;
        // "maybe" is neither "1" nor "0", so the probe reports no outcome.
        EXPECT_FALSE(m.machine.probeResourceHealth("r", healthy));
        for (int i = 0; i < 3; i++) {
            m.machine.applyActiveHealthResults({{"r", false}}, {false});
            m.clock.advanceSecs(5);
        }
        EXPECT_EQ(m.state("r"), failClosed ? State::IDLE : State::ACTIVE) << failClosed;
    }
}

// probeResourceHealth is called directly here, with the check left disabled: "1" is healthy, "
// 0\n" is trimmed to unhealthy and "2" gives no outcome.
TEST(StateMachineCommandsTest, HealthProbes) {
    struct Case {
        const char* command;
        bool outcome;
        bool healthy;
    };
    for (const auto& c : std::vector<Case>{{"echo 1 #", true, true}, {"printf ' 0\\n' #", true, false}, {"echo 2 #", false, false}}) {
        auto node = makeNode("a", {{"r", 1}, {"idle", 1}});
        node.activeHealthCheck.runCmd = c.command;
        DrivenMachine m(node);
        ASSERT_TRUE(m.tickUntil("r", State::ACTIVE));
        // Preset to the opposite of the expected answer, so a match proves the probe wrote it.
        bool healthy = !c.healthy;
        EXPECT_EQ(m.machine.probeResourceHealth("r", healthy), c.outcome) << c.command;
        if (c.outcome) {
            EXPECT_EQ(healthy, c.healthy) << c.command;
        }
        // An id the node does not hold gives no outcome.
        EXPECT_FALSE(m.machine.probeResourceHealth("missing", healthy));
    }
}

TEST(StateMachineCommandsTest, PeriodicCommands) {
    TestSupport::ScratchDirectory scratch;
    const std::string runs = scratch.file("runs");
    const std::string output = scratch.file("output");
    // Only the external_token_range entry is taken; the other key is ignored.
    writeText(output, R"([{"key":"other","value":"x"},{"key":"external_token_range","value":"5000-9000"}])");
    LogCapture log;
    auto node = offWireNode("p");
    ConfigurationObjects::NsmNodePeriodic range;
    range.id = "range";
    range.intervalSecs = 0;  // every second
    // Each run appends a line to runs so the test can count runs, then prints the JSON held in
    // output.
    range.command = "echo run >> " + nsm::shellQuote(runs) + "; cat " + nsm::shellQuote(output);
    ConfigurationObjects::NsmNodePeriodic failing;
    failing.id = "failing";
    // Prints a range but exits 3; the check after the warning shows this output is not applied,
    // because the range stays 5000-9000.
    failing.command = "echo '[{\"key\":\"external_token_range\",\"value\":\"1-2\"}]'; exit 3";
    node.periodics = {range, failing};
    nsm::StateMachine machine;
    ASSERT_TRUE(ElectionTestSupport::setUp(machine, node));
    ASSERT_TRUE(machine.start());
    ASSERT_TRUE(waitUntil([&] { return machine.getExternalTokenRange() == "5000-9000"; }, kWaitMs));
    // Two or more lines show the command repeats rather than running once.
    ASSERT_TRUE(waitUntil([&] { return ElectionTestSupport::linesIn(runs) >= 2; }, kWaitMs));
    ASSERT_TRUE(waitUntil([&] { return log.count(LogCapture::Warning, "nsm", "periodic \"failing\" exited with code 3") >= 1; },
                          kWaitMs));
    EXPECT_EQ(machine.getExternalTokenRange(), "5000-9000");

    // An empty value clears the range; the range survives stop.
    writeText(output, R"([{"key":"external_token_range","value":""}])");
    ASSERT_TRUE(waitUntil([&] { return machine.getExternalTokenRange().empty(); }, kWaitMs));
    writeText(output, R"([{"key":"external_token_range","value":"7000-9000"}])");
    ASSERT_TRUE(waitUntil([&] { return machine.getExternalTokenRange() == "7000-9000"; }, kWaitMs));
    machine.stop();
    EXPECT_EQ(machine.getExternalTokenRange(), "7000-9000");
}

TEST(StateMachineCommandsTest, StopEndsAPeriodicCommandThatNeverEnds) {
    TestSupport::ScratchDirectory scratch;
    const std::string started = scratch.file("started");
    auto node = offWireNode("p");
    ConfigurationObjects::NsmNodePeriodic endless;
    endless.id = "endless";
    // The file marks that the command has started; sleep 600 keeps it running far longer than any
    // wait here.
    endless.command = "touch " + nsm::shellQuote(started) + "; sleep 600";
    node.periodics = {endless};
    nsm::StateMachine machine;
    ASSERT_TRUE(ElectionTestSupport::setUp(machine, node));
    ASSERT_TRUE(machine.start());
    // Waiting for the file makes stop run while the command is still executing.
    ASSERT_TRUE(waitUntil([&] { return std::ifstream(started).good(); }, kWaitMs));
    machine.stop();  // returns only once the command's thread has ended
    EXPECT_FALSE(machine.isRunning());
}

}  // namespace
