// The flat API's mission calls, the FIPS switch (the build's provider, loaded
// for real) and the hardware report, each in a fresh process.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/crypto/CertStore.h"
#include "common/crypto/CryptoTestSupport.h"
#include "common/exec/TaskExecutor.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "tessal/api/TessalApi.h"
#include "tessal/api/TessalApiInternal.h"
#include "tessal/engine/Engine.h"
#include "tessal/api/testing/ApiTestSupport.h"

namespace {

using ApiTestSupport::inFreshProcess;
using ApiTestSupport::testPolicy;

// The PEM certificate and key of one pair, used either as the policy's identity or as a store
// element.
struct MissionKeyPair {
    std::string certificate;
    std::string key;
};

// The PEM texts are copied out before the OpenSSL objects are freed, so the returned pair owns
// nothing that needs freeing.
MissionKeyPair makeMissionPair(const std::string& commonName) {
    EVP_PKEY* key = CryptoTest::makeKey();
    X509* certificate = CryptoTest::makeCertificate({{"CN", commonName}}, {3}, key);
    MissionKeyPair out{CryptoTest::toPem(certificate), CryptoTest::toPem(key)};
    X509_free(certificate);
    EVP_PKEY_free(key);
    return out;
}

// A fresh process for the FIPS switch, left with _Exit: the provider the
// crypto library loads (or fails to load) is never freed, which the leak
// check at a normal exit would report.
void inFreshFipsProcess(const std::function<void()>& body) {
    // The "threadsafe" style re-runs the test binary for the child. A failed expectation inside
    // the child becomes exit code 1, which the parent reports against ExitedWithCode(0).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            ApiTestSupport::printFailuresToStderr();
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A mission holds one group more than asked for: groupCount 2 gives 3 entries. The non-throwing
// parse turns bad text into a non-object, which fails here.
bool isMissionText(const std::string& text, size_t audioGroups) {
    if (text.empty()) {
        return false;
    }
    const auto mission = nlohmann::json::parse(text, nullptr, false);
    return mission.is_object() && mission.contains("groups") && mission["groups"].is_array() &&
           mission["groups"].size() == audioGroups + 1;
}

TEST(TessalApiMissionsTest, MissionsFromThePolicyIdentityOrAStoreFile) {
    inFreshProcess([] {
        TestSupport::LogCapture capture;
        TestSupport::ScratchDirectory dir;
        // Before tessalInitialize, a mission is empty text and the mission id is refused with -2.
        EXPECT_STREQ(tessalGenerateMission("phrase", 2, nullptr, nullptr), "") << "before initialisation";
        EXPECT_EQ(tessalSetMissionId("{00000000-0000-0000-0000-000000000001}"), -2);

        const MissionKeyPair identity = makeMissionPair("engine");
        nlohmann::json security;
        security["security"]["certificate"]["certificate"] = identity.certificate;
        security["security"]["certificate"]["key"] = identity.key;
        // The engine's certificate and key come from the policy's security section. The identity
        // is the empty object.
        ASSERT_EQ(tessalInitialize(testPolicy(dir.path(), security).c_str(), "{}", nullptr), 0);

        // The mission id reaches the engine through "apiCallQ".
        const char* const mission = "{6D1A0E2C-0000-4000-8000-00000000002A}";
        ASSERT_EQ(tessalSetMissionId(mission), 0);
        Engine* engine = internal_getEngine();
        ASSERT_NE(engine, nullptr);
        // The id is read on the engine's own executor. waitUntil polls because tessalSetMissionId
        // posts the change without waiting for it.
        const auto engineMissionId = [engine] {
            std::string id;
            engine->getMainExecutor()->submitAndWait("test", [&] { id = engine->getMissionId(); });
            return id;
        };
        EXPECT_TRUE(ApiTestSupport::waitUntil([&] { return engineMissionId() == mission; }));

        const std::string fromPolicy = tessalGenerateMission("phrase", 2, "hub.example", "m1");
        EXPECT_TRUE(isMissionText(fromPolicy, 2)) << fromPolicy;

        // A store file: the element named, or the one tagged "-enginedefault".
        const std::string withDefault = dir.file("default.certstore");
        const std::string withoutDefault = dir.file("plain.certstore");
        const MissionKeyPair element = makeMissionPair("element");
        {
            CertStore store;
            // One store is protected by the password "0102" and tags its element "-enginedefault".
            // The other has an empty password and only the tag "other"; both hold the same pair.
            ASSERT_TRUE(store.create(withDefault.c_str(), "0102"));
            ASSERT_TRUE(store.setCertificate("e1", element.certificate.c_str(), element.key.c_str(), "-enginedefault"));
            CertStore plain;
            ASSERT_TRUE(plain.create(withoutDefault.c_str(), ""));
            ASSERT_TRUE(plain.setCertificate("p1", element.certificate.c_str(), element.key.c_str(), "other"));
        }
        // No element id is given, so the element tagged "-enginedefault" is the one used.
        const std::string tagged =
            tessalGenerateMissionUsingCertStore("phrase", 1, nullptr, nullptr, withDefault.c_str(), "0102", nullptr);
        EXPECT_TRUE(isMissionText(tagged, 1)) << tagged;
        EXPECT_TRUE(isMissionText(
            tessalGenerateMissionUsingCertStore("phrase", 1, nullptr, nullptr, withoutDefault.c_str(), nullptr, "p1"),
            1));
        // The same pass phrase and key: the same groups.
        const auto a = nlohmann::json::parse(tagged);
        // The password is "" here and null above: both open the store with the empty password.
        const auto b = nlohmann::json::parse(
            tessalGenerateMissionUsingCertStore("phrase", 1, nullptr, nullptr, withoutDefault.c_str(), "", "p1"));
        EXPECT_EQ(a["groups"], b["groups"]);

        // This store has no id named and no default tag, so there is no key and the result is
        // empty. Together with the wrong password below, that makes two Engine errors.
        EXPECT_STREQ(
            tessalGenerateMissionUsingCertStore("phrase", 1, nullptr, nullptr, withoutDefault.c_str(), "", nullptr),
            "");
        EXPECT_STREQ(
            tessalGenerateMissionUsingCertStore("phrase", 1, nullptr, nullptr, withDefault.c_str(), "09", nullptr), "")
            << "a wrong password opens nothing";
        EXPECT_EQ(capture.count(ILogger::Error, "Engine", "no certificate and/or key available for mission generation"),
                  2u);
        ASSERT_EQ(tessalShutdown(), 0);
    });
}

TEST(TessalApiMissionsTest, FipsSwitchLoadsTheProviderOnce) {
    inFreshFipsProcess([] {
        TestSupport::LogCapture capture;
        // Empty text, null and malformed JSON are each -1. The malformed text is logged as given,
        // once.
        EXPECT_EQ(tessalSetFipsCrypto(""), -1);
        EXPECT_EQ(tessalSetFipsCrypto(nullptr), -1);
        EXPECT_EQ(tessalSetFipsCrypto("{oops"), -1);
        EXPECT_EQ(capture.count(ILogger::Error,
                                "====TessalInterface====", "cannot deserialize crypto engine parameters '{oops'"),
                  1u);
        // enabled false returns 0 without touching the crypto layer, so FIPS stays off.
        EXPECT_EQ(tessalSetFipsCrypto(R"({"enabled":false})"), 0);
        EXPECT_EQ(tessalIsCryptoFipsValidated(), 0);

        const std::string enable = nlohmann::json{{"enabled", true}, {"path", CryptoTest::fipsModuleDir()}}.dump();
        ASSERT_EQ(tessalSetFipsCrypto(enable.c_str()), 0);
        EXPECT_EQ(tessalIsCryptoFipsValidated(), 1);
        // The second attempt fails with -4 even though the first one succeeded.
        EXPECT_EQ(tessalSetFipsCrypto(enable.c_str()), -4) << "one attempt per process";
        EXPECT_EQ(tessalIsCryptoFipsValidated(), 1);

        // The provider does the work now: a FIPS-approved cipher still works.
        const uint8_t plain[5] = {1, 2, 3, 4, 5};
        uint8_t sealed[40];
        // Five plain bytes seal to 32 bytes, which fits the 40-byte buffer.
        EXPECT_EQ(tessalEncrypt(plain, sizeof(plain), sealed, "A1B2C3D4"), 32);
    });
}

TEST(TessalApiMissionsTest, AFailedFipsSwitchIsAFailure) {
    inFreshFipsProcess([] {
        TestSupport::ScratchDirectory dir;
        const std::string enable = nlohmann::json{{"enabled", true}, {"path", dir.path()}}.dump();
        // The scratch directory holds no provider, so the switch fails with -4 and FIPS stays off.
        // The hardware report is always empty text.
        EXPECT_EQ(tessalSetFipsCrypto(enable.c_str()), -4);
        EXPECT_EQ(tessalIsCryptoFipsValidated(), 0);
        EXPECT_STREQ(tessalGetHardwareReport(), "");
    });
}

}  // namespace
