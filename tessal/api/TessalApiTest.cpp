// Lifecycle, calls and logging of the flat API. The library keeps its state
// for the whole process, so each case runs in a process of its own.

#include "tessal/api/TessalApi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/Logging.h"
#include "common/crypto/CertStore.h"
#include "common/crypto/CryptoInit.h"
#include "common/crypto/CryptoTestSupport.h"
#include "common/sys/LogArgs.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/PrivateNetworkForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "tessal/api/TessalApiInternal.h"
#include "tessal/api/testing/ApiTestSupport.h"

namespace {

using ApiTestSupport::inFreshProcess;
using ApiTestSupport::testPolicy;
using ApiTestSupport::waitUntil;
constexpr const char* kTessalApiTestTag = "====TessalInterface====";

std::string warning(const std::string& text) {
    return std::string("W/") + kTessalApiTestTag + ": " + text;
}

std::atomic<int> g_started{0};
std::atomic<int> g_stopped{0};
void countStarted(const char*) {
    g_started++;
}
void countStopped(const char*) {
    g_stopped++;
}

TEST(TessalApiTest, CallsBeforeInitialisationAreRefused) {
    inFreshProcess([] {
        TestSupport::LogCapture capture;
        EXPECT_EQ(tessalStart(), TESSAL_RESULT_NOT_INITIALIZED);
        EXPECT_EQ(tessalStop(), TESSAL_RESULT_NOT_INITIALIZED);
        EXPECT_EQ(tessalEnableWatchdog(1), TESSAL_RESULT_NOT_INITIALIZED);
        EXPECT_EQ(tessalCreateGroup("{}"), TESSAL_RESULT_NOT_INITIALIZED);
        EXPECT_EQ(tessalQueryGroupStats("g"), TESSAL_RESULT_NOT_INITIALIZED);
        EXPECT_EQ(tessalLogMsg(3, "T", "x"), TESSAL_RESULT_NOT_INITIALIZED);
        for (const char* call : {"tessalStart", "tessalStop", "tessalEnableWatchdog", "tessalCreateGroup",
                                 "tessalQueryGroupStats", "tessalLogMsg"}) {
            EXPECT_TRUE(capture.contains(warning(std::string("not initialized in ") + call))) << call;
        }

        const size_t before = capture.lines().size();
        EXPECT_EQ(tessalShutdown(), TESSAL_RESULT_NOT_INITIALIZED);
        EXPECT_EQ(capture.lines().size(), before) << "shutdown refuses silently";

        EXPECT_STREQ(tessalGetAudioDevices(), "");
        EXPECT_TRUE(capture.contains(warning("not initialized")));
        EXPECT_STREQ(tessalGetVersion(), "1.0.0");
    });
}

TEST(TessalApiTest, LifecycleRunsTwiceWithItsResultCodesAndEvents) {
    inFreshProcess([] {
        TestSupport::LogCapture capture;
        TestSupport::ScratchDirectory dir;
        TessalEventCallbacks callbacks{};
        callbacks.onEngineStarted = countStarted;
        callbacks.onEngineStopped = countStopped;
        ASSERT_EQ(tessalRegisterEventCallbacks(&callbacks), 0);
        const std::string policy = testPolicy(dir.path());

        const auto baseline = ApiTestSupport::threadNames();
        for (int round = 1; round <= 2; round++) {
            SCOPED_TRACE(round);
            ASSERT_EQ(tessalInitialize(policy.c_str(), "{}", nullptr), 0);
            EXPECT_EQ(tessalInitialize(policy.c_str(), "{}", nullptr), TESSAL_RESULT_ALREADY_INITIALIZED);
            EXPECT_TRUE(capture.contains(std::string("E/") + kTessalApiTestTag + ": already initialized"));

            // Before the start every engine call is refused as not started.
            EXPECT_EQ(tessalSendGroupRaw("g", reinterpret_cast<const uint8_t*>("x"), 1, "{}"),
                      TESSAL_RESULT_NOT_STARTED);
            EXPECT_TRUE(capture.contains(warning("not started in tessalSendGroupRaw")));
            EXPECT_EQ(tessalStop(), TESSAL_RESULT_NOT_STARTED);

            EXPECT_EQ(tessalStart(), 0);
            EXPECT_EQ(internal_getRunState(), rsStarted);
            EXPECT_EQ(tessalStart(), TESSAL_RESULT_ALREADY_STARTED);
            EXPECT_TRUE(capture.contains(warning("already started or starting in tessalStart")));
            ASSERT_TRUE(waitUntil([&] { return g_started.load() == round; }));
            EXPECT_EQ(tessalEnableWatchdog(0), 0);

            EXPECT_EQ(tessalStop(), 0);
            const int second = tessalStop();
            EXPECT_EQ(second, TESSAL_RESULT_NOT_STARTED);
            ASSERT_TRUE(waitUntil([&] { return g_stopped.load() == round; }));
            ASSERT_TRUE(waitUntil([&] { return internal_getRunState() == rsStopped; }));
            EXPECT_TRUE(capture.contains("I/" + std::string(kTessalApiTestTag) +
                                         ": run state transitioning from rsStarted to rsStopping"));

            EXPECT_EQ(tessalShutdown(), 0);
            EXPECT_EQ(internal_getApiCallQ(), nullptr);
            EXPECT_EQ(internal_getApiNotificationQ(), nullptr);
            EXPECT_EQ(internal_getEngine(), nullptr);
            // Every thread the library and its engine started is gone.
            EXPECT_TRUE(waitUntil([&] { return ApiTestSupport::threadNames() == baseline; }));
        }
        EXPECT_EQ(g_started.load(), 2);
        EXPECT_EQ(g_stopped.load(), 2);
    });
}

TEST(TessalApiTest, ShutdownOfAStartedEngineStopsItFirst) {
    inFreshProcess([] {
        TestSupport::LogCapture capture;
        TestSupport::ScratchDirectory dir;
        TessalEventCallbacks callbacks{};
        callbacks.onEngineStopped = countStopped;
        tessalRegisterEventCallbacks(&callbacks);

        // A never-started engine is shut down without any stop event.
        ASSERT_EQ(tessalInitialize(testPolicy(dir.path()).c_str(), "{}", nullptr), 0);
        EXPECT_EQ(tessalShutdown(), 0);
        EXPECT_EQ(g_stopped.load(), 0);

        ASSERT_EQ(tessalInitialize(testPolicy(dir.path()).c_str(), "{}", nullptr), 0);
        ASSERT_EQ(tessalStart(), 0);
        EXPECT_EQ(tessalShutdown(), 0);
        EXPECT_EQ(internal_getRunState(), rsStopped);
        EXPECT_EQ(internal_getEngine(), nullptr);
        EXPECT_EQ(tessalStart(), TESSAL_RESULT_NOT_INITIALIZED);
    });
}

// The variables the load-time initialisation reads; each case runs in a
// process started with its variable set.
TEST(TessalApiTest, LoadTimeEnvironment) {
    struct Case {
        const char* name;
        const char* value;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"TESSAL_LOG_SYSLOG", "", [] { EXPECT_FALSE(internal_getLogger()->isSyslogEnabled()); }},
        {"TESSAL_LOG_SYSLOG", "yes", [] { EXPECT_TRUE(internal_getLogger()->isSyslogEnabled()); }},
        {"TESSAL_LOG_LEVEL", "7", [] { EXPECT_EQ(internal_getLogger()->getMaxLevel(), ILogger::Info); }},
        {"TESSAL_LOG_LEVEL", "-1", [] { EXPECT_EQ(internal_getLogger()->getMaxLevel(), ILogger::Info); }},
        {"TESSAL_LOG_LEVEL", "2", [] { EXPECT_EQ(internal_getLogger()->getMaxLevel(), ILogger::Warning); }},
        {"TESSAL_LOG_ALL_TRAFFIC", "Y", [] { EXPECT_TRUE(internal_isTrafficLoggingOn()); }},
        {"TESSAL_TRUSTED_ROOT_CERTIFICATE_LOCATIONS", "/a;;/b;",
         [] {
             ASSERT_NE(Crypto::trustedRootLocations(), nullptr);
             EXPECT_EQ(*Crypto::trustedRootLocations(), (std::vector<std::string>{"/a", "/b"}));
         }},
        {"TESSAL_TRUSTED_ROOT_CERTIFICATE_LOCATIONS", ";;",
         [] {
             ASSERT_NE(Crypto::trustedRootLocations(), nullptr);
             EXPECT_TRUE(Crypto::trustedRootLocations()->empty()) << "separators only: an empty list";
         }},
        // Last: it initialises the library, after the other checks of its process.
        {"TESSAL_LOG_ARGS_CLASSES", "[bridge][Group]",
         [] {
             EXPECT_EQ(internal_getGlobalVars()->logArgClasses, "[BRIDGE][GROUP]");
             TestSupport::ScratchDirectory dir;
             ASSERT_EQ(tessalInitialize(testPolicy(dir.path()).c_str(), "{}", nullptr), 0);
             EXPECT_EQ(Logging::getLogArgClasses(), "[BRIDGE][GROUP]");
             EXPECT_EQ(tessalShutdown(), 0);
         }},
    };
    // A process start is most of the time: cases of different variables share
    // a process, each round setting every variable at most once, the cases in
    // table order.
    std::vector<std::vector<const Case*>> rounds;
    for (const Case& c : cases) {
        size_t round = 0;
        while (round < rounds.size() &&
               std::any_of(rounds[round].begin(), rounds[round].end(),
                           [&](const Case* other) { return std::string(other->name) == c.name; })) {
            round++;
        }
        if (round == rounds.size()) {
            rounds.emplace_back();
        }
        rounds[round].push_back(&c);
    }
    for (const auto& round : rounds) {
        std::string environment;
        for (const Case* c : round) {
            // The child inherits the variables and reads them before main.
            setenv(c->name, c->value, 1);
            environment += std::string(" ") + c->name + "=" + c->value;
        }
        SCOPED_TRACE(environment);
        inFreshProcess([&] {
            for (const Case* c : round) {
                SCOPED_TRACE(std::string(c->name) + "=" + c->value);
                c->check();
            }
        });
        for (const Case* c : round) {
            unsetenv(c->name);
        }
    }
}

TEST(TessalApiTest, UnreadablePolicyOrIdentityIsABadArgumentAndNoSecretIsLogged) {
    inFreshProcess([] {
        TestSupport::LogCapture capture;
        TestSupport::ScratchDirectory dir;
        EXPECT_EQ(tessalInitialize(nullptr, nullptr, nullptr), TESSAL_RESULT_INVALID_PARAMETERS);
        EXPECT_EQ(capture.countContaining(ILogger::Error, "cannot deserialize engine policy '"), 1u);

        const char* leaky = R"({"security":{"certificate":{"key":"-----BEGIN PRIVATE KEY-----MIIEvQ)";
        EXPECT_EQ(tessalInitialize(leaky, "{}", nullptr), TESSAL_RESULT_INVALID_PARAMETERS);
        for (const auto& line : capture.lines()) {
            EXPECT_EQ(line.text.find("PRIVATE KEY"), std::string::npos) << line.text;
            EXPECT_EQ(line.text.find("MIIEvQ"), std::string::npos) << line.text;
        }
        EXPECT_EQ(capture.countContaining(ILogger::Error, "cannot deserialize engine policy '"), 2u);

        EXPECT_EQ(tessalInitialize(testPolicy(dir.path()).c_str(), "{", nullptr), TESSAL_RESULT_INVALID_PARAMETERS);
        EXPECT_EQ(capture.countContaining(ILogger::Error, "cannot deserialize user identity '{'"), 1u);
        // A null identity reads as the empty text, which is no document.
        EXPECT_EQ(tessalInitialize(testPolicy(dir.path()).c_str(), nullptr, nullptr),
                  TESSAL_RESULT_INVALID_PARAMETERS);
        EXPECT_EQ(capture.countContaining(ILogger::Error, "cannot deserialize user identity ''"), 1u);

        // Nothing was created: a good call goes through.
        EXPECT_EQ(tessalInitialize(testPolicy(dir.path()).c_str(), "{}", nullptr), 0);
        EXPECT_EQ(tessalShutdown(), 0);
    });
}

// The engine's refusal of a policy (here: no identity certificate and key)
// leaves the engine and the executors in place until tessalShutdown, after
// which a good policy initialises afresh.
TEST(TessalApiTest, PolicyRefusedByTheEngineStaysInitialisedUntilShutdown) {
    inFreshProcess([] {
        TestSupport::LogCapture capture;
        TestSupport::ScratchDirectory dir;
        nlohmann::json noIdentity = nlohmann::json::parse(testPolicy(dir.path()));
        noIdentity["security"].erase("certificate");
        EXPECT_EQ(tessalInitialize(noIdentity.dump().c_str(), "{}", nullptr), TESSAL_RESULT_GENERAL_FAILURE);
        EXPECT_EQ(capture.countContaining(ILogger::Fatal, "no default identity certificate and/or key provided"), 1u);
        EXPECT_NE(internal_getApiCallQ(), nullptr);
        EXPECT_EQ(tessalInitialize(testPolicy(dir.path()).c_str(), "{}", nullptr), TESSAL_RESULT_ALREADY_INITIALIZED);

        EXPECT_EQ(tessalShutdown(), 0);
        EXPECT_EQ(internal_getEngine(), nullptr);
        EXPECT_EQ(tessalInitialize(testPolicy(dir.path()).c_str(), "{}", nullptr), 0);
        EXPECT_EQ(tessalStart(), 0);
        EXPECT_EQ(tessalShutdown(), 0);
    });
}

// An identity given but not loadable leaves tessalInitialize at 0 and is
// named in one error line; a store id the library's store does not hold is
// named once, without a line of the store's own.
TEST(TessalApiTest, IdentityThatCannotBeLoadedIsAcceptedAndNamed) {
    inFreshProcess([] {
        TestSupport::ScratchDirectory dir;
        const CryptoTest::PemIdentity identity = CryptoTest::makePemIdentity("api");
        const std::string& certPem = identity.certificate;
        const std::string& keyPem = identity.key;
        const std::string certFile = dir.file("identity.crt");
        const std::string keyFile = dir.file("identity.key");
        std::ofstream(certFile) << certPem;
        std::ofstream(keyFile) << keyPem;
        // The key's first line of base64.
        const size_t bodyStart = keyPem.find('\n') + 1;
        const std::string keyBody = keyPem.substr(bodyStart, keyPem.find('\n', bodyStart) - bodyStart);
        ASSERT_GE(keyBody.size(), 32u);
        ASSERT_EQ(tessalCreateCertStore(dir.file("store.tcs").c_str(), "A1B2"), 0);
        ASSERT_EQ(tessalSetCertStoreCertificatePem("ident1", certPem.c_str(), keyPem.c_str(), ""), 0);

        struct Case {
            const char* name;
            std::string certificate;
            std::string key;
            std::string line;  // the one error line expected; none when empty
        };
        const std::string missing = dir.file("missing.crt");
        const std::vector<Case> cases = {
            {"valid files", "@file://" + certFile, "@file://" + keyFile, ""},
            {"valid store entry", "@certstore://ident1", "@certstore://ident1", ""},
            {"certificate path missing", "@file://" + missing, "@file://" + keyFile,
             "E/Engine: default identity certificate cannot be loaded from file '" + missing +
                 "': unreadable (No such file or directory)"},
            {"store id not in the store", "@certstore://nosuch", "@certstore://nosuch",
             "E/Engine: default identity certificate and key cannot be loaded from certificate store entry "
             "'nosuch': no such entry in the certificate store"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            TestSupport::LogCapture capture;
            const nlohmann::json identity = {
                {"security", {{"certificate", {{"certificate", c.certificate}, {"key", c.key}}}}}};
            EXPECT_EQ(tessalInitialize(testPolicy(dir.path(), identity).c_str(), "{}", nullptr), 0);
            EXPECT_EQ(tessalShutdown(), 0);
            std::vector<std::string> errors;
            for (const auto& l : capture.lines()) {
                if (l.level <= ILogger::Error) {
                    errors.push_back(l.joined());
                }
                EXPECT_EQ(l.text.find("PRIVATE KEY"), std::string::npos) << l.joined();
                EXPECT_EQ(l.text.find(keyBody), std::string::npos) << l.joined();
            }
            const std::vector<std::string> expected =
                c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line};
            EXPECT_EQ(errors, expected);
        }
    });
}

TEST(TessalApiTest, NoViableInterfaceRefusesWithTheListOfInterfaces) {
    inFreshProcess([] {
        TestSupport::LogCapture capture;
        TestSupport::ScratchDirectory dir;
        int result = 1;
        const std::string policy = testPolicy(dir.path(), {{"networking", {{"defaultNic", ""}}}});
        const std::string failure =
            TestSupport::runInPrivateNetwork([&] { result = tessalInitialize(policy.c_str(), "{}", nullptr); });
        if (!failure.empty()) {
            fprintf(stderr, "skipped: %s\n", failure.c_str());
            return;
        }
        EXPECT_EQ(result, TESSAL_RESULT_GENERAL_FAILURE);
        EXPECT_TRUE(capture.contains(std::string("F/") + kTessalApiTestTag +
                                     ": no viable nics found - following nics are present:"));
        EXPECT_GE(capture.countContaining(ILogger::Fatal, "name='lo'"), 1u);
        EXPECT_EQ(internal_getApiCallQ(), nullptr) << "nothing was created";
    });
}

TEST(TessalApiTest, GroupCallArgumentChecks) {
    inFreshProcess([] {
        TestSupport::LogCapture capture;
        TestSupport::ScratchDirectory dir;
        ASSERT_EQ(tessalInitialize(testPolicy(dir.path()).c_str(), "{}", nullptr), 0);
        ASSERT_EQ(tessalStart(), 0);

        const uint8_t byte = 7;
        EXPECT_EQ(tessalSendGroupRaw("g", &byte, 0, "{}"), TESSAL_RESULT_INVALID_PARAMETERS);
        EXPECT_EQ(tessalSendGroupBlob("g", nullptr, 4, "{}"), TESSAL_RESULT_INVALID_PARAMETERS);
        EXPECT_EQ(tessalSendGroupRtp("g", nullptr, 0, "{}"), TESSAL_RESULT_INVALID_PARAMETERS);

        for (const char* params : {"", "{", R"({"priority":"high"})", "[]", R"({"audioUri":5})"}) {
            SCOPED_TRACE(params);
            EXPECT_EQ(tessalBeginGroupTxAdvanced("g", params), TESSAL_RESULT_GENERAL_FAILURE);
        }
        EXPECT_EQ(tessalBeginGroupTxAdvanced("g", nullptr), TESSAL_RESULT_GENERAL_FAILURE);
        EXPECT_EQ(capture.count(ILogger::Error, kTessalApiTestTag, "failed to deserialize group tx advanced params"),
                  6u);

        // Accepted requests for a group that does not exist: the engine reports
        // the miss and frees the copied bytes (the sanitizer's leak check at
        // the child's exit would catch a lost block).
        EXPECT_EQ(tessalSendGroupRaw("g", &byte, 1, "{}"), 0);
        EXPECT_EQ(tessalSendGroupBlob("g", &byte, 1, nullptr), 0);
        EXPECT_EQ(tessalBeginGroupTxAdvanced("g", "{}"), 0);
        EXPECT_EQ(tessalBeginGroupTxAdvanced("g", R"({"reBegin":true,"priority":3,"alias":"a"})"), 0);
        // Numbers no member holds are numbers all the same; the engine's reader
        // takes what fits.
        EXPECT_EQ(tessalBeginGroupTxAdvanced("g", R"({"priority":1e300,"audioUri":{"repeatCount":-1e300}})"), 0);
        EXPECT_EQ(tessalAddGroupTimelineEvent("g", "{}", &byte, 1), 0);
        EXPECT_EQ(tessalUpdateGroupTimelineEvent("g", "{}", nullptr, 5), 0);
        EXPECT_EQ(tessalDeleteGroup("nobody"), 0);
        EXPECT_EQ(tessalUpdatePresenceDescriptor("g", "{}", 2), 0);
        EXPECT_TRUE(waitUntil([&] {
            return capture.countContaining(ILogger::Warning, "sendGroupRaw/group 'g' not found") == 1 &&
                   capture.countContaining(ILogger::Warning, "sendGroupBlob/group 'g' not found") == 1;
        }));

        EXPECT_EQ(tessalShutdown(), 0);
    });
}

TEST(TessalApiTest, LoggingCalls) {
    inFreshProcess([] {
        TestSupport::LogCapture capture;
        TestSupport::ScratchDirectory dir;
        capture.setMaxLevel(ILogger::Info);
        EXPECT_EQ(tessalSetLogLevel(5), TESSAL_RESULT_INVALID_PARAMETERS);
        EXPECT_EQ(tessalSetLogLevel(-1), TESSAL_RESULT_INVALID_PARAMETERS);
        EXPECT_EQ(capture.getMaxLevel(), ILogger::Info);
        EXPECT_EQ(tessalSetLogLevel(4), 0);
        EXPECT_EQ(capture.getMaxLevel(), ILogger::Debug);

        capture.enableSyslog(true);
        EXPECT_EQ(tessalEnableSyslog(2), 0);
        EXPECT_FALSE(capture.isSyslogEnabled());
        EXPECT_EQ(tessalEnableSyslog(1), 0);
        EXPECT_TRUE(capture.isSyslogEnabled());
        EXPECT_EQ(tessalSetLogTagExtension("ext"), 0);
        EXPECT_EQ(tessalSetLogTagExtension(nullptr), 0);

        ASSERT_EQ(tessalInitialize(testPolicy(dir.path()).c_str(), "{}", nullptr), 0);
        EXPECT_EQ(tessalLogMsg(7, "T", "100%"), 0);
        EXPECT_TRUE(capture.contains("F/T: *UNSUPPORTED LOG LEVEL 7 FOR MESSAGE '100%'"));
        EXPECT_EQ(tessalLogMsg(2, "T", "50% %s %n"), 0);
        EXPECT_TRUE(capture.contains("W/T: 50% %s %n"));
        EXPECT_EQ(tessalShutdown(), 0);
    });
}

std::mutex g_hookLock;
std::vector<std::string> g_hookLines;  // guarded by g_hookLock
void recordHookLine(int, const char*, const char* line) {
    std::lock_guard<std::mutex> guard(g_hookLock);
    g_hookLines.emplace_back(line);
}

size_t indexOfLineWith(const std::string& text) {
    std::lock_guard<std::mutex> guard(g_hookLock);
    for (size_t i = 0; i < g_hookLines.size(); i++) {
        if (g_hookLines[i].find(text) != std::string::npos) {
            return i;
        }
    }
    return SIZE_MAX;
}

TEST(TessalApiTest, HookSetBeforeInitialisationReceivesTheEarlierLinesInOrder) {
    inFreshProcess([] {
        TestSupport::ScratchDirectory dir;
        ASSERT_EQ(tessalSetLoggingHook(recordHookLine), 0);
        TESSAL_LOGW("HookTest", "early line one");
        TESSAL_LOGW("HookTest", "early line two");
        EXPECT_EQ(internal_getPendingLogLineCount(), 2u);
        EXPECT_TRUE(g_hookLines.empty()) << "nothing delivered before the executor exists";

        ASSERT_EQ(tessalInitialize(testPolicy(dir.path()).c_str(), "{}", nullptr), 0);
        EXPECT_EQ(internal_getPendingLogLineCount(), 0u);
        TESSAL_LOGW("HookTest", "late line");
        ASSERT_TRUE(waitUntil([] { return indexOfLineWith("late line") != SIZE_MAX; }));
        const size_t one = indexOfLineWith("early line one");
        const size_t two = indexOfLineWith("early line two");
        ASSERT_NE(one, SIZE_MAX);
        ASSERT_NE(two, SIZE_MAX);
        EXPECT_LT(one, two);
        EXPECT_LT(two, indexOfLineWith("late line"));
        EXPECT_NE(indexOfLineWith("W/HookTest: early line one"), SIZE_MAX) << "the whole formatted line";

        EXPECT_EQ(tessalSetLoggingHook(nullptr), 0);
        EXPECT_EQ(tessalShutdown(), 0);
    });
}

// The platform's default input and output, then the null speaker.
TEST(TessalApiTest, AudioDeviceListAndVersion) {
    inFreshProcess([] {
        TestSupport::LogCapture capture;
        TestSupport::ScratchDirectory dir;
        ASSERT_EQ(tessalInitialize(testPolicy(dir.path()).c_str(), "{}", nullptr), 0);
        const nlohmann::json list = nlohmann::json::parse(tessalGetAudioDevices())["list"];
        ASSERT_EQ(list.size(), 3u) << list.dump();
        EXPECT_EQ(list[0]["hardwareId"], "linux_default_input");
        EXPECT_EQ(list[0]["direction"], 1);
        EXPECT_EQ(list[1]["hardwareId"], "linux_default_output");
        EXPECT_EQ(list[2]["name"], "76964560-4910-4523-9F06-0CA9ADCB7490");
        EXPECT_EQ(list[2]["deviceId"], 3);
        EXPECT_STREQ(tessalGetVersion(), "1.0.0");

        // A stopped engine's main executor builds nothing: the empty text.
        ASSERT_EQ(tessalStart(), 0);
        ASSERT_EQ(tessalStop(), 0);
        ASSERT_TRUE(waitUntil([] { return internal_getRunState() == rsStopped; }));
        EXPECT_STREQ(tessalGetAudioDevices(), "");
        EXPECT_EQ(tessalShutdown(), 0);
    });
}

// The list is built on the caller's thread inside the engine: a shutdown on
// another thread waits for a call in progress and later calls find no engine
// (under the sanitizers a call reaching a cleaned-up engine fails the run).
TEST(TessalApiTest, AudioDeviceListDuringShutdown) {
    inFreshProcess([] {
        TestSupport::ScratchDirectory dir;
        ASSERT_EQ(tessalInitialize(testPolicy(dir.path()).c_str(), "{}", nullptr), 0);
        ASSERT_EQ(tessalStart(), 0);
        std::atomic<bool> asking{true};
        std::atomic<int> calls{0};
        std::thread asker([&] {
            while (asking.load()) {
                const std::string list = tessalGetAudioDevices();
                EXPECT_TRUE(list.empty() || list.find("76964560-4910-4523-9F06-0CA9ADCB7490") != std::string::npos)
                    << list;
                calls++;
            }
        });
        ASSERT_TRUE(waitUntil([&] { return calls.load() > 10; }));
        EXPECT_EQ(tessalShutdown(), 0);
        const int after = calls.load();
        ASSERT_TRUE(waitUntil([&] { return calls.load() > after + 10; }));
        asking = false;
        asker.join();
        EXPECT_STREQ(tessalGetAudioDevices(), "");
    });
}

// Application threads keep calling start, stop, the watchdog switch, a direct
// and a paced call, the audio-device list, a device call made inside the
// engine and the native timer while another thread shuts the library down
// and initialises it again, round after round. A call either
// finishes before the executors and the engine go or refuses as not
// initialised (under the sanitizers a call that touched a deleted executor or
// engine fails the run); every result is the call's success or one of its
// refusals, and each round ends with a library that can be used again.
TEST(TessalApiTest, CallsRacingShutdownAndInitialisationFinishOrRefuse) {
    inFreshProcess([] {
        TestSupport::ScratchDirectory dir;
        TessalEventCallbacks callbacks{};
        callbacks.onEngineStarted = countStarted;
        callbacks.onEngineStopped = countStopped;
        ASSERT_EQ(tessalRegisterEventCallbacks(&callbacks), 0);
        // Thousands of refusals would each log a warning.
        ASSERT_EQ(tessalSetLogLevel(ILogger::Error), 0);
        const std::string policy = testPolicy(dir.path());
        ASSERT_EQ(tessalInitialize(policy.c_str(), "{}", nullptr), 0);

        constexpr int kNotInitialized = TESSAL_RESULT_NOT_INITIALIZED;
        struct Caller {
            const char* name;
            std::function<int()> call;
            std::vector<int> results;  // what the call may return
        };
        const std::vector<Caller> callers = {
            {"tessalStart", [] { return tessalStart(); }, {0, kNotInitialized, TESSAL_RESULT_ALREADY_STARTED}},
            {"tessalStop", [] { return tessalStop(); }, {0, kNotInitialized, TESSAL_RESULT_NOT_STARTED}},
            {"tessalEnableWatchdog", [] { return tessalEnableWatchdog(0); }, {0, kNotInitialized}},
            {"tessalDeleteGroup",
             [] { return tessalDeleteGroup("no-such-group"); },
             {0, kNotInitialized, TESSAL_RESULT_NOT_STARTED}},
            {"tessalLeaveGroup",
             [] { return tessalLeaveGroup("no-such-group"); },
             {0, kNotInitialized, TESSAL_RESULT_NOT_STARTED, TESSAL_RESULT_GENERAL_FAILURE}},
            {"tessalGetAudioDevices",
             [] {
                 const std::string list = tessalGetAudioDevices();
                 // Empty when refused or when the engine is stopped; else
                 // the list, which ends with the null speaker.
                 return list.empty() || list.find(ApiTestSupport::kNullSpeakerName) != std::string::npos ? 0 : 1;
             },
             {0}},
            // On the caller's thread, inside the engine's registry.
            {"tessalAudioDeviceUnregister", [] { return tessalAudioDeviceUnregister(77); }, {0, kNotInitialized}},
            // A native timer registered and unregistered: the registration
            // is published before its task is posted.
            {"tessalRegisterForHighResolutionTimerNative",
             [] {
                 const int registered = tessalRegisterForHighResolutionTimerNative(5, [](int32_t, uint64_t) {});
                 return registered == 0 ? tessalUnregisterFromHighResolutionTimerNative() : registered;
             },
             {0, kNotInitialized, TESSAL_RESULT_NOT_STARTED, TESSAL_RESULT_ALREADY_REGISTERED}},
        };
        std::atomic<bool> calling{true};
        std::vector<std::atomic<uint64_t>> calls(callers.size());
        std::mutex unexpectedLock;
        std::vector<std::string> unexpected;  // guarded by unexpectedLock
        std::vector<std::thread> threads;
        for (size_t i = 0; i < callers.size(); i++) {
            threads.emplace_back([&, i] {
                const Caller& caller = callers[i];
                while (calling.load()) {
                    const int result = caller.call();
                    if (std::find(caller.results.begin(), caller.results.end(), result) == caller.results.end()) {
                        std::lock_guard<std::mutex> guard(unexpectedLock);
                        unexpected.push_back(std::string(caller.name) + " gave " + std::to_string(result));
                    }
                    calls[i]++;
                    // A short pause: a caller posting without one floods
                    // "apiCallQ" (the watchdog switch even goes ahead of
                    // everything) and starves the start it races.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
        }

        // Joins the callers however the rounds end (a failed assertion
        // returns from the body).
        struct Joiner {
            std::atomic<bool>& calling;
            std::vector<std::thread>& threads;
            ~Joiner() {
                calling = false;
                for (auto& thread : threads) {
                    thread.join();
                }
            }
        };
        constexpr int kRounds = 40;
        {
            Joiner joiner{calling, threads};
            for (int round = 0; round < kRounds; round++) {
                SCOPED_TRACE(round);
                // Every caller is at work before the shutdown begins.
                std::vector<uint64_t> before;
                for (auto& count : calls) {
                    before.push_back(count.load());
                }
                const bool allCalling = waitUntil([&] {
                    for (size_t i = 0; i < calls.size(); i++) {
                        if (calls[i].load() < before[i] + 3) {
                            return false;
                        }
                    }
                    return true;
                });
                if (!allCalling) {
                    for (size_t i = 0; i < calls.size(); i++) {
                        ADD_FAILURE() << callers[i].name << " made " << calls[i].load() - before[i] << " calls";
                    }
                    return;
                }
                ASSERT_EQ(tessalShutdown(), 0);
                EXPECT_EQ(internal_getApiCallQ(), nullptr);
                EXPECT_EQ(internal_getApiNotificationQ(), nullptr);
                EXPECT_EQ(internal_getEngine(), nullptr);
                EXPECT_EQ(internal_getRunState(), rsStopped);
                ASSERT_EQ(tessalInitialize(policy.c_str(), "{}", nullptr), 0);
            }
        }
        {
            std::lock_guard<std::mutex> guard(unexpectedLock);
            EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " unexpected results, first: " << unexpected[0];
        }
        // The last library still works from one thread.
        (void)_internal_tessalStop(true);
        ASSERT_EQ(tessalStart(), 0);
        EXPECT_EQ(internal_getRunState(), rsStarted);
        EXPECT_EQ(tessalShutdown(), 0);
        EXPECT_EQ(internal_getRunState(), rsStopped);
    });
}

TEST(TessalApiTest, OpenCertStore) {
    inFreshProcess([] {
        TestSupport::LogCapture capture;
        TestSupport::ScratchDirectory dir;
        const std::string file = dir.file("store.certstore");
        {
            CertStore store;
            ASSERT_TRUE(store.create(file.c_str(), ""));
        }
        EXPECT_EQ(tessalOpenCertStore(file.c_str(), nullptr), 0) << "null password opens an empty-password store";
        EXPECT_TRUE(processCertStore().isValid());
        EXPECT_EQ(tessalOpenCertStore(dir.file("missing").c_str(), ""), TESSAL_RESULT_GENERAL_FAILURE);
        EXPECT_EQ(tessalOpenCertStore(nullptr, nullptr), TESSAL_RESULT_GENERAL_FAILURE);
    });
}

TEST(TessalApiTest, ExitWithoutShutdownIsClean) {
    // The child leaves a started engine behind; the teardown at exit stops and
    // deletes it. Under the sanitizers any use of a destroyed object or leak
    // turns the exit code non-zero.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string path;
            {
                TestSupport::ScratchDirectory dir;
                path = dir.path();
            }
            std::filesystem::create_directories(path);
            const bool up = tessalInitialize(testPolicy(path).c_str(), "{}", nullptr) == 0 && tessalStart() == 0;
            std::filesystem::remove_all(path);
            std::exit(up ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
