#include "common/base/Platform.h"
#include "common/testing/ScratchDirectoryForTests.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Brings the initialisation count back to 0 so the once-per-process steps run.
void resetPlatform() {
    while (PlatformGetInitializationCount() > 0) {
        PlatformDeinitialize();
    }
}

TEST(Platform, ThreadNameOfMoreThan15CharactersIsNotApplied) {
    std::thread worker([] {
        char name[32];
        EXPECT_EQ(PlatformSetThreadName("engineMainQ"), 0);
        ASSERT_EQ(PlatformGetThreadName(name, sizeof(name)), 0);
        EXPECT_STREQ(name, "engineMainQ");

        EXPECT_NE(PlatformSetThreadName("apiNotificationQ"), 0);
        ASSERT_EQ(PlatformGetThreadName(name, sizeof(name)), 0);
        EXPECT_STREQ(name, "engineMainQ");

        EXPECT_EQ(PlatformSetThreadName("exactly15chars_"), 0);
        ASSERT_EQ(PlatformGetThreadName(name, sizeof(name)), 0);
        EXPECT_STREQ(name, "exactly15chars_");

        EXPECT_EQ(PlatformSetThreadName(nullptr), 0);
        ASSERT_EQ(PlatformGetThreadName(name, sizeof(name)), 0);
        EXPECT_STREQ(name, "");
    });
    worker.join();
}

TEST(Platform, InitializeReadsDeviceNamesOncePerProcess) {
    resetPlatform();
    ::unsetenv("TESSAL_ALSA_AUDIO_INPUT_DEVICE_NAME");
    ::setenv("TESSAL_ALSA_AUDIO_OUTPUT_DEVICE_NAME", "hw:1,0", 1);
    ASSERT_TRUE(PlatformInitialize());
    EXPECT_STREQ(PlatformGetAlsaInputDeviceName(), "default");
    EXPECT_STREQ(PlatformGetAlsaOutputDeviceName(), "hw:1,0");
    EXPECT_TRUE(PlatformIsAudioSystemOnline());

    // A second initialisation does not read the variables again.
    ::setenv("TESSAL_ALSA_AUDIO_INPUT_DEVICE_NAME", "", 1);
    ::unsetenv("TESSAL_ALSA_AUDIO_OUTPUT_DEVICE_NAME");
    ASSERT_TRUE(PlatformInitialize());
    EXPECT_EQ(PlatformGetInitializationCount(), 2);
    EXPECT_STREQ(PlatformGetAlsaInputDeviceName(), "default");
    EXPECT_STREQ(PlatformGetAlsaOutputDeviceName(), "hw:1,0");

    PlatformDeinitialize();
    PlatformDeinitialize();
    PlatformDeinitialize();
    EXPECT_EQ(PlatformGetInitializationCount(), 0);

    // Back at 0 the names are read afresh; an empty variable gives an empty name.
    ASSERT_TRUE(PlatformInitialize());
    EXPECT_STREQ(PlatformGetAlsaInputDeviceName(), "");
    EXPECT_STREQ(PlatformGetAlsaOutputDeviceName(), "default");

    // Longer than the 63-character limit: cut, not overrun.
    resetPlatform();
    const std::string longName(100, 'd');
    ::setenv("TESSAL_ALSA_AUDIO_INPUT_DEVICE_NAME", longName.c_str(), 1);
    ASSERT_TRUE(PlatformInitialize());
    EXPECT_EQ(std::string(PlatformGetAlsaInputDeviceName()), longName.substr(0, 63));
    ::unsetenv("TESSAL_ALSA_AUDIO_INPUT_DEVICE_NAME");
    resetPlatform();
}

TEST(Platform, NotifyChangeSwitchesOnlyTheAudioFlag) {
    PlatformInitialize();
    ASSERT_TRUE(PlatformIsAudioSystemOnline());
    PlatformNotifyChange("TESSAL_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE");
    EXPECT_FALSE(PlatformIsAudioSystemOnline());
    PlatformNotifyChange("tessal_platform_change_app_audio_system_online");
    PlatformNotifyChange("TESSAL_PLATFORM_CHANGE_APP_RESUMED");
    PlatformNotifyChange(nullptr);
    EXPECT_FALSE(PlatformIsAudioSystemOnline());
    PlatformNotifyChange("TESSAL_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE");
    EXPECT_TRUE(PlatformIsAudioSystemOnline());
    PlatformDeinitialize();
}

TEST(Platform, WriteToClosedPipeFailsWithEpipeAfterInitialize) {
    EXPECT_EXIT(
        {
            std::signal(SIGPIPE, SIG_DFL);
            resetPlatform();
            PlatformInitialize();
            int fds[2];
            if (::pipe(fds) != 0) {
                std::_Exit(2);
            }
            ::close(fds[0]);
            const ssize_t n = ::write(fds[1], "x", 1);
            std::_Exit(n == -1 && errno == EPIPE ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

TEST(PlatformDeathTest, AbortRaisesTrapWhenDebugOnAbortIsSet) {
    EXPECT_EXIT(
        {
            ::setenv("TESSAL_PLATFORM_DEBUG_ON_ABORT", "y", 1);
            PlatformInitialize();
            PlatformAbort();
        },
        testing::KilledBySignal(SIGTRAP), "");
}

TEST(PlatformDeathTest, AbortAbortsOtherwise) {
    EXPECT_EXIT(
        {
            ::setenv("TESSAL_PLATFORM_DEBUG_ON_ABORT", "n", 1);
            PlatformInitialize();
            PlatformAbort();
        },
        testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(
        {
            ::unsetenv("TESSAL_PLATFORM_DEBUG_ON_ABORT");
            PlatformInitialize();
            PlatformAbort();
        },
        testing::KilledBySignal(SIGABRT), "");
}

TEST(Platform, CaLocationsCountOnlyLoadableBundles) {
    std::vector<std::string> locations{"already-there"};
    PlatformGetCaLocations(locations);
    ASSERT_EQ(locations.size(), 11U);
    EXPECT_EQ(locations[1], "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_EQ(locations[10], "/etc/ca-certificates/extracted");

    X509_STORE* store = X509_STORE_new();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(PlatformLoadCaLocations(nullptr, &locations), 0);
    EXPECT_EQ(PlatformLoadCaLocations(store, nullptr), 0);

    // A real bundle written by the test counts, a directory and a missing file do not.
    TestSupport::ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string& dir = scratch.path();
    const std::string bundle = scratch.file("bundle.pem");
    const std::string empty = scratch.file("empty.pem");
    {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        ASSERT_NE(key, nullptr);
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test ca"), -1, -1,
                                   0);
        X509_set_issuer_name(cert, name);
        ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
        FILE* f = std::fopen(bundle.c_str(), "w");
        ASSERT_NE(f, nullptr);
        PEM_write_X509(f, cert);
        std::fclose(f);
        X509_free(cert);
        EVP_PKEY_free(key);
        f = std::fopen(empty.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    const std::vector<std::string> mine{bundle, dir, empty, scratch.file("missing.pem"), bundle};
    EXPECT_EQ(PlatformLoadCaLocations(store, &mine), 2);
    X509_STORE_free(store);
}

}  // namespace
