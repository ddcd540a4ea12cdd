// Three tessal-nsm-node processes on the example node files, in a private
// network: one takes the resource, and when it is stopped with SIGINT
// another, which heard its departure, takes over.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/PrivateNetworkForTests.h"
#include "common/testing/TimingForTests.h"
#include "config/testing/ProjectPathsForTests.h"

namespace {

using TimingForTests::waitUntil;

// One running tool, its standard output read line by line.
class ToolProcess {
public:
    // Forks the tool with its standard output sent into a pipe; the child exits 127 when exec
    // fails. If pipe fails, _pid stays -1 and started() reports false.
    ToolProcess(const std::string& binary, const std::string& nodeFile) {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        _pid = fork();
        if (_pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execl(binary.c_str(), binary.c_str(), nodeFile.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // The parent closes its write end so the reader sees end of file once the child is gone.
        close(out[1]);
        // Bytes without a newline wait in pending; a last line with no newline is never recorded.
        _reader = std::thread([this, fd = out[0]] {
            std::string pending;
            char buffer[512];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
                pending.append(buffer, static_cast<size_t>(n));
                size_t end;
                while ((end = pending.find('\n')) != std::string::npos) {
                    std::lock_guard<std::mutex> guard(_lock);
                    _lines.push_back(pending.substr(0, end));
                    pending.erase(0, end + 1);
                }
            }
            close(fd);
        });
    }
    // Kills an unreaped child first: the pipe then closes and the reader's read returns 0, so the
    // join cannot block on a running tool.
    ~ToolProcess() {
        if (_pid > 0 && !_reaped) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
        if (_reader.joinable()) {
            _reader.join();
        }
    }

    // The state the tool last printed for r1 ("" before any).
    std::string state() {
        std::lock_guard<std::mutex> guard(_lock);
        for (auto it = _lines.rbegin(); it != _lines.rend(); ++it) {
            const size_t arrow = it->find("] r1: ");
            if (it->rfind("[node-", 0) == 0 && arrow != std::string::npos) {
                return it->substr(it->rfind(" -> ") + 4);
            }
        }
        return "";
    }
    bool printed(const std::string& text) {
        std::lock_guard<std::mutex> guard(_lock);
        for (const auto& line : _lines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // SIGINT, then the exit status.
    int interrupt() {
        kill(_pid, SIGINT);
        int status = 0;
        waitpid(_pid, &status, 0);
        _reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool started() const { return _pid > 0; }

private:
    pid_t _pid = -1;
    bool _reaped = false;
    std::thread _reader;
    std::mutex _lock;
    std::vector<std::string> _lines;
};

// The one process whose r1 is ACTIVE while every other one's is IDLE.
ToolProcess* soleHolder(const std::vector<ToolProcess*>& tools) {
    // Any process with no state yet, any state other than ACTIVE or IDLE, two ACTIVE, or none
    // ACTIVE gives nullptr.
    ToolProcess* holder = nullptr;
    for (ToolProcess* t : tools) {
        const std::string s = t->state();
        if (s == "ACTIVE") {
            if (holder != nullptr) {
                return nullptr;
            }
            holder = t;
        } else if (s != "IDLE") {
            return nullptr;
        }
    }
    return holder;
}

TEST(NsmNodeToolTest, ThreeNodesElectOneAndCtrlCHandsOver) {
    const std::string binary = TestSupport::buildPath(TESSAL_NSM_NODE_BUILD_FILE);
    // The body runs inside a private network; a non-empty failure text from it skips the test
    // instead of failing it.
    const std::string failure = TestSupport::runInPrivateNetwork([&] {
        std::vector<std::unique_ptr<ToolProcess>> tools;
        for (const char* n : {"a", "b", "c"}) {
            tools.push_back(std::make_unique<ToolProcess>(
                binary, TestSupport::sourcePath(std::string("examples/nsm-node/node-") + n + ".json")));
            ASSERT_TRUE(tools.back()->started());
        }
        std::vector<ToolProcess*> all;
        for (auto& t : tools) {
            all.push_back(t.get());
        }
        ToolProcess* holder = nullptr;
        // The predicate stores the holder it found, so holder is the one seen at the moment the
        // wait succeeded.
        ASSERT_TRUE(waitUntil([&] { return (holder = soleHolder(all)) != nullptr; }, 30000));

        // rest holds the two other processes; the later check indexes rest[0] and rest[1].
        std::vector<ToolProcess*> rest;
        for (ToolProcess* t : all) {
            if (t != holder) {
                rest.push_back(t);
            }
        }
        // A holder stopped with SIGINT must leave the election and exit with 0.
        EXPECT_EQ(holder->interrupt(), 0);
        // Of the two left, exactly one must become ACTIVE with the other IDLE.
        ASSERT_TRUE(waitUntil([&] { return soleHolder(rest) != nullptr; }, 30000));
        // The others heard the departure, which starts competing at once.
        EXPECT_TRUE(rest[0]->printed("departed; accelerating re-election") ||
                    rest[1]->printed("departed; accelerating re-election"));
        for (ToolProcess* t : rest) {
            EXPECT_EQ(t->interrupt(), 0);
        }
    });
    if (!failure.empty()) {
        GTEST_SKIP() << "needs a private network namespace: " << failure;
    }
}

TEST(NsmNodeToolTest, RefusesAFileItCannotUseAndHelpsOnAsking) {
    const std::string binary = TestSupport::buildPath(TESSAL_NSM_NODE_BUILD_FILE);
    // No argument and a missing file must both end in a non-zero exit; the shell discards their
    // output.
    for (const char* arguments : {"", " /nonexistent/node.json"}) {
        const int status = std::system((binary + arguments + " > /dev/null 2>&1").c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << arguments;
    }
    // --help prints the usage on standard output and succeeds; it is not a
    // file name.
    FILE* help = popen((binary + " --help 2>&1").c_str(), "r");
    ASSERT_NE(help, nullptr);
    std::string output;
    char buffer[1024];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), help)) > 0) {
        output.append(buffer, n);
    }
    // pclose gives the tool's exit status, so 0 means --help succeeded.
    EXPECT_EQ(pclose(help), 0);
    // rfind at position 0 tests that the output begins with the usage line.
    EXPECT_EQ(output.rfind("usage: tessal-nsm-node <node.json>", 0), 0u) << output;
    // Proves --help was not read as a node file name.
    EXPECT_EQ(output.find("cannot read"), std::string::npos) << output;
}

}  // namespace
