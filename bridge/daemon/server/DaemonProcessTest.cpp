// Runs tessalbridged as a process and looks at its exit code and output.

#include "bridge/config/BridgingServerConfigurationLoader.h"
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

    // A configuration the engine accepts: a self-signed identity made for the
    // test, referred to by file.
    std::string runnableConfiguration(const std::string& name, const std::string& extra = "") {
        if (_identity.empty()) {
            EVP_PKEY* key = CryptoTest::makeKey();
            X509* cert = CryptoTest::makeCertificate({{"CN", "tessalbridged-test"}}, {0x01}, key);
            writeFile("identity.crt", CryptoTest::toPem(cert));
            std::string keyPath = writeFile("identity.key", CryptoTest::toPem(key));
            ::chmod(keyPath.c_str(), 0600);
            X509_free(cert);
            EVP_PKEY_free(key);
            _identity = R"("security":{"certificate":{"certificate":"@file://)" + _scratch.file("identity.crt") +
                        R"(","key":"@file://)" + keyPath + R"("}})";
        }
        return writeFile(name, R"({"id":")" + name + R"(","enginePolicy":{"dataDirectory":")" + _scratch.path() +
                                   R"(","networking":{"defaultNic":"lo"},)" + _identity + "}" + extra + "}");
    }

    std::string _identity;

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

// A TCP port on loopback that nothing listens on right now.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

#if TESSAL_HAVE_FLAT_API
#define REQUIRES_ENGINE() \
    do {                  \
    } while (0)
#else
#define REQUIRES_ENGINE() GTEST_SKIP() << "the engine flat API is not part of this build"
#endif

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
    Daemon d(outputFile("timed"), {"-cfg:" + runnableConfiguration("timed"), "-interactive", "-mrs:3"}, true);
    ASSERT_EQ(d.waitForExit(), 0) << d.output();
    EXPECT_NE(d.output().find("running in non-interactive mode"), std::string::npos);
    EXPECT_EQ(d.output().find("tessalbridge> "), std::string::npos);
}

}  // namespace
