/*
 * Tests of the crypto layer's process-wide state. Functions with no lasting effect (module path,
 * configuration text, version, error queue) are checked in the test process itself. Start-up and
 * the FIPS switch are checked through EXPECT_EXIT, whose statement runs in a child process, so the
 * parent's state is never changed. Each child body returns 0 or the number of its first failed
 * check. EXPECT_EXIT then matches that exit code, and a pattern against the child's standard
 * error.
 */
#include "common/crypto/CryptoInit.h"

#include "common/crypto/CryptoTestSupport.h"
#include "common/testing/ScratchDirectoryForTests.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>

namespace {

// The switch to FIPS mode and the one-time start-up change the whole process
// for good, so every test of them runs in a child process of its own. The
// child prints why it failed and exits with that check's number.
#define CHILD_CHECK(n, cond)                                    \
    do {                                                        \
        if (!(cond)) {                                          \
            fprintf(stderr, "check %d failed: %s\n", n, #cond); \
            return n;                                           \
        }                                                       \
    } while (false)

// std::_Exit skips static destructors and atexit handlers, so the child leaves with the body's
// result as its status and tears down nothing the body changed.
void runInChild(const std::function<int()>& body) {
    std::_Exit(body());
}

// Fetches the named digest explicitly and hashes "abc"; false when either the fetch or the digest
// fails. The error queue is cleared on every path, so a refused algorithm leaves nothing for later
// checks or for Crypto::getOpenSslErrors.
bool digestWorks(const char* name) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr) {
        // A null fetch means no loaded provider offers the algorithm under the default properties.
        ERR_clear_error();
        return false;
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLength = 0;
    bool ok = EVP_Digest("abc", 3, out, &outLength, md, nullptr) == 1;
    EVP_MD_free(md);
    ERR_clear_error();
    return ok;
}

// MD5 through the legacy getter, which fetches with the default properties.
bool legacyMd5Works() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLength = 0;
    // There is no fetch to fail here, so a refused MD5 shows only as EVP_Digest not returning 1.
    bool ok = EVP_Digest("abc", 3, out, &outLength, EVP_md5(), nullptr) == 1;
    ERR_clear_error();
    return ok;
}

TEST(CryptoInitTest, ModulePathFromDirectory) {
    struct Case {
        const char* directory;
        const char* expected;
    };
    // Null and empty directories give the same path with a leading slash, and backslashes become
    // forward slashes.
    for (const auto& c : std::vector<Case>{
             {nullptr, "/zvk-fips.so"},
             {"", "/zvk-fips.so"},
             {"/opt/fips", "/opt/fips/zvk-fips.so"},
             {"C:\\fips\\mods", "C:/fips/mods/zvk-fips.so"},
         }) {
        EXPECT_EQ(Crypto::fipsModulePath(c.directory), c.expected) << (c.directory ? c.directory : "(null)");
    }
}

TEST(CryptoInitTest, ConfigurationTextNamesModuleAndItsIntegrityValue) {
    std::string text = Crypto::fipsConfigurationText("/x/zvk-fips.so");
    // The placeholder must have been replaced by the module path given.
    EXPECT_EQ(text.find("@ZVK_FIPS_MODULE@"), std::string::npos);
    EXPECT_NE(text.find("\nmodule = /x/zvk-fips.so\n"), std::string::npos);
    // rfind at position 0 is a prefix test: the text must begin with this block.
    EXPECT_EQ(text.rfind("openssl_conf = openssl_init\nconfig_diagnostics = 1\n[openssl_init]\n", 0), 0u);
    // The integrity value must be the last line: 32 upper-case hex pairs joined by colons, 31
    // pairs followed by a colon plus one final pair.
    std::regex macLine("\nmodule-mac = ([0-9A-F]{2}:){31}[0-9A-F]{2}\n$");
    EXPECT_TRUE(std::regex_search(text, macLine)) << text;
}

TEST(CryptoInitTest, VersionText) {
    std::string v = Crypto::getOpenSslVersion();
    // Only the major version is pinned.
    EXPECT_EQ(v.rfind("OpenSSL 3.", 0), 0u) << v;
}

TEST(CryptoInitTest, ErrorQueueDrainedOldestFirst) {
    // Entries left by earlier tests would change the expected count and order.
    ERR_clear_error();
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    std::vector<std::string> errors = Crypto::getOpenSslErrors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("bad decrypt"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("no start line"), std::string::npos) << errors[1];
    // Draining empties the queue, so a second call finds nothing.
    EXPECT_TRUE(Crypto::getOpenSslErrors().empty());
}

TEST(CryptoInitDeathTest, StartUpScrubsEnvironmentAndRunsOnce) {
    EXPECT_EXIT(runInChild([] {
                    // The child may start with the parent's start-up state, so that state is
                    // cleared before check 1.
                    Crypto::deinitialize();
                    // Each of these variables must be gone after start-up (check 4); only their
                    // presence matters, not their value.
                    for (const char* name : {"OPENSSL_CONF", "OPENSSL_MODULES", "SSL_CERT_FILE", "OSSL_QFILTER"}) {
                        setenv(name, "/tmp/somewhere", 1);
                    }
                    CHILD_CHECK(1, !Crypto::isInitialized());
                    CHILD_CHECK(2, CryptoTest::initialize());
                    CHILD_CHECK(3, Crypto::isInitialized());
                    for (const char* name : {"OPENSSL_CONF", "OPENSSL_MODULES", "SSL_CERT_FILE", "OSSL_QFILTER"}) {
                        CHILD_CHECK(4, getenv(name) == nullptr);
                    }
                    CHILD_CHECK(5, Crypto::trustedRootLocations() != nullptr);
                    CHILD_CHECK(6, Crypto::certificateLookup() == &CryptoTest::lookupCertificate);
                    // A second call keeps the first result and the first lookups.
                    setenv("OPENSSL_CONF", "/tmp/again", 1);
                    // The null lookups of this second call are ignored: check 9 still sees the
                    // first call's lookup.
                    CHILD_CHECK(7, Crypto::initialize(nullptr, nullptr));
                    // OPENSSL_CONF, set after the first start-up, survives because the second call
                    // does nothing.
                    CHILD_CHECK(8, getenv("OPENSSL_CONF") != nullptr);
                    CHILD_CHECK(9, Crypto::certificateLookup() == &CryptoTest::lookupCertificate);
                    // deinitialize clears the start-up flag and frees the trusted-root locations,
                    // which then read back as null.
                    Crypto::deinitialize();
                    CHILD_CHECK(10, !Crypto::isInitialized());
                    CHILD_CHECK(11, Crypto::trustedRootLocations() == nullptr);
                    return 0;
                }),
                testing::ExitedWithCode(0), "");
}

TEST(CryptoInitDeathTest, FipsSwitchRefusesNonApprovedAlgorithms) {
    EXPECT_EXIT(runInChild([] {
                    CHILD_CHECK(1, CryptoTest::initialize());
                    // MD5 works before the switch, so its refusal afterwards (checks 5 and 6)
                    // comes from the FIPS provider.
                    CHILD_CHECK(2, legacyMd5Works());
                    // Null groups and suites select the defaults checked in 8 and 9.
                    CHILD_CHECK(3, Crypto::enableFipsMode(CryptoTest::fipsModuleDir(), nullptr, nullptr));
                    CHILD_CHECK(4, Crypto::isFipsEnabled());
                    CHILD_CHECK(5, !legacyMd5Works());
                    CHILD_CHECK(6, !digestWorks("MD5"));
                    CHILD_CHECK(7, digestWorks("SHA256"));
                    CHILD_CHECK(8, Crypto::getFipsTlsGroups() == Crypto::kDefaultFipsTlsGroups);
                    CHILD_CHECK(9, Crypto::getFipsTlsCipherSuites() == Crypto::kDefaultFipsTlsCipherSuites);
                    // One attempt per process, even after a success.
                    CHILD_CHECK(10, !Crypto::enableFipsMode(CryptoTest::fipsModuleDir(), nullptr, nullptr));
                    CHILD_CHECK(11, Crypto::isFipsEnabled());
                    return 0;
                }),
                testing::ExitedWithCode(0), "");
}

TEST(CryptoInitDeathTest, FailedFipsSwitchLeavesWorkingCrypto) {
    // Made in the parent, because the child's std::_Exit would skip its destructor. The folder is
    // empty and holds no module file, so loading must fail.
    TestSupport::ScratchDirectory emptyDirectory;
    ASSERT_FALSE(emptyDirectory.path().empty());
    const std::string empty = emptyDirectory.path();
    EXPECT_EXIT(runInChild([&] {
                    // Captured lines are echoed to standard error, where EXPECT_EXIT looks for the
                    // provider-load failure.
                    TestSupport::LogCapture log(TestSupport::LogCapture::EchoToStderr);
                    CHILD_CHECK(1, CryptoTest::initialize());
                    // An empty groups string selects the default, and the given suites are kept
                    // even though the attempt fails (checks 6 to 8).
                    CHILD_CHECK(2, !Crypto::enableFipsMode(empty.c_str(), "", "TLS_AES_128_GCM_SHA256"));
                    CHILD_CHECK(3, !Crypto::isFipsEnabled());
                    // The ordinary providers stay loaded, so the non-approved MD5 still works.
                    CHILD_CHECK(4, legacyMd5Works());
                    CHILD_CHECK(5, digestWorks("SHA256"));
                    CHILD_CHECK(6, Crypto::getFipsModuleDirectory() == empty);
                    CHILD_CHECK(7, Crypto::getFipsTlsGroups() == Crypto::kDefaultFipsTlsGroups);
                    CHILD_CHECK(8, Crypto::getFipsTlsCipherSuites() == "TLS_AES_128_GCM_SHA256");
                    // The failed attempt was the one attempt.
                    CHILD_CHECK(9, !Crypto::enableFipsMode(CryptoTest::fipsModuleDir(), nullptr, nullptr));
                    CHILD_CHECK(10, !Crypto::isFipsEnabled());
                    return 0;
                }),
                testing::ExitedWithCode(0), "OSSL_PROVIDER_load \\(fips\\) failed");
}

TEST(CryptoInitDeathTest, FipsSwitchBeforeStartUpIsNotTheAttempt) {
    EXPECT_EXIT(runInChild([] {
                    Crypto::deinitialize();
                    // Before initialize the switch fails without spending the one attempt, so the
                    // call after start-up (check 3) still succeeds.
                    CHILD_CHECK(1, !Crypto::enableFipsMode(CryptoTest::fipsModuleDir(), nullptr, nullptr));
                    CHILD_CHECK(2, CryptoTest::initialize());
                    CHILD_CHECK(3, Crypto::enableFipsMode(CryptoTest::fipsModuleDir(), nullptr, nullptr));
                    return 0;
                }),
                testing::ExitedWithCode(0), "");
}

TEST(CryptoInitDeathTest, NullDirectoryAndDefaults) {
    EXPECT_EXIT(runInChild([] {
                    TestSupport::LogCapture log(TestSupport::LogCapture::EchoToStderr);
                    CHILD_CHECK(1, CryptoTest::initialize());
                    // A null directory gives the module path "/zvk-fips.so", which the log must
                    // show, and is kept as an empty directory. The empty suites string selects the
                    // default suites.
                    CHILD_CHECK(2, !Crypto::enableFipsMode(nullptr, nullptr, ""));
                    CHILD_CHECK(3, Crypto::getFipsModuleDirectory().empty());
                    CHILD_CHECK(4, Crypto::getFipsTlsGroups() == "secp521r1:secp384r1:secp256r1");
                    CHILD_CHECK(5, Crypto::getFipsTlsCipherSuites() == "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256");
                    return 0;
                }),
                testing::ExitedWithCode(0), "loading fips module '/zvk-fips.so'");
}

}  // namespace
