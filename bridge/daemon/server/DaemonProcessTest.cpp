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

class DaemonProcessTest : public DaemonTestSupport::DaemonFixture {};

TEST_F(DaemonProcessTest, VersionUsageAndMissingConfiguration) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"-loglevel:9", "--version"}, {"-ll:abc", "--version", "-fips"}}) {
        Daemon d(outputFile("version"), args);
        ASSERT_EQ(d.waitForExit(), 0);
        EXPECT_EQ(d.output(), std::string(TESSAL_DAEMON_VERSION) + "\n");
    }

    Daemon fips(outputFile("fips"), {"-fips"});
    ASSERT_EQ(fips.waitForExit(), 1);
    EXPECT_EQ(fips.output().rfind("usage: tessalbridged ", 0), 0u) << fips.output();
    EXPECT_NE(fips.output().find("[-cfg:<"), std::string::npos);

    if (::access("/etc/tessalbridged/tessalbridged_conf.json", R_OK) == 0) {
        GTEST_SKIP() << "this machine has a daemon configuration at the default path";
    }
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"-cfg:"}}) {
        Daemon none(outputFile("none"), args);
        ASSERT_EQ(none.waitForExit(), 1);
        EXPECT_NE(none.output().find("loading configuration from ''"), std::string::npos) << none.output();
        EXPECT_NE(none.output().find("failed to load configuration ''"), std::string::npos) << none.output();
        EXPECT_NE(none.output().find("Tessal Bridge version " TESSAL_DAEMON_VERSION " "), std::string::npos);
    }
}

TEST_F(DaemonProcessTest, InstanceGuardRefusesASecondDaemonOnTheSameConfiguration) {
    // An id of this run's own: the guard's lock file is machine-wide, and
    // another run of this test elsewhere must not hold the same one.
    const std::string path = configuration("guarded-" + std::to_string(::getpid()));
    ConfigurationObjects::BridgingServerConfiguration loaded;
    ASSERT_TRUE(ConfigurationObjects::loadBridgingServerConfiguration(path.c_str(), loaded));
    const std::string hash = ConfigurationObjects::configurationHash(loaded);

    // This test holds the guard of that configuration, as a first daemon would.
    Utils::InstanceLock guard;
    ASSERT_EQ(guard.acquire("ZVK.JQZ", hash), Utils::InstanceLock::kHeld);

    Daemon second(outputFile("second"), {"-cfg:" + path, "-mrs:1"});
    ASSERT_EQ(second.waitForExit(), 1);
    EXPECT_NE(second.output().find("configuration hash: " + hash), std::string::npos) << second.output();
    EXPECT_NE(second.output().find("failed to acquire process instance guard for config hash '" + hash +
                                   "'  - is another instance of Tessal Bridge already running with the same "
                                   "configuration?"),
              std::string::npos)
        << second.output();

    Daemon multi(outputFile("multi"), {"-cfg:" + path, "-allowmulti", "-mrs:1"});
    multi.waitForExit();
    EXPECT_EQ(multi.output().find("failed to acquire process instance guard"), std::string::npos) << multi.output();
    EXPECT_EQ(multi.output().find("configuration hash:"), std::string::npos);
}

TEST_F(DaemonProcessTest, RefusedFipsModeEndsTheRunWithExitOne) {
    const std::string path =
        configuration("fips", R"(,"fipsCrypto":{"enabled":true,"path":")" + _scratch.path() + R"("})");
    Daemon d(outputFile("fips"), {"-cfg:" + path});
    ASSERT_EQ(d.waitForExit(), 1);
    EXPECT_NE(d.output().find("failed to set FIPS crypto"), std::string::npos) << d.output();
}

TEST_F(DaemonProcessTest, ServiceRunsAnswersHealthChecksAndStopsInOrderOnSigterm) {
    REQUIRES_ENGINE();
    const int port = freePort();
    const std::string path = runnableConfiguration(
        "service", R"(,"externalHealthCheckResponder":{"listenPort":)" + std::to_string(port) + "}");
    Daemon d(outputFile("service"), {"-cfg:" + path, "-ll:4"});
    ASSERT_TRUE(d.waitForOutput("reached non-interactive running state")) << d.output();

    for (int i = 0; i < 10; ++i) {
        int fd = -1;
        ASSERT_TRUE(waitUntil([&] { return (fd = connectTo(port)) >= 0; }, kDeadlineMs));
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, kDeadlineMs), 1);
        char b[8];
        EXPECT_EQ(::read(fd, b, sizeof(b)), 0);  // closed without data
        ::close(fd);
    }
    EXPECT_TRUE(d.waitForOutput(" 10 health checks on port " + std::to_string(port) + " so far")) << d.output();

    // A second SIGTERM during the stop changes nothing; the stop ends before
    // the hung-shutdown watchdog would kill the process.
    d.signal(SIGTERM);
    d.signal(SIGTERM);
    ASSERT_EQ(d.waitForExit(), 0) << d.output();
    EXPECT_EQ(d.output().find("hung shutdown"), std::string::npos);
}

TEST_F(DaemonProcessTest, SecondDaemonOnTheSameConfigurationIsRefusedUnlessAllowed) {
    REQUIRES_ENGINE();
    const std::string path = runnableConfiguration("pair");
    Daemon first(outputFile("first"), {"-cfg:" + path});
    ASSERT_TRUE(first.waitForOutput("reached non-interactive running state")) << first.output();

    Daemon second(outputFile("second"), {"-cfg:" + path});
    ASSERT_EQ(second.waitForExit(), 1);
    EXPECT_NE(second.output().find("failed to acquire process instance guard"), std::string::npos);

    Daemon multi(outputFile("multi"), {"-cfg:" + path, "-allowmulti"});
    ASSERT_TRUE(multi.waitForOutput("reached non-interactive running state")) << multi.output();
    multi.signal(SIGINT);
    first.signal(SIGINT);
    EXPECT_EQ(multi.waitForExit(), 0);
    EXPECT_EQ(first.waitForExit(), 0);
}

TEST_F(DaemonProcessTest, ConsoleHelpAndQuit) {
    REQUIRES_ENGINE();
    Daemon d(outputFile("console"), {"-cfg:" + runnableConfiguration("console"), "-interactive"}, true);
    ASSERT_TRUE(d.waitForOutput("tessalbridge> ")) << d.output();
    d.type("s \n?\n");
    const char* help =
        "?.....................help\n"
        "q.....................quit\n"
        "cfg...................show configuration\n"
        "lm....................log mute\n"
        "lu....................log unmute\n"
        "s.....................show stats\n"
        "b.....................show bridges\n";
    ASSERT_TRUE(d.waitForOutput(help)) << d.output();
    d.type("q\n");
    ASSERT_EQ(d.waitForExit(), 0) << d.output();
}

TEST_F(DaemonProcessTest, MaxRunSecondsOverridesTheConsole) {
    REQUIRES_ENGINE();
    Daemon d(outputFile("timed"), {"-cfg:" + runnableConfiguration("timed"), "-interactive", "-mrs:1"}, true);
    ASSERT_EQ(d.waitForExit(), 0) << d.output();
    EXPECT_NE(d.output().find("running in non-interactive mode"), std::string::npos);
    EXPECT_EQ(d.output().find("tessalbridge> "), std::string::npos);
}

}  // namespace
