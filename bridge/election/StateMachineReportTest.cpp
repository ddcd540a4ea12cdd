// The node's status document, its file, command and upload, and the console
// dumps.

#include "bridge/election/StateMachine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/election/ElectionTestSupport.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "common/testing/TimingForTests.h"
#include "tessal/transport/testing/TestHttpResponder.h"

namespace {

using ConfigurationObjects::json;
using ElectionTestSupport::DrivenMachine;
using ElectionTestSupport::makeNode;
using nsm::State;
using TestSupport::LogCapture;
using TimingForTests::waitUntil;

// Upper bound for waiting on background work such as the start-up write, the command and the
// upload.
constexpr int kReportWaitMs = 30000;

// Collects the keys in the order the object yields them; the expected lists below are
// alphabetical, so each check fixes both the set of keys and that order.
std::vector<std::string> keysOf(const json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) {
        keys.push_back(it.key());
    }
    return keys;
}

TEST(StateMachineReportTest, DocumentOfTheNodeAndItsResources) {
    auto node = makeNode("a", {{"held", 7}, {"peer", 1}});
    node.domainId = "d1";
    node.statusReport.intervalSecs = 0;
    DrivenMachine m(node);
    ASSERT_TRUE(m.tickUntil("held", State::ACTIVE));
    // The token 5 << 24 puts priority byte 5 above the local priority 1 of "peer", so this node
    // records "b" as its owner and leaves it idle, as checked further down.
    m.hear(json{{"i", "b"}, {"r", json::array({json{{"r", "peer"}, {"s", 3}, {"t", 5 << 24}}})}});

    json doc;
    ASSERT_TRUE(m.machine.buildStatusReport(doc));
    EXPECT_EQ(keysOf(doc), (std::vector<std::string>{"address", "deviceId", "domainId", "hostName", "id",
                                                     "lastUpdated", "nextUpdate", "resources", "startedAt", "traffic",
                                                     "uptime"}));
    EXPECT_EQ(doc["id"], "a");
    EXPECT_EQ(doc["domainId"], "d1");
    EXPECT_EQ(doc["uptime"], 0);
    EXPECT_EQ(keysOf(doc["traffic"]), (std::vector<std::string>{"bytesRx", "bytesTx", "errorsRx", "kbpsRx", "kbpsTx"}));
    // "nextUpdate" is the building time plus 3 s with a period of 0.
    const std::string updated = doc["lastUpdated"];
    const std::string next = doc["nextUpdate"];
    // Both stamps hold the hour, minute and second at offsets 11, 14 and 17; only their lengths
    // differ, 24 and 20.
    ASSERT_EQ(updated.size(), 24u);
    ASSERT_EQ(next.size(), 20u);
    // Turns the time of day into seconds since midnight, e.g. "...T23:59:58..." gives 86398.
    const auto seconds = [](const std::string& t) { return std::stoi(t.substr(11, 2)) * 3600 + std::stoi(t.substr(14, 2)) * 60 + std::stoi(t.substr(17, 2)); };
    // Adding 86400 before the modulo covers a build just before midnight: next 00:00:01 (1)
    // against updated 23:59:58 (86398) gives (1 - 86398 + 86400) % 86400 = 3.
    EXPECT_EQ((seconds(next) - seconds(updated) + 86400) % 86400, 3);

    const json& resources = doc["resources"];
    // Resources appear in id order, so "held" comes before "peer".
    ASSERT_EQ(resources.size(), 2u);
    EXPECT_EQ(keysOf(resources[0]), (std::vector<std::string>{"id", "localState", "owner", "txSuspended"}));
    EXPECT_EQ(resources[0]["localState"], "active");
    EXPECT_EQ(resources[0]["owner"], "a");
    EXPECT_EQ(resources[1]["id"], "peer");
    EXPECT_EQ(resources[1]["owner"], "b");
    EXPECT_EQ(resources[1]["localState"], "idle");

    // A fresh machine ticked once has "held" idle with no holder; detail adds its priority and
    // token to the entry.
    auto detailed = node;
    detailed.statusReport.includeResourceDetail = true;
    DrivenMachine d(detailed);
    d.tick();
    ASSERT_TRUE(d.machine.buildStatusReport(doc));
    EXPECT_EQ(keysOf(doc["resources"][0]),
              (std::vector<std::string>{"id", "localState", "owner", "priority", "token", "txSuspended"}));
    EXPECT_EQ(doc["resources"][0]["priority"], 7);
    EXPECT_EQ(doc["resources"][0]["localState"], "idle");
    EXPECT_EQ(doc["resources"][0]["owner"], "");  // no holder known
}

TEST(StateMachineReportTest, FileCommandAndUploadAtStartAndOnRequests) {
    TestSupport::ScratchDirectory scratch;
    TestSupport::TestHttpResponder sink;
    ASSERT_TRUE(sink.start());
    // The space in the name checks that the command still receives the path as a single argument.
    const std::string file = scratch.file("node status.json");
    const std::string writes = scratch.file("writes");
    LogCapture log;
    auto node = makeNode("a", {{"r", 1}});
    // Off the wire: the gate says "0".
    node.electionGate.enabled = true;
    node.electionGate.runCmd = "echo 0";
    node.statusReport.enabled = true;
    node.statusReport.fileName = file;
    node.statusReport.intervalSecs = 60;
    node.statusReport.immediate.enabled = true;
    node.statusReport.immediate.minIntervalSecs = 3;
    // The command gets the file name as one word.
    node.scripts.onStatusReport = "sh -c 'test -f \"$1\" && echo w >> " + nsm::shellQuote(writes) + "' x";
    node.statusUpload.baseUrl = sink.url() + "up/";
    node.statusUpload.apiKey = "key-1";
    nsm::StateMachine machine;
    ASSERT_TRUE(ElectionTestSupport::setUp(machine, node));
    ASSERT_TRUE(machine.start());
    // The upload target is the configured base URL with "nsm" appended.
    EXPECT_EQ(log.count(LogCapture::Info, "nsm", "status report POST enabled -> " + sink.url() + "up/nsm (timeout 3 sec(s))"),
              1u);
    EXPECT_EQ(log.count(LogCapture::Info, "nsm",
                        "status report immediate updates enabled (min interval 3 sec(s), state=yes owner=yes)"),
              1u);

    // The start-up write, at once.
    ASSERT_TRUE(waitUntil([&] { return ElectionTestSupport::linesIn(writes) == 1; }, kReportWaitMs));
    std::ifstream in(file);
    const json doc = json::parse(in, nullptr, false);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["id"], "a");
    ASSERT_TRUE(sink.waitFor([&] { return sink.requests().size() == 1; }, kReportWaitMs));
    const auto request = sink.requests()[0];
    EXPECT_EQ(request.target, "/up/nsm");
    EXPECT_EQ(request.headers.at("x-tessal-api-key"), "key-1");
    // The announced next update equals intervalSecs, 60.
    EXPECT_EQ(request.headers.at("x-tessal-next-update"), "60");
    EXPECT_EQ(json::parse(request.body, nullptr, false)["id"], "a");

    // Three requests within the minimum interval: one delayed write.
    for (int i = 0; i < 3; i++) {
        machine.requestStatusReportUpdate("stateChange", false);
    }
    // All three requests collapse into a single delayed write, the second line.
    ASSERT_TRUE(waitUntil([&] { return ElectionTestSupport::linesIn(writes) == 2; }, kReportWaitMs));
    // A further request with the reason "startup" and true yields exactly one more write.
    machine.requestStatusReportUpdate("startup", true);
    ASSERT_TRUE(waitUntil([&] { return ElectionTestSupport::linesIn(writes) == 3; }, kReportWaitMs));
    machine.stop();
    // No further write is made by the time stop() returns.
    EXPECT_EQ(ElectionTestSupport::linesIn(writes), 3u);
}

TEST(StateMachineReportTest, WithoutAMinimumIntervalChangesRequestNothing) {
    TestSupport::ScratchDirectory scratch;
    const std::string writes = scratch.file("writes");
    LogCapture log;
    auto node = makeNode("a", {{"r", 1}});
    node.statusReport.enabled = true;
    node.statusReport.fileName = scratch.file("s.json");
    node.statusReport.immediate.enabled = true;
    // A minimum interval of 0 leaves immediate requests without effect even though they are
    // enabled.
    node.statusReport.immediate.minIntervalSecs = 0;
    // The trailing " #" turns whatever the machine appends into a shell comment, so only the echo
    // runs.
    node.statusReport.runCmd = "echo w >> " + nsm::shellQuote(writes) + " #";
    DrivenMachine m(node);
    ASSERT_TRUE(m.tickUntil("r", State::ACTIVE));
    m.machine.requestStatusReportUpdate("ownerChange", false);
    EXPECT_EQ(ElectionTestSupport::linesIn(writes), 0u);
    // A failing file is a warning; nothing else runs.
    auto broken = node;
    // The directory "missing" does not exist, so opening the file fails.
    broken.statusReport.fileName = scratch.file("missing/s.json");
    DrivenMachine b(broken);
    b.machine.writeStatusReport();
    EXPECT_EQ(log.count(LogCapture::Warning, "nsm",
                        "status report: cannot open \"" + broken.statusReport.fileName + "\" for write"),
              1u);
    // After the failed write, the configured command was not run either.
    EXPECT_EQ(ElectionTestSupport::linesIn(writes), 0u);
}

// The file an operator prepared keeps its mode, and a link to it stays a
// link to the written document.
TEST(StateMachineReportTest, TheFileKeepsItsModeAndItsLink) {
    struct Case {
        const char* what;
        bool throughLink;
        mode_t mode;
    };
    // Distinct modes for the two cases make a mode reset by the write visible.
    for (const Case& c : std::vector<Case>{{"file", false, 0640}, {"link", true, 0600}}) {
        SCOPED_TRACE(c.what);
        TestSupport::ScratchDirectory scratch;
        ASSERT_EQ(::mkdir(scratch.file("real").c_str(), 0755), 0);
        const std::string real = scratch.file("real/node.json");
        // The file exists with content before the write, so the write has to reuse it rather than
        // create it.
        std::ofstream(real) << "{}";
        ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
        const std::string named = c.throughLink ? scratch.file("node.json") : real;
        if (c.throughLink) {
            // The link target is relative and resolves against the link's own directory, scratch.
            ASSERT_EQ(::symlink("real/node.json", named.c_str()), 0);
        }
        auto node = makeNode("a", {{"r", 1}});
        node.statusReport.enabled = true;
        node.statusReport.fileName = named;
        DrivenMachine m(node);
        m.machine.writeStatusReport();

        struct stat status {};
        // lstat examines the name itself, which must still be a link in the link case; stat on the
        // target then checks the permission bits through the 07777 mask.
        ASSERT_EQ(::lstat(named.c_str(), &status), 0);
        EXPECT_EQ(S_ISLNK(status.st_mode), c.throughLink);
        ASSERT_EQ(::stat(real.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, c.mode);
        std::ifstream in(real);
        EXPECT_EQ(json::parse(in, nullptr, false)["id"], "a");
    }
}

TEST(StateMachineReportTest, ConsoleDumps) {
    // This id is 37 characters long, beyond the 28-character Resource column.
    auto node = makeNode("node-a", {{"held", 7}, {"a-resource-with-a-long-name-beyond-28", 1}});
    DrivenMachine m(node);
    ASSERT_TRUE(m.tickUntil("held", State::ACTIVE));
    std::ostringstream table;
    m.machine.showResources(table);
    std::istringstream lines(table.str());
    std::vector<std::string> rows;
    for (std::string line; std::getline(lines, line);) {
        rows.push_back(line);
    }
    // The four rows are the header, the separator and one row per resource in id order.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0],
              "Resource                    State             Owner               Pri   Tx      Token       ");
    // The columns are 28 + 18 + 20 + 6 + 8 + 12 = 92 characters, the width of the header.
    EXPECT_EQ(rows[1], std::string(92, '-'));
    // A value longer than its column pushes the rest of the row right.
    EXPECT_EQ(rows[2].substr(0, 37 + 18 + 20), "a-resource-with-a-long-name-beyond-28ACTIVE            node-a              ");
    // 80 is every column before Token; the token itself is drawn at random.
    EXPECT_EQ(rows[3].substr(0, 80), "held                        ACTIVE            node-a              7     on      ");

    std::ostringstream stats;
    m.machine.showStats(stats);
    const std::string text = stats.str();
    // rfind with position 0 can only match at the start, so this checks that the text begins with
    // the header block.
    EXPECT_EQ(text.rfind("\n--- NSM stats ---\nnode id..................node-a\nuptime secs..............0\n"
                         "running..................no\n",
                         0),
              0u);
    EXPECT_NE(text.find("wire encrypted...........no\nCoT wire.................no\nbytes tx.................0 (0 kbps)\n"),
              std::string::npos);
    // The stats end with the same resource table, preceded by a blank line.
    EXPECT_NE(text.find("task queue ops executed..0\n\n" + table.str() + "\n"), std::string::npos);
}

}  // namespace
