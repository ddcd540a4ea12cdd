#pragma once

// Test aids of the flat API: running a test body in a fresh process (the
// library's state lives for the whole process), a policy that the engine
// accepts, waiting for a condition, and the names of the process's threads.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/testing/ThreadNamesForTests.h"

namespace ApiTestSupport {

// Prints the current test's failures to standard error, where the parent
// shows a child's output.
inline void printFailuresToStderr() {
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result->total_part_count(); i++) {
        const ::testing::TestPartResult& part = result->GetTestPartResult(i);
        if (part.failed()) {
            fprintf(stderr, "%s:%d: %s\n", part.file_name() != nullptr ? part.file_name() : "?", part.line_number(),
                    part.message());
        }
    }
}

// Runs body in a new process started from the test program itself (not a
// fork of this one), so the library's process-wide state is fresh. The child
// exits with 1 when the body recorded a failure; the parent expects 0.
inline void inFreshProcess(const std::function<void()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            printFailuresToStderr();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds deadline = std::chrono::milliseconds(30000)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A policy the engine accepts: an identity pair, no watchdog (a loaded test
// machine must not abort), no timelines, files under dataDir, loopback as the
// interface. extra is merged over it.
inline std::string testPolicy(const std::string& dataDir, const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json p;
    p["dataDirectory"] = dataDir;
    p["security"]["certificate"]["certificate"] = "cert-text";
    p["security"]["certificate"]["key"] = "key-text";
    p["internals"]["watchdog"]["enabled"] = false;
    p["timelines"]["enabled"] = false;
    p["networking"]["defaultNic"] = "lo";
    p.merge_patch(extra);
    return p.dump();
}

using TestSupport::threadNames;

// The name under which the engine lists its null speaker (an output device).
constexpr const char* kNullSpeakerName = "76964560-4910-4523-9F06-0CA9ADCB7490";

}  // namespace ApiTestSupport
