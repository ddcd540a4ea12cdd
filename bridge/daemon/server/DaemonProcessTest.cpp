// Runs tessalbridged as a process and looks at its exit code and output.

#include "bridge/config/BridgingServerConfigurationLoader.h"
#include "common/sys/InstanceLock.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "common/testing/TimingForTests.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using TimingForTests::waitUntil;

constexpr int kDeadlineMs = 60000;

// One daemon process with its standard output and error in a file and,
// optionally, its standard input on a pipe.
class Daemon {
public:
    Daemon(const std::string& outputPath, std::vector<std::string> args, bool withInput = false)
        : _outputPath(outputPath) {
        int input[2] = {-1, -1};
        if (withInput) {
            EXPECT_EQ(::pipe(input), 0);
        }
        _pid = ::fork();
        if (_pid == 0) {
            int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            if (withInput) {
                ::dup2(input[0], 0);
                ::close(input[1]);
            } else {
                int null = ::open("/dev/null", O_RDONLY);
                ::dup2(null, 0);
            }
            ::setenv("TESSAL_LOG_USE_COLORS", "N", 1);
            ::setenv("TESSAL_LOG_USE_EMOJI", "N", 1);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(TESSALBRIDGED_PATH));
            for (auto& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            ::execv(TESSALBRIDGED_PATH, argv.data());
            ::_exit(127);
        }
        if (withInput) {
            ::close(input[0]);
            _input = input[1];
        }
    }

    ~Daemon() {
        if (_input >= 0) {
            ::close(_input);
        }
        if (_pid > 0 && _exitCode == kRunning) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }

    // The exit code once the process has ended within the deadline; -1 when it
    // ended by a signal, kRunning when it still runs.
    int waitForExit(int deadlineMs = kDeadlineMs) {
        waitUntil([&] { return poll(); }, deadlineMs);
        return _exitCode;
    }

    bool poll() {
        if (_exitCode != kRunning) {
            return true;
        }
        int status = 0;
        if (::waitpid(_pid, &status, WNOHANG) != _pid) {
            return false;
        }
        _exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }

    std::string output() const {
        std::ifstream in(_outputPath, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    bool waitForOutput(const std::string& text, int deadlineMs = kDeadlineMs) const {
        return waitUntil([&] { return output().find(text) != std::string::npos; }, deadlineMs);
    }

    void signal(int signalNumber) { ::kill(_pid, signalNumber); }

    void type(const std::string& text) { ASSERT_EQ(::write(_input, text.data(), text.size()), (ssize_t)text.size()); }

    static constexpr int kRunning = -1000;

private:
    std::string _outputPath;
    pid_t _pid = -1;
    int _input = -1;
    int _exitCode = kRunning;
};

class DaemonProcessTest : public ::testing::Test {
protected:
    std::string writeFile(const std::string& name, const std::string& text) {
        std::string path = _scratch.file(name);
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // A configuration of a daemon on loopback with `extra` members added.
    std::string configuration(const std::string& name, const std::string& extra = "") {
        return writeFile(name,
                         R"({"id":")" + name + R"(","enginePolicy":{"networking":{"defaultNic":"lo"}})" + extra + "}");
    }

    std::string outputFile(const std::string& name) { return _scratch.file(name + ".out"); }

    TestSupport::ScratchDirectory _scratch;
};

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
    const std::string path = configuration("guarded");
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

}  // namespace
