// Runs tessalbridged as a process and looks at its exit code and output.

#include "bridge/config/BridgingServerConfigurationLoader.h"
#include "bridge/daemon/server/DaemonTestSupport.h"
#include "common/crypto/CryptoTestSupport.h"
#include "common/sys/InstanceLock.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "common/testing/TimingForTests.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using DaemonTestSupport::connectTo;
using DaemonTestSupport::Daemon;
using DaemonTestSupport::freePort;
using DaemonTestSupport::kDeadlineMs;
using TimingForTests::waitUntil;

// Holds no members of its own: each test writes configurations and output files into the fixture's
// scratch directory, and a Daemon still running when it goes out of scope is killed with SIGKILL
// and reaped.
class DaemonProcessTest : public DaemonTestSupport::DaemonFixture {};

// --version wins even when a malformed log level comes before it or an unknown argument after it:
// exit 0 and the version alone on the output.
TEST_F(DaemonProcessTest, VersionUsageAndMissingConfiguration) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"-loglevel:9", "--version"}, {"-ll:abc", "--version", "-fips"}}) {
        Daemon d(outputFile("version"), args);
        ASSERT_EQ(d.waitForExit(), 0);
        EXPECT_EQ(d.output(), std::string(TESSAL_DAEMON_VERSION) + "\n");
    }

    // -fips on its own is an unknown argument, so the run ends with exit 1 and the output begins
    // with the usage line.
    Daemon fips(outputFile("fips"), {"-fips"});
    ASSERT_EQ(fips.waitForExit(), 1);
    EXPECT_EQ(fips.output().rfind("usage: tessalbridged ", 0), 0u) << fips.output();
    EXPECT_NE(fips.output().find("[-cfg:<"), std::string::npos);

    // With no -cfg: (or an empty one) the daemon falls back to the default path, so a real file
    // there would turn these failures into a load.
    if (::access("/etc/tessalbridged/tessalbridged_conf.json", R_OK) == 0) {
        GTEST_SKIP() << "this machine has a daemon configuration at the default path";
    }
    // No argument and an empty -cfg: both end up loading the empty name '' and report why the
    // default path was not used.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"-cfg:"}}) {
        Daemon none(outputFile("none"), args);
        ASSERT_EQ(none.waitForExit(), 1);
        EXPECT_NE(none.output().find("loading configuration from ''"), std::string::npos) << none.output();
        EXPECT_NE(none.output().find("failed to load configuration ''"), std::string::npos) << none.output();
        EXPECT_NE(none.output().find("no configuration file given with -cfg: and the default "
                                     "'/etc/tessalbridged/tessalbridged_conf.json' cannot be opened: "),
                  std::string::npos)
            << none.output();
        // The version banner is written before the configuration is read, so it appears even when
        // loading fails.
        EXPECT_NE(none.output().find("Tessal Bridge version " TESSAL_DAEMON_VERSION " "), std::string::npos);
    }
}

// Each way a configuration fails to load: the reason, then the line every
// failure ends with, exit code 1, and nothing of the file's text (which here
// holds a would-be key) in the output.
TEST_F(DaemonProcessTest, ConfigurationLoadFailuresSayWhy) {
    // One failing configuration: `name` names its output file, `path` is what -cfg: gets, `reason`
    // is the text expected after "E/main: ".
    struct Case {
        std::string name;
        std::string path;
        std::string reason;
    };
    // Never written, so reading it fails with ENOENT.
    const std::string missing = _scratch.file("missing.json");
    // In the malformed case the parser stops at column 15, the first letter of the unquoted value
    // after "k":, which is the byte the reason names.
    const std::vector<Case> cases{
        {"missing", missing, "cannot read configuration file '" + missing + "': No such file or directory"},
        {"directory", _scratch.path(), "cannot read configuration file '" + _scratch.path() + "': Is a directory"},
        {"malformed", writeFile("malformed.json", "{\"id\":\"x\",\"k\":s3cret}"),
         "is not valid JSON: parse error at line 1, column 15: syntax error while parsing value - invalid literal "
         "(byte 15)"},
        {"nopolicy", writeFile("nopolicy.json", "{\"id\":\"x\",\"certStorePasswordHex\":\"s3cret\"}"),
         "lacks the required member 'enginePolicy'"},
    };
    for (const Case& c : cases) {
        Daemon d(outputFile(c.name), {"-cfg:" + c.path});
        ASSERT_EQ(d.waitForExit(), 1) << c.name;
        const std::string out = d.output();
        // A reason that starts with "cannot" is logged as it stands; any other follows
        // "configuration file '<path>' ". For example, nopolicy expects "E/main: configuration
        // file '<path>' lacks the required member 'enginePolicy'".
        const size_t why = out.find("E/main: " + (c.reason.rfind("cannot", 0) == 0
                                                      ? c.reason
                                                      : "configuration file '" + c.path + "' " + c.reason));
        const size_t end = out.find("E/main: exception while loading configuration from '" + c.path + "'");
        ASSERT_NE(why, std::string::npos) << c.name << "\n" << out;
        ASSERT_NE(end, std::string::npos) << c.name << "\n" << out;
        // The specific reason must come before the general exception line, not after it.
        EXPECT_LT(why, end) << c.name;
        EXPECT_NE(out.find("F/main: failed to load configuration '" + c.path + "'"), std::string::npos) << out;
        // Neither the JSON parse error nor any other message may echo the file's content.
        EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    }
}

TEST_F(DaemonProcessTest, InstanceGuardRefusesASecondDaemonOnTheSameConfiguration) {
    // An id of this run's own: the guard's lock file is machine-wide, and
    // another run of this test elsewhere must not hold the same one.
    const std::string path = configuration("guarded-" + std::to_string(::getpid()));
    // The hash is computed here from the same file so that it can be matched against the line the
    // daemon logs.
    ConfigurationObjects::BridgingServerConfiguration loaded;
    ASSERT_TRUE(ConfigurationObjects::loadBridgingServerConfiguration(path.c_str(), loaded));
    const std::string hash = ConfigurationObjects::configurationHash(loaded);

    // This test holds the guard of that configuration, as a first daemon would.
    Utils::InstanceLock guard;
    // Taken here and kept for the rest of the test, so the second daemon is expected to find the
    // guard held and refuse to run.
    ASSERT_EQ(guard.acquire("ZVK.JQZ", hash), Utils::InstanceLock::kHeld);

    // -mrs:1 bounds the run in case the guard is acquired after all, so the test cannot hang.
    Daemon second(outputFile("second"), {"-cfg:" + path, "-mrs:1"});
    ASSERT_EQ(second.waitForExit(), 1);
    EXPECT_NE(second.output().find("configuration hash: " + hash), std::string::npos) << second.output();
    EXPECT_NE(second.output().find("failed to acquire process instance guard for config hash '" + hash +
                                   "'  - is another instance of Tessal Bridge already running with the same "
                                   "configuration?"),
              std::string::npos)
        << second.output();

    // With -allowmulti the guard is skipped: no refusal, and no hash line either, since the hash
    // is only logged on the way to the guard.
    Daemon multi(outputFile("multi"), {"-cfg:" + path, "-allowmulti", "-mrs:1"});
    // Its exit code is not checked; only the absence of the guard messages matters.
    multi.waitForExit();
    EXPECT_EQ(multi.output().find("failed to acquire process instance guard"), std::string::npos) << multi.output();
    EXPECT_EQ(multi.output().find("configuration hash:"), std::string::npos);
}

// The status report as last written; false while there is none or it does
// not parse.
bool readReport(const std::string& path, ConfigurationObjects::json& report) {
    // A missing file reads as empty text, and an empty or half-written file does not parse, so
    // both return false.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    // With exceptions turned off, a parse failure yields a discarded value instead of throwing.
    report = ConfigurationObjects::json::parse(s.str(), nullptr, false);
    return !report.is_discarded() && report.is_object();
}

// The scratch directory given as the FIPS path is refused, so the bridge server does not start and
// the daemon exits 1.
TEST_F(DaemonProcessTest, RefusedFipsModeEndsTheRunWithExitOne) {
    // The forced report of the main program tells of the failed start.
    const std::string status = _scratch.file("fips-status.json");
    const std::string path =
        configuration("fips", R"(,"fipsCrypto":{"enabled":true,"path":")" + _scratch.path() +
                                  R"("},"statusReport":{"enabled":true,"fileName":")" + status + R"("})");
    Daemon d(outputFile("fips"), {"-cfg:" + path});
    ASSERT_EQ(d.waitForExit(), 1);
    EXPECT_NE(d.output().find("failed to set FIPS crypto"), std::string::npos) << d.output();

    ConfigurationObjects::json report;
    // The report is still written because the main program forces one after the server's start,
    // whether or not that start succeeded.
    ASSERT_TRUE(readReport(status, report)) << d.output();
    EXPECT_EQ(report["bridgeCoreRunning"], false);
    EXPECT_EQ(report["id"], "fips");
    EXPECT_EQ(report["version"], TESSAL_DAEMON_VERSION);
    for (const char* key : {"ts", "uptime", "deviceId", "hostName"}) {
        EXPECT_TRUE(report.contains(key)) << key;
    }
    // These members come from the bridge server's body, which a server that never ran does not
    // supply.
    for (const char* key : {"queue", "healthChecks", "groups", "bridges", "nsm", "resources"}) {
        EXPECT_FALSE(report.contains(key)) << key;
    }
}

TEST_F(DaemonProcessTest, ServiceRunsAnswersHealthChecksAndStopsInOrderOnSigterm) {
    const int port = freePort();
    const std::string path = runnableConfiguration(
        "service", R"(,"externalHealthCheckResponder":{"listenPort":)" + std::to_string(port) + "}");
    // -ll:4 makes the health-check count line visible.
    Daemon d(outputFile("service"), {"-cfg:" + path, "-ll:4"});
    ASSERT_TRUE(d.waitForOutput("reached non-interactive running state")) << d.output();

    // Each connect counts as one health check; the responder closes without sending anything, so
    // poll wakes and read returns 0, meaning end of stream.
    for (int i = 0; i < 10; ++i) {
        int fd = -1;
        // Retried until the responder accepts, since it may not be listening yet when the
        // running-state line appears.
        ASSERT_TRUE(waitUntil([&] { return (fd = connectTo(port)) >= 0; }, kDeadlineMs));
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, kDeadlineMs), 1);
        char b[8];
        EXPECT_EQ(::read(fd, b, sizeof(b)), 0);  // closed without data
        ::close(fd);
    }
    // The daemon logs a running total, and after ten connects it must reach 10.
    EXPECT_TRUE(d.waitForOutput(" 10 health checks on port " + std::to_string(port) + " so far")) << d.output();

    // A second SIGTERM during the stop changes nothing; the stop ends before
    // the hung-shutdown watchdog would kill the process.
    d.signal(SIGTERM);
    // onStopSignal ignores further signals of its kind once the first has arrived, so the second
    // SIGTERM neither interrupts nor repeats the stop.
    d.signal(SIGTERM);
    ASSERT_EQ(d.waitForExit(), 0) << d.output();
    // The watchdog's message would show that shutdown took more than 10 s.
    EXPECT_EQ(d.output().find("hung shutdown"), std::string::npos);
}

// A stop signal at any point of the service run's start-up stops the daemon
// in order once it has started (its handler is in place before the first
// line is written); SIGINT and SIGTERM take turns over the lines. The timed
// run keeps the signals' default action.
TEST_F(DaemonProcessTest, StopSignalDuringStartUpStopsInOrder) {
    // The same configuration serves every case; each case starts a fresh daemon on it.
    const std::string path = runnableConfiguration("startup");
    struct Case {
        const char* line;
        int signalNumber;
    };
    int run = 0;
    // The lines follow the order of start-up, and each case signals after its line has been
    // written, so a signal at each stage is covered.
    for (const Case& c : std::vector<Case>{
             {"ZVK JQZ [", SIGINT},
             {"configuration hash: ", SIGTERM},
             {"Tessal Engine version", SIGINT},
             {"run state transitioning from rsStopped to rsStarting", SIGTERM},
         }) {
        // Labels any failure inside this iteration with the line it waited for.
        SCOPED_TRACE(c.line);
        // A file of its own: the line looked for must not be the last run's.
        Daemon d(outputFile("startup-" + std::to_string(run++)), {"-cfg:" + path, "-ll:4"});
        ASSERT_TRUE(d.waitForOutput(c.line)) << d.output();
        d.signal(c.signalNumber);
        ASSERT_EQ(d.waitForExit(), 0) << d.output();
        // Even when signalled early, the daemon still reaches the running state and only then
        // stops, with exit 0.
        EXPECT_NE(d.output().find("reached non-interactive running state"), std::string::npos) << d.output();
        EXPECT_NE(d.output().find("stopping..."), std::string::npos) << d.output();
    }

    // -mrs:600 selects the timed run, where the stop handler is not kept, so SIGTERM ends the
    // process by its default action.
    Daemon timed(outputFile("startup-timed"), {"-cfg:" + path, "-mrs:600", "-ll:4"});
    ASSERT_TRUE(timed.waitForOutput("running in non-interactive mode")) << timed.output();
    timed.signal(SIGTERM);
    // waitForExit returns -1 only when the process was ended by a signal.
    EXPECT_EQ(timed.waitForExit(), -1) << "ended by the signal itself";
}

// Without bridges and election nodes: both producers write the file whole,
// every detail flag on, its command runs, and the health-check count follows
// the connects.
TEST_F(DaemonProcessTest, StatusFileOfADaemonWithoutBridges) {
    using ConfigurationObjects::json;
    const int port = freePort();
    const std::string status = _scratch.file("status.json");
    const std::string copy = _scratch.file("status-copy.json");
    // intervalSecs 1 keeps reports coming quickly. runCmd copies the report, with ${fn} standing
    // for its file name, as the copy check below confirms.
    const std::string path = runnableConfiguration(
        "status", R"(,"externalHealthCheckResponder":{"listenPort":)" + std::to_string(port) +
                      R"(},"statusReport":{"enabled":true,"intervalSecs":1,"fileName":")" + status +
                      R"(","runCmd":"cp ${fn} )" + copy +
                      R"(","includeGroupDetail":true,"includeBridgeDetail":true,"includeBridgeGroupDetail":true})");
    Daemon d(outputFile("status"), {"-cfg:" + path});

    // The bridge server's own report (no bridgeCoreRunning), and the main
    // program's with the server's body in it.
    json report;
    json serverReport;
    json mainReport;
    // Both producers write the same file. A report without "queue" is skipped, and one with
    // "bridgeCoreRunning" belongs to the main program. The loop waits until a copy of each has
    // been seen.
    ASSERT_TRUE(waitUntil(
        [&] {
            if (readReport(status, report) && report.contains("queue")) {
                (report.contains("bridgeCoreRunning") ? mainReport : serverReport) = report;
            }
            return serverReport.is_object() && mainReport.is_object();
        },
        kDeadlineMs))
        << d.output();
    EXPECT_EQ(mainReport["bridgeCoreRunning"], true);
    for (const json* r : {&serverReport, &mainReport}) {
        EXPECT_EQ((*r)["id"], "status");
        EXPECT_EQ((*r)["version"], TESSAL_DAEMON_VERSION);
        EXPECT_TRUE((*r)["ts"].is_number_unsigned());
        EXPECT_TRUE((*r)["uptime"].is_number_unsigned());
        EXPECT_TRUE((*r)["systemCpuLoad"].is_number());
        EXPECT_TRUE((*r)["deviceId"].is_string());
        EXPECT_TRUE((*r)["hostName"].is_string());
        EXPECT_EQ((*r)["groups"], json::parse(R"({"count":0,"detail":[]})"));
        EXPECT_EQ((*r)["bridges"], json::parse(R"({"count":0,"detail":[]})"));
        EXPECT_EQ((*r)["nsm"], json::parse(R"({"nodes":[]})"));
        EXPECT_EQ((*r)["resources"], json::array());
        // There are no bridges, but the queue has already run operations by the time the first
        // report is written.
        EXPECT_GT((*r)["queue"]["ops"]["count"].get<uint64_t>(), 0u);
        // The exact member counts, 12 for the queue and 3 for health checks, pin the layout of the
        // report.
        EXPECT_EQ((*r)["queue"].size(), 12u);
        EXPECT_EQ((*r)["healthChecks"].size(), 3u);
    }
    // The copy appears only if runCmd actually ran after a write.
    EXPECT_TRUE(waitUntil([&] { return readReport(copy, report) && report.contains("id"); }, kDeadlineMs));

    const int k = 3;
    for (int i = 0; i < k; ++i) {
        int fd = -1;
        ASSERT_TRUE(waitUntil([&] { return (fd = connectTo(port)) >= 0; }, kDeadlineMs));
        ::close(fd);
    }
    // Nothing else connects to this port, so the count must equal k exactly, that is 3.
    EXPECT_TRUE(waitUntil(
        [&] { return readReport(status, report) && report["healthChecks"]["count"] == k; }, kDeadlineMs))
        << report.dump();

    d.signal(SIGTERM);
    EXPECT_EQ(d.waitForExit(), 0) << d.output();
    // No write failure of the report may have been logged at any point up to the orderly stop.
    EXPECT_EQ(d.output().find("failed to write status report"), std::string::npos);
}

TEST_F(DaemonProcessTest, SecondDaemonOnTheSameConfigurationIsRefusedUnlessAllowed) {
    const std::string path = runnableConfiguration("pair");
    Daemon first(outputFile("first"), {"-cfg:" + path});
    // The first daemon must be fully running, holding its guard, before the second one starts.
    ASSERT_TRUE(first.waitForOutput("reached non-interactive running state")) << first.output();

    Daemon second(outputFile("second"), {"-cfg:" + path});
    ASSERT_EQ(second.waitForExit(), 1);
    EXPECT_NE(second.output().find("failed to acquire process instance guard"), std::string::npos);

    Daemon multi(outputFile("multi"), {"-cfg:" + path, "-allowmulti"});
    ASSERT_TRUE(multi.waitForOutput("reached non-interactive running state")) << multi.output();
    // Both daemons are stopped with SIGINT, and each must end with exit 0 on its own.
    multi.signal(SIGINT);
    first.signal(SIGINT);
    EXPECT_EQ(multi.waitForExit(), 0);
    EXPECT_EQ(first.waitForExit(), 0);
}

TEST_F(DaemonProcessTest, ConsoleHelpAndQuit) {
    // true gives the daemon a pipe on standard input, so the test can type commands.
    Daemon d(outputFile("console"), {"-cfg:" + runnableConfiguration("console"), "-interactive"}, true);
    ASSERT_TRUE(d.waitForOutput("tessalbridge> ")) << d.output();
    // "s " with its trailing space is sent before the help requests; the test then waits for the
    // help text to appear twice.
    d.type("s \nhelp\n?\n");
    const char* help =
        "?.....................help\n"
        "q.....................quit\n"
        "cfg...................show configuration\n"
        "lm....................log mute\n"
        "lu....................log unmute\n"
        "s.....................show stats\n"
        "b.....................show bridges\n";
    // "help" and "?" both print it.
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string out = d.output();
            const size_t first = out.find(help);
            // The second search starts one past the first match, so finding the text again proves
            // two printings.
            return first != std::string::npos && out.find(help, first + 1) != std::string::npos;
        },
        kDeadlineMs))
        << d.output();
    // "q" ends the console, and the daemon stops in order with exit 0.
    d.type("q\n");
    ASSERT_EQ(d.waitForExit(), 0) << d.output();
}

// At the end of its input the console stops prompting; the daemon runs on
// and stops in order on SIGTERM.
TEST_F(DaemonProcessTest, ConsoleEndsAtTheEndOfItsInputAndTheDaemonRunsOn) {
    // Standard input is /dev/null, so the console meets end of input at its first read and hands
    // over to waiting for a stop signal.
    Daemon d(outputFile("eof"), {"-cfg:" + runnableConfiguration("eof"), "-interactive"});  // input: /dev/null
    ASSERT_TRUE(d.waitForOutput("reached non-interactive running state")) << d.output();
    EXPECT_NE(d.output().find("I/main: console input ended - the console ends, the daemon runs on until stopped"),
              std::string::npos)
        << d.output();
    // false means waitpid has not seen it end, so the daemon is still running.
    EXPECT_FALSE(d.poll());
    d.signal(SIGTERM);
    ASSERT_EQ(d.waitForExit(), 0) << d.output();
    const std::string out = d.output();
    // Counts every prompt in the output: the console prompted once, met end of input, and did not
    // prompt again.
    size_t prompts = 0;
    for (size_t at = out.find("tessalbridge> "); at != std::string::npos; at = out.find("tessalbridge> ", at + 1)) {
        prompts++;
    }
    EXPECT_EQ(prompts, 1u) << out;
}

// The console's displays; secrets show only as eight asterisks.
TEST_F(DaemonProcessTest, ConsoleDisplaysMaskSecrets) {
    // Places secrets at three depths: top level, inside statusUpload, and inside a node's
    // networking.
    const std::string path = runnableConfiguration(
        "displays", R"(,"certStorePasswordHex":"C0FFEE00","statusUpload":{"apiKey":"k3y-s3cret"},)"
                    R"("nsm":{"nodes":[{"id":"n1","stateMachine":{"networking":{"address":"239.8.8.8",)"
                    R"("port":18513,"cryptoPassword":"ABCDEF01"}}}]})");
    Daemon d(outputFile("displays"), {"-cfg:" + path, "-interactive"}, true);
    ASSERT_TRUE(d.waitForOutput("tessalbridge> ")) << d.output();
    d.type("cfg\n");
    // The header is followed by pretty-printed JSON indented by four spaces, and this key is its
    // first member.
    ASSERT_TRUE(d.waitForOutput("\n---Configuration--------\n\n{\n    \"bridgingConfigurationFileCheckSecs\"")) << d.output();
    // Waiting for a key near the end ensures the whole dump has been written before the masking
    // checks run.
    ASSERT_TRUE(d.waitForOutput("\"txCapture\"")) << d.output();  // a late key of the last node
    d.type("b\n");
    ASSERT_TRUE(d.waitForOutput("\n---Bridges--------------\nBridge/Group ")) << d.output();
    d.type("s\n");
    // Either result counts, because stats may be unavailable while the bridge server is busy.
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string out = d.output();
            return out.find("\n---Stats----------------\n") != std::string::npos ||
                   out.find("stats unavailable (bridge server busy or not running)") != std::string::npos;
        },
        kDeadlineMs));
    d.type("q\n");
    ASSERT_EQ(d.waitForExit(), 0) << d.output();

    const std::string out = d.output();
    for (const char* key : {"certStorePasswordHex", "apiKey", "cryptoPassword"}) {
        // Each secret member must show exactly eight asterisks in place of its value.
        EXPECT_NE(out.find(std::string("\"") + key + "\": \"********\""), std::string::npos) << key;
    }
    // None of the raw values may appear anywhere, including in the bridges and stats displays.
    for (const char* secret : {"C0FFEE00", "k3y-s3cret", "ABCDEF01"}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    }
}

// -mrs: takes precedence over -interactive: the daemon runs on a timer, never prompts, and exits 0
// after one second.
TEST_F(DaemonProcessTest, MaxRunSecondsOverridesTheConsole) {
    Daemon d(outputFile("timed"), {"-cfg:" + runnableConfiguration("timed"), "-interactive", "-mrs:1"}, true);
    ASSERT_EQ(d.waitForExit(), 0) << d.output();
    EXPECT_NE(d.output().find("running in non-interactive mode"), std::string::npos);
    EXPECT_EQ(d.output().find("tessalbridge> "), std::string::npos);
}

}  // namespace
