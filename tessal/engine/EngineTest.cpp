/*
 * Checks the engine's life cycle and policy handling through its public calls. Each test builds an
 * engine with basePolicy, and most follow performInitialization, setPolicy, start, stop and
 * performCleanup in that order. The tests cover threads that come and go with start and stop,
 * values that setPolicy corrects, how identities are loaded and named in errors, masked argument
 * logging, the user identity, packet pools, and the status report. HandClockEngine swaps the
 * engine's clock for one the test sets and posts each housekeeping pass itself, so the interval of
 * the task-queue line can be checked to the millisecond.
 */
#include "tessal/engine/Engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/base/LimitedLog.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/CertStore.h"
#include "common/crypto/CryptoInit.h"
#include "common/crypto/CryptoTestSupport.h"
#include "common/exec/TaskExecutor.h"
#include "common/sys/LogArgs.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "common/testing/ThreadNamesForTests.h"
#include "tessal/transport/http/UrlRetriever.h"

namespace {

using TestSupport::threadNames;

// Polls every 5 ms and returns false once the deadline has passed with the predicate still false.
// A predicate that is already true returns at once without sleeping. Threads and files appear
// asynchronously, so every such check goes through this wait rather than a single look.
template <typename Predicate>
bool waitForCondition(Predicate p, std::chrono::milliseconds deadline = std::chrono::milliseconds(20000)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!p()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A policy that passes setPolicy: an identity pair, no watchdog (a loaded
// test machine must not abort), timelines off, files under a scratch dir.
nlohmann::json basePolicy(const std::string& dir) {
    nlohmann::json p;
    p["dataDirectory"] = dir;
    // The certificate and key are plain text, not PEM. SetPolicyCorrections expects this exact
    // certificate text back in the group host settings, and the argument-logging test expects
    // "key-text" never to show in a log.
    p["security"]["certificate"]["certificate"] = "cert-text";
    p["security"]["certificate"]["key"] = "key-text";
    p["internals"]["watchdog"]["enabled"] = false;
    p["timelines"]["enabled"] = false;
    return p;
}

// Counts exact matches of tag and text over everything captured so far, so repeated calls add up:
// the second setPolicy at 596 makes the same line count 2.
size_t countLines(TestSupport::LogCapture& capture, const std::string& tag, const std::string& text) {
    size_t n = 0;
    for (const auto& l : capture.lines()) {
        n += (l.tag == tag && l.text == text) ? 1 : 0;
    }
    return n;
}

// Reads the process's thread names at the moment of the call, so callers wrap it in
// waitForCondition.
bool hasThread(const char* name) { return threadNames().count(name) != 0; }

// Both rounds use the same data directory with a fresh Engine each, so the second round shows that
// nothing left in the process by the first blocks a new engine.
TEST(EngineTest, LifecycleTwiceInOneProcess) {
    TestSupport::ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string dir = scratch.path();
    for (int round = 0; round < 2; ++round) {
        auto* engine = new Engine();
        engine->performInitialization();
        ASSERT_TRUE(engine->setPolicy(basePolicy(dir).dump().c_str()));
        int stoppedCalls = 0;
        // The callback counts each stop that follows a start, giving 1 after the first stop and 2
        // after the restart's stop.
        engine->setEngineStoppedCallback([&] { ++stoppedCalls; });

        EXPECT_TRUE(engine->start());
        for (const char* name : {"engineMainQ", "slowIo", "timerManager", "processMonitor"}) {
            EXPECT_TRUE(waitForCondition([&] { return hasThread(name); })) << name;
        }

        engine->stop();
        EXPECT_EQ(stoppedCalls, 1);
        EXPECT_FALSE(engine->isStarted());
        // Only the timer and process-monitor threads end at stop; "engineMainQ" and "slowIo"
        // remain until the engine is deleted, which the wait at 543 checks.
        EXPECT_TRUE(waitForCondition([] { return !hasThread("timerManager") && !hasThread("processMonitor"); }));
        std::atomic<bool> ran{false};
        // Submitting after stop still returns true, but the task never runs: ran is still false at
        // 537, even after the restart and a drain.
        EXPECT_TRUE(engine->getMainExecutor()->submit("afterStop", [&] { ran = true; }));
        EXPECT_TRUE(engine->getSlowExecutor()->submit("afterStop", [&] { ran = true; }));

        // The restart re-runs the start task, and it runs after anything the
        // executor had queued, so the dropped task would have run by then.
        EXPECT_TRUE(engine->start());
        EXPECT_TRUE(waitForCondition([] { return hasThread("timerManager") && hasThread("processMonitor"); }));
        // The empty task is queued behind anything the slow executor still holds, so once it
        // returns every earlier task has had its chance to run.
        engine->getSlowExecutor()->submitAndWait("drain", [] {});
        EXPECT_FALSE(ran.load());

        engine->stop();
        EXPECT_EQ(stoppedCalls, 2);
        engine->performCleanup();
        delete engine;
        EXPECT_TRUE(waitForCondition([] {
            return !hasThread("engineMainQ") && !hasThread("slowIo") && !hasThread("timerManager") &&
                   !hasThread("processMonitor");
        }));
    }
}

// A stop without a start fires no stopped event. A task submitted afterwards is accepted yet still
// has not run when performCleanup returns.
TEST(EngineTest, StopOfNeverStartedEngineRefusesTasksWithoutStoppedEvent) {
    Engine engine;
    engine.performInitialization();
    int stoppedCalls = 0;
    engine.setEngineStoppedCallback([&] { ++stoppedCalls; });
    engine.stop();
    EXPECT_EQ(stoppedCalls, 0);
    std::atomic<bool> ran{false};
    EXPECT_TRUE(engine.getMainExecutor()->submit("afterStop", [&] { ran = true; }));
    engine.performCleanup();
    EXPECT_FALSE(ran.load());
}

// setPolicy corrects out-of-range values. An active-object maximum of 0 becomes 4096 and is
// logged, the pooled count 100 becomes 0, and rate 44100 with 0 channels becomes 16000 stereo with
// one line. A late-packet range of 20 is kept as 20 but still logs its error line.
TEST(EngineTest, SetPolicyCorrections) {
    TestSupport::LogCapture capture;
    TestSupport::ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string dir = scratch.path();
    Engine engine;
    engine.performInitialization();
    nlohmann::json p = basePolicy(dir);
    p["internals"]["tuning"]["maxActiveRtpObjects"] = 0;
    p["internals"]["tuning"]["maxPooledRtpObjects"] = 100;
    p["audio"]["internalRate"] = 44100;
    p["audio"]["internalChannels"] = 0;
    p["networking"]["rtpProfile"]["latePacketTimestampRangeMs"] = 20;
    // Database type 2 together with fixedFileName places the file in the data directory, which 591
    // checks as dataDirectory + "/my.db".
    p["database"]["type"] = 2;
    p["database"]["fixedFileName"] = "my.db";
    ASSERT_TRUE(engine.setPolicy(p.dump().c_str()));

    const auto& policy = engine.getPolicy();
    EXPECT_EQ(policy.internals.tuning.maxActiveRtpObjects, 4096u);
    EXPECT_EQ(policy.internals.tuning.maxPooledRtpObjects, 0u);
    EXPECT_EQ(policy.audio.internalRate, 16000);
    EXPECT_EQ(policy.audio.internalChannels, 2);
    EXPECT_EQ(policy.networking.rtpProfile.latePacketTimestampRangeMs, 20);
    EXPECT_EQ(countLines(capture, "Engine", "assigning default 4096 to maxActiveRtpObjects"), 1u);
    EXPECT_EQ(countLines(capture, "Engine", "all audio set to rate of 16Khz stereo"), 1u);
    EXPECT_EQ(countLines(capture, "Engine",
                         "rtpProfile.latePacketTimestampRangeMs cannot be less than or equal to 20"),
              1u);
    EXPECT_EQ(engine.getDatabaseName(), policy.dataDirectory + "/my.db");
    // The group host settings are derived from the corrected policy: the rate is 16000, not the
    // 44100 given, and the certificate is basePolicy's raw text.
    EXPECT_EQ(engine.getGroupHostSettings().internalRate, 16000);
    EXPECT_EQ(engine.getGroupHostSettings().defaultCertificatePem, "cert-text");

    // Set again: the error line again.
    ASSERT_TRUE(engine.setPolicy(p.dump().c_str()));
    EXPECT_EQ(countLines(capture, "Engine",
                         "rtpProfile.latePacketTimestampRangeMs cannot be less than or equal to 20"),
              2u);

    // Empty text, unterminated JSON and a truncated array are each refused, as is a null pointer.
    for (const char* bad : {"", "{not json", "[1,2"}) {
        EXPECT_FALSE(engine.setPolicy(bad)) << bad;
    }
    EXPECT_FALSE(engine.setPolicy(nullptr));
    engine.performCleanup();
}

TEST(EngineTest, SetPolicyIdentityFromCertStore) {
    ASSERT_TRUE(CryptoTest::initialize());
    TestSupport::LogCapture capture;
    TestSupport::ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string dir = scratch.path();
    const CryptoTest::PemIdentity identity = CryptoTest::makePemIdentity("engine");
    const std::string& certPem = identity.certificate;
    const std::string& keyPem = identity.key;

    CertStore store;
    ASSERT_TRUE(store.create((dir + "/store.tcs").c_str(), "A1B2"));

    nlohmann::json p = basePolicy(dir);
    p["security"]["certificate"]["certificate"] = "";
    p["security"]["certificate"]["key"] = "";

    Engine engine;
    engine.performInitialization();
    engine.setCertStore(&store);
    EXPECT_FALSE(engine.setPolicy(p.dump().c_str()));
    EXPECT_EQ(countLines(capture, "Engine", "no default identity certificate and/or key provided"), 1u);

    ASSERT_TRUE(store.setCertificate("ident1", certPem.c_str(), keyPem.c_str(), "-enginedefault"));
    ASSERT_TRUE(engine.setPolicy(p.dump().c_str()));
    EXPECT_EQ(engine.getPolicy().security.certificate.certificate, "@certstore://ident1");
    EXPECT_EQ(engine.getPolicy().security.certificate.key, "@certstore://ident1");
    engine.performCleanup();
    store.close();
    // This pairs with CryptoTest::initialize at 609.
    Crypto::deinitialize();
}

// The error and fatal lines, joined.
std::vector<std::string> errorLines(TestSupport::LogCapture& capture) {
    // Keeps lines whose level is Error or more severe, in joined form, which starts with
    // "E/Engine: " as the comparison at 772 shows.
    std::vector<std::string> errors;
    for (const auto& l : capture.lines()) {
        if (l.level <= ILogger::Error) {
            errors.push_back(l.joined());
        }
    }
    return errors;
}

// Every line of a key's PEM body, to look for in what was logged.
std::vector<std::string> pemBodyLines(const std::string& pem) {
    // Drops empty lines and lines starting with "-----", leaving the body lines; 750 checks that
    // none of them appears in any logged text.
    std::vector<std::string> body;
    std::istringstream lines(pem);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.rfind("-----", 0) != 0) {
            body.push_back(line);
        }
    }
    return body;
}

// An identity given but not loadable is accepted and named in one error
// line (the path, the store id or "inline text"), never with its content.
TEST(EngineTest, SetPolicyNamesAnIdentityThatCannotBeLoaded) {
    ASSERT_TRUE(CryptoTest::initialize());
    TestSupport::ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string dir = scratch.path();
    const CryptoTest::PemIdentity identity = CryptoTest::makePemIdentity("engine");
    const std::string& certPem = identity.certificate;
    const std::string& keyPem = identity.key;
    const std::string certFile = scratch.file("identity.crt");
    const std::string keyFile = scratch.file("identity.key");
    std::ofstream(certFile) << certPem;
    std::ofstream(keyFile) << keyPem;
    const std::vector<std::string> keyBody = pemBodyLines(keyPem);
    ASSERT_FALSE(keyBody.empty());

    // The engine's store and the crypto layer's lookups hold the same entry,
    // as the library's one store does.
    CertStore store;
    ASSERT_TRUE(store.create(scratch.file("store.tcs").c_str(), "A1B2"));
    ASSERT_TRUE(store.setCertificate("ident1", certPem.c_str(), keyPem.c_str(), ""));
    CryptoTest::storeCertificates()["ident1"] = certPem;
    CryptoTest::storeKeys()["ident1"] = keyPem;

    // An empty line means the identity should load: no error lines at all, and exactly one info
    // line naming the subject /CN=engine.
    struct Case {
        const char* name;
        std::string certificate;
        std::string key;
        std::string line;  // the one error line expected; none when empty
        // The line's start only: the rest is the reason the system gave.
        bool lineStartOnly = false;
        // Text no line may hold (beyond the key's PEM body, which none ever may).
        std::string hidden = std::string();
    };
    const std::string missingCert = scratch.file("missing.crt");
    const std::string missingKey = scratch.file("missing.key");
    const std::vector<Case> cases = {
        {"valid files", "@file://" + certFile, "@file://" + keyFile, ""},
        {"valid store entry", "@certstore://ident1", "@certstore://ident1", ""},
        {"valid inline PEM", certPem, keyPem, ""},
        {"certificate path missing", "@file://" + missingCert, "@file://" + keyFile,
         "default identity certificate cannot be loaded from file '" + missingCert +
             "': unreadable (No such file or directory)"},
        {"key path missing", "@file://" + certFile, "@" + missingKey,
         "default identity key cannot be loaded from file '" + missingKey +
             "': unreadable (No such file or directory)"},
        {"certificate file as the key", "@file://" + certFile, "@file://" + certFile,
         "default identity key cannot be loaded from file '" + certFile + "': no unencrypted PEM private key in it"},
        {"store id not in the store", "@certstore://nosuch", "@certstore://nosuch",
         "default identity certificate and key cannot be loaded from certificate store entry 'nosuch': no such "
         "entry in the certificate store"},
        {"inline PEM that is no certificate", keyPem, "@file://" + keyFile,
         "default identity certificate cannot be loaded from inline text: no PEM certificate in it"},
        {"both paths missing", "@file://" + missingCert, "@file://" + missingKey,
         "default identity certificate cannot be loaded from file '" + missingCert +
             "': unreadable (No such file or directory); key cannot be loaded from file '" + missingKey +
             "': unreadable (No such file or directory)"},
        // Named quoted: a path or id can hold any byte.
        {"path with a control byte", "@" + scratch.file("tab\there.crt"), "@file://" + keyFile,
         "default identity certificate cannot be loaded from file '" + scratch.file("tab\\x09here.crt") +
             "': unreadable (No such file or directory)"},
        {"store id with a control byte", "@certstore://no\x1b[2Jsuch", "@file://" + keyFile,
         "default identity certificate cannot be loaded from certificate store entry 'no\\x1b[2Jsuch': no such "
         "entry in the certificate store"},
        // Read as a path, as an '@' without "://" says, but named as text: a
        // line break or a PEM marker is no part of a path anyone meant.
        {"'@' reference holding a line break", "@" + certFile + "\nsecond line", "@file://" + keyFile,
         "default identity certificate cannot be loaded from inline text: unreadable (No such file or directory)",
         false, "second line"},
        {"PEM key text that starts with '@'", "@file://" + certFile, "@" + keyPem,
         "default identity key cannot be loaded from inline text: unreadable (", true},
    };

    Engine engine;
    engine.performInitialization();
    engine.setCertStore(&store);
    // One engine serves every case, but each case has its own LogCapture, so the counts below
    // cover that case's setPolicy only.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::LogCapture capture;
        nlohmann::json p = basePolicy(dir);
        p["security"]["certificate"]["certificate"] = c.certificate;
        p["security"]["certificate"]["key"] = c.key;
        // An identity that cannot be loaded does not fail setPolicy, and the certificate string is
        // stored as given.
        EXPECT_TRUE(engine.setPolicy(p.dump().c_str()));
        EXPECT_EQ(engine.getPolicy().security.certificate.certificate, c.certificate);

        for (const auto& l : capture.lines()) {
            for (const std::string& body : keyBody) {
                EXPECT_EQ(l.text.find(body), std::string::npos) << l.joined();
            }
            if (!c.hidden.empty()) {
                EXPECT_EQ(l.text.find(c.hidden), std::string::npos) << l.joined();
            }
        }
        // Every character of an error line must be printable ASCII, so control bytes from paths or
        // ids must appear escaped, as \x09 and \x1b in the expected lines. The failure message
        // itself is quoted so that it prints readably.
        for (const std::string& error : errorLines(capture)) {
            for (const char ch : error) {
                EXPECT_TRUE(ch >= 0x20 && ch <= 0x7e) << LimitedLog::Quoted(error).c_str();
            }
        }
        if (c.line.empty()) {
            EXPECT_EQ(errorLines(capture), std::vector<std::string>{});
            EXPECT_EQ(
                capture.countContaining(ILogger::Info, "default identity certificate:\nsubject..........: [/CN=engine]"),
                1u);
        } else if (c.lineStartOnly) {
            const std::vector<std::string> errors = errorLines(capture);
            ASSERT_EQ(errors.size(), 1u);
            // rfind with position 0 only matches at the start, so this checks for a prefix and
            // lets the system's reason text vary.
            EXPECT_EQ(errors[0].rfind("E/Engine: " + c.line, 0), 0u) << errors[0];
        } else {
            EXPECT_EQ(errorLines(capture), std::vector<std::string>{"E/Engine: " + c.line});
        }
    }

    // A store reference while no store is open says so.
    store.close();
    {
        TestSupport::LogCapture capture;
        nlohmann::json p = basePolicy(dir);
        p["security"]["certificate"]["certificate"] = "@certstore://ident1";
        p["security"]["certificate"]["key"] = "@certstore://ident1";
        EXPECT_TRUE(engine.setPolicy(p.dump().c_str()));
        EXPECT_EQ(errorLines(capture),
                  std::vector<std::string>{"E/Engine: default identity certificate and key cannot be loaded from "
                                           "certificate store entry 'ident1': no certificate store is open"});
    }
    engine.performCleanup();
    // The shared lookup maps are cleared so the entry does not carry into other tests.
    CryptoTest::storeCertificates().clear();
    CryptoTest::storeKeys().clear();
    Crypto::deinitialize();
}

// Two setPolicy calls produce exactly one "LogArg" line, so the empty filter logs nothing and
// "[EnginePolicy]" enables the line. In that line the key is replaced by eight asterisks.
TEST(EngineTest, SetPolicyLogsItsArgumentForEnabledClassMasked) {
    TestSupport::LogCapture capture;
    TestSupport::ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string dir = scratch.path();
    Engine engine;
    engine.performInitialization();
    const std::string text = basePolicy(dir).dump();
    for (const char* filter : {"", "[EnginePolicy]"}) {
        Logging::setLogArgClasses(filter);
        ASSERT_TRUE(engine.setPolicy(text.c_str()));
    }
    // Resetting to nullptr keeps argument logging from following into other tests.
    Logging::setLogArgClasses(nullptr);
    std::vector<std::string> lines;
    for (const auto& l : capture.lines()) {
        if (l.tag == "LogArg") {
            lines.push_back(l.text);
        }
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"key\":\"********\""), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("key-text"), std::string::npos) << lines[0];
    engine.performCleanup();
}

TEST(EngineTest, UserIdentity) {
    TestSupport::LogCapture capture;
    Engine engine;
    engine.performInitialization();
    // The generated id is 38 characters, the same braced form as the id set at 832.
    const std::string generated = engine.getIdentity().nodeId;
    EXPECT_EQ(generated.size(), 38u);

    // A nodeId that is not in that form keeps the generated one, but userId is still taken from
    // the JSON. Across the three calls, exactly one invalid-identity line is logged.
    engine.setUserIdentity(R"({"nodeId":"not-a-guid","userId":"u"})");
    EXPECT_EQ(engine.getIdentity().nodeId, generated);
    EXPECT_EQ(engine.getIdentity().userId, "u");
    // A null argument clears userId and keeps the nodeId.
    engine.setUserIdentity(nullptr);
    EXPECT_EQ(engine.getIdentity().nodeId, generated);
    EXPECT_EQ(engine.getIdentity().userId, "");
    engine.setUserIdentity(R"({"nodeId":"{00000000-0000-0000-0000-0000000000aa}","displayName":"D"})");
    EXPECT_EQ(engine.getIdentity().nodeId, "{00000000-0000-0000-0000-0000000000aa}");
    EXPECT_EQ(engine.getGroupHostSettings().nodeId, "{00000000-0000-0000-0000-0000000000aa}");
    // The id's last byte, "aa" in hex, lands in nodeIdBytes[15].
    EXPECT_EQ(engine.getGroupHostSettings().nodeIdBytes[15], 0xaa);
    EXPECT_EQ(countLines(capture, "Engine", "invalid user identity json configuration"), 1u);
    engine.performCleanup();
}

TEST(EngineTest, PacketAllocatorAndAdmission) {
    Engine engine;
    engine.performInitialization();
    IPooledPacket* rtp = engine.allocatePacket(IPooledPacket::IAllocator::pkRtp);
    IPooledPacket* blob = engine.allocatePacket(IPooledPacket::IAllocator::pkBlob);
    ASSERT_NE(rtp, nullptr);
    ASSERT_NE(blob, nullptr);
    // Only the RTP and blob kinds are known; kind 7 yields null.
    EXPECT_EQ(engine.allocatePacket(7), nullptr);
    // An RTP packet comes with a decode area of the whole size; every packet
    // a thread takes shares that thread's, and another thread has its own.
    int16_t* area = static_cast<RtpPacket*>(rtp)->getDecodeArea();
    ASSERT_NE(area, nullptr);
    // Writing the last sample shows the area spans kDecodeAreaSamples. The value 1 then marks the
    // area, so 864 can show that the other thread's write of 2 went to its own area.
    area[RtpPacket::kDecodeAreaSamples - 1] = 1;
    IPooledPacket* second = engine.allocatePacket(IPooledPacket::IAllocator::pkRtp);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(static_cast<RtpPacket*>(second)->getDecodeArea(), area);
    int16_t* otherThreads = nullptr;
    std::thread([&] {
        IPooledPacket* p = engine.allocatePacket(IPooledPacket::IAllocator::pkRtp);
        otherThreads = static_cast<RtpPacket*>(p)->getDecodeArea();
        otherThreads[RtpPacket::kDecodeAreaSamples - 1] = 2;
        // Each packet goes back to the pool of its own kind; the blob goes to the blob pool at
        // 867.
        engine.rtpPacketPool().release(p);
    }).join();
    EXPECT_NE(otherThreads, area);
    EXPECT_EQ(area[RtpPacket::kDecodeAreaSamples - 1], 1);
    engine.rtpPacketPool().release(second);
    engine.rtpPacketPool().release(rtp);
    engine.blobPacketPool().release(blob);

    // No processor lives here: a maximum of 1 still admits one.
    RtpProcessorAdmission::maximum = 1;
    EXPECT_TRUE(engine.isRtpProcessorAllocationAllowed());
    RtpProcessorAdmission::maximum = 0;
    engine.performCleanup();
}

TEST(EngineTest, StatusReport) {
    TestSupport::LogCapture capture;
    TestSupport::ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string dir = scratch.path();
    const std::string file = dir + "/report.json";
    const std::string cmdOut = dir + "/cmd.txt";
    nlohmann::json p = basePolicy(dir);
    // The 50 ms housekeeping interval gets the report written soon after start. "${fn}" in runCmd
    // is replaced by the report's file name at both places, which 906 waits for.
    p["statusReport"]["enabled"] = true;
    p["statusReport"]["fileName"] = file;
    p["statusReport"]["includeMemoryDetail"] = true;
    p["statusReport"]["runCmd"] = "echo '${fn} ${fn}' > " + cmdOut;
    p["internals"]["housekeeperIntervalMs"] = 50;

    Engine engine;
    engine.performInitialization();
    ASSERT_TRUE(engine.setPolicy(p.dump().c_str()));
    // 3 allocations, 1 hit: a miss, a release, a hit and a miss.
    ReferencedBuffer* a = engine.allocateInboundPacketBuffer(reinterpret_cast<const uint8_t*>("abc"), 3);
    ASSERT_NE(a, nullptr);
    a->release();
    // b reuses a's released buffer (the hit) and c needs a new one (the second miss). 1 hit in 3
    // is shown as 33.334 and 2 in 3 as 66.667.
    ReferencedBuffer* b = engine.allocateInboundPacketBuffer(reinterpret_cast<const uint8_t*>("abc"), 3);
    ReferencedBuffer* c = engine.allocateInboundPacketBuffer(reinterpret_cast<const uint8_t*>("abc"), 3);
    ASSERT_TRUE(engine.start());

    std::string text;
    ASSERT_TRUE(waitForCondition([&] {
        std::ifstream in(cmdOut);
        std::string line;
        std::getline(in, line);
        return line == file + " " + file;
    }));
    {
        std::ifstream in(file);
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    b->release();
    c->release();
    EXPECT_NE(text.find("\"inboundPacketBufferPool\":{\"activeObjects\":"), std::string::npos) << text;
    EXPECT_NE(text.find("\"hitPercentage\":33.334,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"missPercentage\":66.667,"), std::string::npos) << text;
    const auto report = nlohmann::json::parse(text);
    std::vector<std::string> keys;
    // nlohmann::json keeps object keys sorted, so this compares the set of top-level keys, not the
    // order they were written in.
    for (auto it = report.begin(); it != report.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"memory", "nodeId", "systemCpuLoad", "ts", "tsNext", "uptime",
                                              "version"}));
    EXPECT_EQ(report["nodeId"], engine.getIdentity().nodeId);
    // The report is written without a single space.
    EXPECT_EQ(text.find(' '), std::string::npos);
    engine.stop();
    engine.performCleanup();
}

// The report's directory does not exist, so writing fails and logs a line, and runCmd is never
// run: the file it would touch is absent after stop.
TEST(EngineTest, StatusReportUnwritablePathRunsNothing) {
    TestSupport::LogCapture capture;
    TestSupport::ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string dir = scratch.path();
    const std::string file = dir + "/missing/report.json";
    const std::string cmdOut = dir + "/cmd.txt";
    nlohmann::json p = basePolicy(dir);
    p["statusReport"]["enabled"] = true;
    p["statusReport"]["fileName"] = file;
    p["statusReport"]["runCmd"] = "touch " + cmdOut;
    p["internals"]["housekeeperIntervalMs"] = 50;

    Engine engine;
    engine.performInitialization();
    ASSERT_TRUE(engine.setPolicy(p.dump().c_str()));
    ASSERT_TRUE(engine.start());
    const std::string line = "failed to write status report to '" + file + "'";
    EXPECT_TRUE(waitForCondition([&] { return countLines(capture, "Engine", line) >= 1; }));
    engine.stop();
    engine.performCleanup();
    EXPECT_NE(access(cmdOut.c_str(), F_OK), 0);
}

// On a clock that starts a moment after boot, as on a machine started just
// before, the first pass after the start still does the interval duties: the
// task-queue line comes at once and then not again within its interval.
TEST(EngineTest, FirstPassAfterStartDoesItsDutiesOnAClockNearZero) {
    TestSupport::LogCapture capture;
    TestSupport::ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path().empty());
    nlohmann::json p = basePolicy(scratch.path());
    p["internals"]["housekeeperIntervalMs"] = 20;
    p["internals"]["logTaskQueueStatsIntervalMs"] = 600000;

    const auto origin = std::chrono::steady_clock::now();
    Engine engine;
    // The clock starts at 100 ms and follows steady time, as on a machine just booted.
    engine.setClockForTests([origin] {
        return 100 + std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin)
                         .count();
    });
    engine.performInitialization();
    ASSERT_TRUE(engine.setPolicy(p.dump().c_str()));
    ASSERT_TRUE(engine.start());
    auto statsLines = [&] {
        size_t n = 0;
        for (const auto& l : capture.lines()) {
            n += (l.tag == "Engine" && l.text.rfind("task queue depth=", 0) == 0) ? 1 : 0;
        }
        return n;
    };
    ASSERT_TRUE(waitForCondition([&] { return statsLines() >= 1; }));
    // Several passes later: still the one line.
    const uint64_t next = engine.getNextHousekeepingTime();
    ASSERT_TRUE(waitForCondition([&] { return engine.getNextHousekeepingTime() >= next + 100; }));
    EXPECT_EQ(statsLines(), 1u);
    engine.stop();
    engine.performCleanup();
}

// The engine on a clock the test sets by hand, starting near 0 (a machine
// just booted), with the housekeeping timer far away: every pass is one the
// test posts, at the time it chose.
class HandClockEngine {
public:
    // The hour-long housekeeper interval keeps the engine's own timer from running a pass during a
    // test, and the caller's internals are merged over it.
    explicit HandClockEngine(const nlohmann::json& internals) {
        nlohmann::json p = basePolicy(_scratch.path());
        p["internals"]["housekeeperIntervalMs"] = 3600000;
        p["internals"].merge_patch(internals);
        // _now is declared before _engine, so it is built before the engine first reads the clock
        // and destroyed only after the engine is gone.
        _engine.setClockForTests([this] { return _now.load(); });
        _engine.performInitialization();
        // If setPolicy fails, start is skipped and _ok stays false; the destructor then only
        // cleans up.
        _ok = _engine.setPolicy(p.dump().c_str()) && _engine.start();
    }
    ~HandClockEngine() {
        if (_ok) {
            _engine.stop();
        }
        _engine.performCleanup();
    }
    bool ok() const { return _ok; }
    // One pass at `at` ms of the engine's clock, run to its end: the pass is
    // queued before the empty task the test waits for.
    void passAt(int64_t at) {
        // The time is set before the pass is queued, so the pass reads `at`.
        _now = at;
        _engine.performHousekeeping();
        _engine.getMainExecutor()->submitAndWait("passAt", [] {});
    }

private:
    TestSupport::ScratchDirectory _scratch;
    // The hand clock starts at 5 ms, the time of the first pass in the tests below.
    std::atomic<int64_t> _now{5};
    Engine _engine;
    bool _ok = false;
};

// The task-queue lines among the captured ones, at info level with the tag
// "Engine".
std::vector<std::string> taskQueueStatsLines(TestSupport::LogCapture& capture) {
    // Matches by the "task queue depth=" prefix and also checks that each such line is at Info
    // level.
    std::vector<std::string> out;
    for (const auto& l : capture.lines()) {
        if (l.tag == "Engine" && l.text.rfind("task queue depth=", 0) == 0) {
            EXPECT_EQ(l.level, ILogger::Info) << l.text;
            out.push_back(l.text);
        }
    }
    return out;
}

// With internals.logTaskQueueStatsIntervalMs above 0 the housekeeping
// pass logs the statistics of "engineMainQ" when more than the interval has
// passed since the last line (the first pass after the start always does,
// even on a clock near 0), in its format.
TEST(EngineTest, TaskQueueStatsLineFollowsItsInterval) {
    TestSupport::LogCapture capture;
    HandClockEngine engine(nlohmann::json::object({{"logTaskQueueStatsIntervalMs", 1000}}));
    ASSERT_TRUE(engine.ok());
    engine.passAt(5);
    ASSERT_EQ(taskQueueStatsLines(capture).size(), 1u) << "the first pass logs at once";
    // At 500 and at 1005 only 495 and 1000 ms have passed since the line at 5; a line needs more
    // than 1000.
    engine.passAt(500);
    engine.passAt(1005);
    EXPECT_EQ(taskQueueStatsLines(capture).size(), 1u) << "exactly the interval is not more than it";
    // 1006 is 1001 ms after 5, so a second line. 2006 is exactly 1000 after 1006, so no line; 2007
    // makes the third.
    engine.passAt(1006);
    EXPECT_EQ(taskQueueStatsLines(capture).size(), 2u);
    engine.passAt(2006);
    EXPECT_EQ(taskQueueStatsLines(capture).size(), 2u) << "the interval counts from the last line";
    engine.passAt(2007);
    const std::vector<std::string> lines = taskQueueStatsLines(capture);
    ASSERT_EQ(lines.size(), 3u);

    // Eight numbers, with the three execution times carrying six decimals.
    const std::regex format(
        "task queue depth=([0-9]+), maxDepth=([0-9]+), opsExecuted=([0-9]+), wakeups=([0-9]+), "
        "spuriousWakeups=([0-9]+), minExecMs=([0-9]+\\.[0-9]{6}), maxExecMs=([0-9]+\\.[0-9]{6}), "
        "avgExecMs=([0-9]+\\.[0-9]{6})");
    uint64_t previousOps = 0;
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, format)) << line;
        const uint64_t ops = std::stoull(m[3].str());
        // Each pass and each empty waiting task runs on the queue, so opsExecuted grows between
        // lines.
        EXPECT_GT(ops, previousOps) << "the passes between two lines ran on the queue: " << line;
        previousOps = ops;
        EXPECT_GE(std::stoull(m[4].str()), 1u) << line;
        const double minMs = std::stod(m[6].str());
        const double maxMs = std::stod(m[7].str());
        const double avgMs = std::stod(m[8].str());
        EXPECT_LE(minMs, avgMs) << line;
        EXPECT_LE(avgMs, maxMs) << line;
    }
}

// An interval of 0 (the default) or below never logs the line, whatever the
// time between passes.
TEST(EngineTest, TaskQueueStatsLineIsOffAtZero) {
    for (const int interval : {0, -1}) {
        TestSupport::LogCapture capture;
        HandClockEngine engine(nlohmann::json::object({{"logTaskQueueStatsIntervalMs", interval}}));
        ASSERT_TRUE(engine.ok());
        // 86400005 is one day of milliseconds after 5, so even a gap of that size logs nothing
        // when the interval is 0 or below.
        for (const int64_t at : {int64_t{5}, int64_t{6}, int64_t{60005}, int64_t{86400005}}) {
            engine.passAt(at);
        }
        EXPECT_TRUE(taskQueueStatsLines(capture).empty()) << interval;
    }
    // Without the key at all: the default is off.
    TestSupport::LogCapture capture;
    HandClockEngine engine(nlohmann::json::object());
    ASSERT_TRUE(engine.ok());
    engine.passAt(5);
    engine.passAt(100005);
    EXPECT_TRUE(taskQueueStatsLines(capture).empty());
}

// An interval of 1 logs at every pass that comes more than 1 ms after the
// last line, which every pass of a housekeeping interval of 2 ms or more does.
TEST(EngineTest, TaskQueueStatsLineAtEveryPassForAnIntervalOfOne) {
    TestSupport::LogCapture capture;
    HandClockEngine engine(nlohmann::json::object({{"logTaskQueueStatsIntervalMs", 1}}));
    ASSERT_TRUE(engine.ok());
    // Each later pass comes at least 2 ms after the one before (7, 9 and 29), more than the 1 ms
    // interval, so all four log.
    for (const int64_t at : {int64_t{5}, int64_t{7}, int64_t{9}, int64_t{29}}) {
        engine.passAt(at);
    }
    EXPECT_EQ(taskQueueStatsLines(capture).size(), 4u);
    engine.passAt(30);
    EXPECT_EQ(taskQueueStatsLines(capture).size(), 4u) << "1 ms later is not more than the interval";
}

TEST(EngineTest, NextHousekeepingTimeBeforeFirstPass) {
    Engine engine;
    engine.performInitialization();
    // Taken from the same steady clock the engine uses, so before any pass the next pass is due at
    // least 1000 ms later, not at once.
    const uint64_t before = static_cast<uint64_t>(Utils::steadyNowMs());
    const uint64_t next = engine.getNextHousekeepingTime();
    EXPECT_GE(next, before + 1000);
    engine.performCleanup();
}

}  // namespace

// The HTTP client's User-Agent names the engine and its version; the client
// sits below the engine and keeps its own copy of the version.
TEST(EngineTest, HttpUserAgentCarriesTheEngineVersion) {
    // UrlRetriever keeps its own copy of the version, so this catches a change to Engine::kVersion
    // that the copy did not follow.
    EXPECT_EQ(std::string(UrlRetriever::kUserAgent), std::string("TessalEngine/") + Engine::kVersion);
}
