/*
 * Tests of the engine's SQLite database as a file under a scratch data directory, checked from
 * outside through the sqlite3 command-line tool once the engine has stopped. A killed process is
 * staged by running this same test program again as a child, through ChildEngine, with two
 * environment variables that select a mode of the disabled DISABLED_ChildEngine test. That child
 * writes a "ready" file and the parent kills it with SIGKILL, so the child's engine never stops.
 * The tests cover the clean-shutdown marker, rebuilding the event index from the files on disk,
 * saves made while "slowIo" refuses work, group timeline reports, and how the database type, the
 * policy switch and an environment variable decide whether a database opens.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/UtilsFiles.h"
#include "common/exec/TaskExecutor.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/TimingForTests.h"
#include "tessal/engine/Engine.h"
#include "tessal/engine/testing/TimelineFixturesForTests.h"
#include "tessal/engine/timeline/EventVerifier.h"
#include "tessal/group/testing/FakeGroupHost.h"
#include "tessal/media/recording/RiffUtils.h"

// The child's environment starts as a copy of this one, so the child runs under the same settings
// plus the two mode variables.
extern char** environ;

namespace {

using nlohmann::json;
using TestSupport::LogCapture;

// Selects the child's body: "hold" starts an engine and idles, and any other value runs the
// endless saves loop.
const char* const kChildModeVariable = "TESSAL_TEST_ENGINE_CHILD_MODE";
// The data directory the child uses for its policy, its database and its "ready" file, so it
// shares them with the parent test.
const char* const kChildDirVariable = "TESSAL_TEST_ENGINE_CHILD_DIR";

// Polls the condition through TimingForTests::waitUntil with a limit of 30000, for work that
// finishes on other threads or in another process.
bool eventually(const std::function<bool()>& condition) { return TimingForTests::waitUntil(condition, 30000); }

// True for any path stat can reach, whatever kind of file it is.
bool exists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

// The first column of the first row, as the stock sqlite3 tool prints it.
std::string sqliteTool(const std::string& database, const std::string& sql) {
    // The database path goes in single quotes and the SQL in double quotes, and stderr is merged,
    // so a tool error comes back as text that fails the comparison instead of an empty string.
    const std::string command = "sqlite3 '" + database + "' \"" + sql + "\" 2>&1";
    // When no shell can be started, the marker text returned never equals an expected value, so
    // the check fails.
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        return "<no sqlite3>";
    }
    std::string out;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0) {
        out.append(buffer, n);
    }
    ::pclose(p);
    // Trailing line ends are stripped so that results compare against bare values such as "1" or
    // "12".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

// A file database and signed timelines under dir; the identity is read from
// files there, so a child process signs with the same one.
json policyFor(const std::string& dir) {
    json p;
    p["dataDirectory"] = dir;
    p["security"]["certificate"]["certificate"] = "@file://" + dir + "/id.crt";
    p["security"]["certificate"]["key"] = "@file://" + dir + "/id.key";
    p["internals"]["watchdog"]["enabled"] = false;
    p["database"]["type"] = 2;
    // With timelines on, ended events are written under dir/timelines/<group> and indexed in
    // timeline_events.
    p["timelines"]["enabled"] = true;
    return p;
}

void writeIdentity(const std::string& dir) {
    // The certificate and key are written where policyFor points, before any engine, parent or
    // child, reads them.
    const auto id = TimelineTest::makeIdentity("engine");
    ASSERT_TRUE(Utils::replaceFile((dir + "/id.crt").c_str(), id.certificate));
    ASSERT_TRUE(Utils::replaceFile((dir + "/id.key").c_str(), id.privateKey));
}

// The caller owns the returned engine and gives it back through stopEngine; a rejected policy is
// only an EXPECT, so the engine still starts.
Engine* startEngine(const std::string& dir) {
    auto* engine = new Engine();
    engine->performInitialization();
    EXPECT_TRUE(engine->setPolicy(policyFor(dir).dump().c_str()));
    engine->start();
    return engine;
}

// The reverse of startEngine. Stopping is what closes the database, which sets shutdown_ok back to
// "1".
void stopEngine(Engine* engine) {
    engine->stop();
    engine->performCleanup();
    delete engine;
}

// Ends one signed audio event of 8000 samples on "engineMainQ"; its path.
std::string recordAudioEvent(Engine& engine, const char* group) {
    std::string path;
    // submitAndWait blocks until the task has run on "engineMainQ", so path is set when this
    // returns.
    engine.getMainExecutor()->submitAndWait("record", [&] {
        Timeline* timeline = engine.getTimelineManager()->getOrCreateTimeline(group, group);
        TimelineEvent* event = timeline->createEvent(1, TimelineEvent::mkAudio, 1, 0);
        event->setRecordingFormat(8000, 1);
        std::vector<int16_t> samples(8000, 1234);
        event->appendAudio(samples.data(), samples.size());
        // Dropping the uri's first seven characters leaves the file path, the same cut used for
        // the report's uri in the group test.
        path = event->uri.substr(7);
        // Ending the event saves it, through "slowIo" or inline when that executor refuses work.
        event->end();
        timeline->releaseReference();
    });
    return path;
}

// A WAV counts as whole when readRiff succeeds with an EventVerifier attached; none of the other
// outputs are requested.
bool verifies(const std::string& wav) {
    EventVerifier verifier;
    return RiffUtils::readRiff(wav.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &verifier, false, nullptr,
                               nullptr);
}

// This test program run again in a mode of its own; killed with SIGKILL when
// the guard goes.
class ChildEngine {
public:
    // Starts the child with only DISABLED_ChildEngine selected, adding the flag gtest needs to run
    // a disabled test.
    ChildEngine(const char* mode, const std::string& dir) {
        std::vector<std::string> variables;
        for (char** e = environ; *e != nullptr; e++) {
            variables.emplace_back(*e);
        }
        variables.push_back(std::string(kChildModeVariable) + "=" + mode);
        variables.push_back(std::string(kChildDirVariable) + "=" + dir);
        std::vector<char*> envp;
        for (auto& v : variables) {
            // Each pointer refers into a string in variables, which outlives the spawn call.
            envp.push_back(v.data());
        }
        envp.push_back(nullptr);
        // Through /proc/self/exe the child is this same test binary.
        std::string program = "/proc/self/exe";
        std::string filter = "--gtest_filter=EngineDatabaseTest.DISABLED_ChildEngine";
        std::string alsoDisabled = "--gtest_also_run_disabled_tests";
        char* argv[] = {program.data(), filter.data(), alsoDisabled.data(), nullptr};
        // A failed spawn leaves _pid at -1, so running() is false and the test's ASSERT stops it.
        if (::posix_spawn(&_pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
            _pid = -1;
        }
    }
    ~ChildEngine() { kill(); }
    bool running() const { return _pid > 0; }
    // SIGKILL stops the child without running its engine's stop. waitpid reaps it, so it has
    // stopped writing before the parent reads any files. Resetting _pid makes a second call, such
    // as the destructor's, do nothing.
    void kill() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            int status = 0;
            ::waitpid(_pid, &status, 0);
            _pid = -1;
        }
    }

private:
    pid_t _pid = -1;
};

class EngineDatabaseTest : public ::testing::Test {
protected:
    // Crypto is initialized before the identity is made. The database path is the file the engine
    // creates in the data directory.
    void SetUp() override {
        ASSERT_TRUE(CryptoTest::initialize());
        ASSERT_FALSE(scratch.path().empty());
        dir = scratch.path();
        writeIdentity(dir);
        database = dir + "/tessal-engine.sqlite";
    }
    void TearDown() override { Crypto::deinitialize(); }

    TestSupport::ScratchDirectory scratch;
    std::string dir;
    std::string database;
};

// Not run on its own: the body of the child processes below.
TEST_F(EngineDatabaseTest, DISABLED_ChildEngine) {
    // The variables come from ChildEngine; when this test is run directly without them, the
    // ASSERTs end it.
    const char* mode = std::getenv(kChildModeVariable);
    const char* childDir = std::getenv(kChildDirVariable);
    ASSERT_NE(mode, nullptr);
    ASSERT_NE(childDir, nullptr);
    Engine* engine = startEngine(childDir);
    const std::string ready = std::string(childDir) + "/ready";
    // "ready" is written only after start has returned, so the database is open and its marker
    // reads "0" when the parent kills the child.
    if (std::string(mode) == "hold") {
        Utils::replaceFile(ready.c_str(), "1");
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    // "saves": events, signed audio and application ones, one after another.
    for (int i = 0;; i++) {
        recordAudioEvent(*engine, "g1");
        engine->getMainExecutor()->submitAndWait("note", [&] {
            Timeline* timeline = engine->getTimelineManager()->getOrCreateTimeline("g1", "g1");
            TimelineEvent* event = timeline->createEvent(3, TimelineEvent::mkOther, 0, 0);
            event->setJsonAttachment(R"({"i":1})");
            event->end();
            timeline->releaseReference();
        });
        if (i == 5) {
            Utils::replaceFile(ready.c_str(), "1");
        }
    }
}

// The marker cycle: a clean stop leaves "1", a killed child leaves "0", and the next start logs
// the unexpected shutdown once and indexes the files that are readable.
TEST_F(EngineDatabaseTest, ShutdownMarkerFollowsTheProcess) {
    {
        LogCapture log;
        Engine* engine = startEngine(dir);
        EXPECT_EQ(log.count(ILogger::Info, "Engine", "database: detected previously unexpected shutdown"), 0u);
        ASSERT_NE(engine->getDatabase(), nullptr);
        // The open asks for a compaction at once, on "slowIo".
        EXPECT_TRUE(eventually([&] {
            return log.countContaining(ILogger::Debug, "database cleanup operation completed in") >= 1;
        }));
        stopEngine(engine);
    }
    EXPECT_EQ(sqliteTool(database, ".tables"), "engine_kv_pairs  timeline_events");
    // The number of timeline_events indexes the schema creates, counted by their name prefix.
    EXPECT_EQ(sqliteTool(database, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE "
                                   "'idx_timeline_events_%'"),
              "12");
    EXPECT_EQ(sqliteTool(database, "SELECT key_value FROM engine_kv_pairs WHERE key_name = 'shutdown_ok'"), "1");

    {
        // Kept in a scope so that the guard's destructor kills the child even when an ASSERT
        // returns early.
        ChildEngine child("hold", dir);
        ASSERT_TRUE(child.running());
        ASSERT_TRUE(eventually([&] { return exists(dir + "/ready"); }));
        child.kill();
    }
    // The killed child never closed its database, so the "0" that openDatabase wrote is still
    // there.
    EXPECT_EQ(sqliteTool(database, "SELECT key_value FROM engine_kv_pairs WHERE key_name = 'shutdown_ok'"), "0");

    // The next start rebuilds the rows from the files.
    const std::string group = dir + "/timelines/g1";
    ASSERT_TRUE(Utils::makeDirectories(group.c_str(), 0755));
    const int16_t samples[4] = {1, 2, 3, 4};
    // The file names become the event ids, so the index should hold exactly {j} and {w}.
    ASSERT_TRUE(RiffUtils::writeRiff((group + "/{w}.wav").c_str(), 1, 8000, samples, 4, nullptr, nullptr));
    ASSERT_TRUE(Utils::replaceFile((group + "/{j}.json").c_str(),
                                   R"({"tessalEvent":{"id":"{j}","type":3,"groupId":"g1","started":5}})"));
    // Truncated JSON: logged once as invalid metadata and left out of the index.
    ASSERT_TRUE(Utils::replaceFile((group + "/{bad}.json").c_str(), "{\"tessalEvent\":"));
    LogCapture log;
    Engine* engine = startEngine(dir);
    EXPECT_EQ(log.count(ILogger::Info, "Engine", "database: detected previously unexpected shutdown"), 1u);
    EXPECT_EQ(log.count(ILogger::Error, "TimelineManager", "database: invalid metadata in file '" + group +
                                                               "/{bad}.json'"),
              1u);
    stopEngine(engine);
    // The inner ORDER BY fixes the order group_concat joins the ids in.
    EXPECT_EQ(sqliteTool(database, "SELECT group_concat(event_id) FROM (SELECT event_id FROM timeline_events ORDER "
                                   "BY event_id)"),
              "{j},{w}");
    EXPECT_EQ(sqliteTool(database, "SELECT key_value FROM engine_kv_pairs WHERE key_name = 'shutdown_ok'"), "1");
}

// Both save paths, queued on "slowIo" and inline once that executor is disabled, must give a file
// that verifies and exactly one index row.
TEST_F(EngineDatabaseTest, SavesAtStopAreNotLost) {
    LogCapture log;
    Engine* engine = startEngine(dir);
    // One save queued on "slowIo", one made when that executor no longer
    // takes work (as during the engine's stop).
    const std::string queued = recordAudioEvent(*engine, "g1");
    engine->getSlowExecutor()->setEnabled(false);
    const std::string inline_ = recordAudioEvent(*engine, "g1");
    stopEngine(engine);
    // Exactly one save went each way.
    EXPECT_EQ(log.countContaining(ILogger::Debug, "inline i/o, signed, event"), 1u);
    EXPECT_EQ(log.countContaining(ILogger::Debug, "saved to disk offload"), 1u);
    for (const std::string& wav : {queued, inline_}) {
        EXPECT_TRUE(verifies(wav)) << wav;
        const std::string id = Utils::getFileNameWithoutExtension(wav.c_str());
        EXPECT_EQ(sqliteTool(database, "SELECT COUNT(*) FROM timeline_events WHERE event_id = '" + id + "'"), "1");
    }
}

// A child killed while saving may leave only whole files or dot-named temporary ones. The next
// start indexes one row per whole file and removes the temporary files.
TEST_F(EngineDatabaseTest, AKilledSaveLeavesOnlyWholeFiles) {
    {
        ChildEngine child("saves", dir);
        ASSERT_TRUE(child.running());
        ASSERT_TRUE(eventually([&] { return exists(dir + "/ready"); }));
        // A further 50 ms lets the saves continue, so the kill is likely to land in the middle of
        // a write.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        child.kill();
    }
    const std::string group = dir + "/timelines/g1";
    size_t whole = 0;
    for (const std::string& name : Utils::listFiles(group.c_str(), nullptr)) {
        if (name[0] == '.') {
            continue;  // a write the kill cut short, never renamed into place
        }
        const std::string path = group + "/" + name;
        if (Utils::getFileExtension(path.c_str()) == "wav") {
            EXPECT_TRUE(verifies(path)) << path;
        } else {
            // Parsing without exceptions turns unreadable text into a discarded value, which is
            // not an object, so the expectation fails and names the file.
            const json file = json::parse(Utils::readTextFile(path.c_str()), nullptr, false);
            EXPECT_TRUE(file.is_object() && file.contains("tessalEvent") && file.contains("signature")) << path;
        }
        whole++;
    }
    EXPECT_GE(whole, 12u);

    // The next start rebuilds the rows and clears what the kill left.
    Engine* engine = startEngine(dir);
    stopEngine(engine);
    for (const std::string& name : Utils::listFiles(group.c_str(), nullptr)) {
        EXPECT_NE(name[0], '.') << name;
    }
    // The row count equals the number of whole files, so no temporary leftover was indexed and no
    // whole file was missed.
    EXPECT_EQ(sqliteTool(database, "SELECT COUNT(*) FROM timeline_events"), std::to_string(whole));
}

// A raw group on loopback records an application event carrying JSON and three bytes, and its
// timeline report shows that event together with its signed metadata file.
TEST_F(EngineDatabaseTest, GroupsRecordAndReportTheirTimeline) {
    TestSupport::RecordingGroupNotifications groups;
    Engine* engine = startEngine(dir);
    engine->setGroupNotificationSubscriber(&groups);
    json g;
    g["type"] = 3;
    g["id"] = "raw1";
    g["name"] = "raw one";
    g["interfaceName"] = "lo";
    g["rx"]["address"] = "127.0.0.1";
    g["rx"]["port"] = 0;
    g["tx"]["address"] = "127.0.0.1";
    g["tx"]["port"] = 0;
    g["blockAdvertising"] = true;
    engine->createGroup(g.dump().c_str());
    ASSERT_TRUE(groups.waitFor("onGroupCreated"));

    // These bytes must come back in the report as the hex text "01020A".
    auto* bytes = new uint8_t[3]{0x01, 0x02, 0x0A};
    engine->addGroupTimelineEvent("raw1", R"({"what":"note"})", bytes, 3);
    ASSERT_TRUE(groups.waitFor("onGroupTimelineEventEnded"));
    // An empty task waited on behind the event's save on "slowIo", so the report is requested
    // after that save has been queued ahead of it.
    engine->getSlowExecutor()->submitAndWait("drain", [] {});
    engine->requestGroupTimelineReport("raw1", nullptr);
    ASSERT_TRUE(groups.waitFor("onGroupTimelineReport"));
    json report;
    // If more than one report arrives, the last one is used.
    for (const auto& e : groups.events()) {
        if (e.name == "onGroupTimelineReport") {
            report = json::parse(e.content);
        }
    }
    ASSERT_EQ(report["count"], 1) << report.dump();
    const json& event = report["events"][0];
    EXPECT_EQ(event["type"], 3);
    EXPECT_EQ(event["direction"], 0);
    EXPECT_EQ(event["groupName"], "raw one");
    EXPECT_EQ(event["blobAttachment"], "01020A");
    EXPECT_EQ(event["jsonAttachment"], json::parse(R"({"what":"note"})"));
    const std::string file = event["uri"].get<std::string>().substr(7);
    EXPECT_EQ(file, dir + "/timelines/raw1/" + event["id"].get<std::string>() + ".json");
    EXPECT_TRUE(json::parse(Utils::readTextFile(file.c_str())).contains("signature"));

    // The group is deleted before the engine stops.
    engine->deleteGroup("raw1");
    ASSERT_TRUE(groups.waitFor("onGroupDeleted"));
    stopEngine(engine);
}

// Each case starts and stops an engine with timelines off. Types 0, 1 and 7 open a database, and
// type 2 opens none while TESSAL_DISABLE_DATABASE is set. The log counts tie each case to its name
// or switch.
TEST_F(EngineDatabaseTest, DatabaseNamesAndSwitches) {
    LogCapture log;
    json p = policyFor(dir);
    p["timelines"]["enabled"] = false;
    struct Case {
        int type;
        bool force;
        const char* disable;  // TESSAL_DISABLE_DATABASE, null: unset
        bool open;
    };
    for (const auto& c : std::vector<Case>{{0, false, nullptr, true},
                                           {1, false, nullptr, true},
                                           {7, true, nullptr, true},
                                           {2, false, "yes", false},
                                           {2, false, "1", false}}) {
        // Set only for its own case and unset after it, so the variable never reaches the next
        // case.
        if (c.disable != nullptr) {
            ::setenv("TESSAL_DISABLE_DATABASE", c.disable, 1);
        }
        p["database"]["type"] = c.type;
        p["database"]["forceMaintenance"] = c.force;
        Engine engine;
        engine.performInitialization();
        ASSERT_TRUE(engine.setPolicy(p.dump().c_str()));
        engine.start();
        EXPECT_EQ(engine.getDatabase() != nullptr, c.open) << c.type;
        engine.stop();
        engine.performCleanup();
        ::unsetenv("TESSAL_DISABLE_DATABASE");
    }
    // One warning for each of the two cases that set the variable.
    EXPECT_EQ(log.count(ILogger::Warning, "Engine", "database operation has been disabled by environment"), 2u);
    // Only the type 7 case sets forceMaintenance.
    EXPECT_EQ(log.count(ILogger::Info, "Engine", "forcing database maintenance as per policy"), 1u);
    // The only type 2 cases had the database disabled, so no file database was created.
    EXPECT_FALSE(exists(database));  // only memory and temporary databases were opened
    EXPECT_GE(log.count(ILogger::Debug, "Engine", "opening database ':memory:'"), 2u);
    EXPECT_EQ(log.count(ILogger::Debug, "Engine", "opening database ':pagedmemory:'"), 1u);
}

}  // namespace
