#pragma once

// Test aids for running tessalbridged as a process: the daemon with its output
// in a file, free loopback ports and a TCP connect.

#include "common/crypto/CryptoTestSupport.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "common/testing/TimingForTests.h"
#include "config/testing/ProjectPathsForTests.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace DaemonTestSupport {

using TimingForTests::waitUntil;

constexpr int kDeadlineMs = 60000;

// The daemon program the build makes.
inline const std::string& daemonPath() {
    static const std::string path = TestSupport::buildPath(TESSALBRIDGED_BUILD_FILE);
    return path;
}

// One daemon process with its standard output and error in a file and,
// optionally, its standard input on a pipe, or its network in a namespace
// made with "ip netns" (the name under /run/netns).
class Daemon {
public:
    Daemon(const std::string& outputPath, std::vector<std::string> args, bool withInput = false,
           const std::string& networkNamespace = "")
        : _outputPath(outputPath) {
        const std::string& program = daemonPath();  // before the fork
        const std::string namespacePath = "/run/netns/" + networkNamespace;
        int input[2] = {-1, -1};
        if (withInput) {
            EXPECT_EQ(::pipe(input), 0);
        }
        _pid = ::fork();
        if (_pid == 0) {
            if (!networkNamespace.empty()) {
                const int nsFd = ::open(namespacePath.c_str(), O_RDONLY | O_CLOEXEC);
                if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) {
                    ::_exit(126);
                }
            }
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
            argv.push_back(const_cast<char*>(program.c_str()));
            for (auto& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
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
    bool running() { return !poll(); }
    // SIGKILL, and reaped.
    void kill() {
        if (running()) {
            signal(SIGKILL);
            waitForExit();
        }
    }

    void type(const std::string& text) { ASSERT_EQ(::write(_input, text.data(), text.size()), (ssize_t)text.size()); }

    static constexpr int kRunning = -1000;

private:
    std::string _outputPath;
    pid_t _pid = -1;
    int _input = -1;
    int _exitCode = kRunning;
};

// A TCP port on loopback that nothing listens on right now.
inline int freePort() {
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

inline int connectTo(int port) {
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

// A UDP port on loopback that nothing is bound to right now.
inline int freeUdpPort() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Scratch files, configurations and output files of daemons under test.
class DaemonFixture : public ::testing::Test {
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

}  // namespace DaemonTestSupport
