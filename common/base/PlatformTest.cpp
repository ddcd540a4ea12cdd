/*
 * Tests the platform layer against the real system. It covers thread names through pthreads,
 * reading the ALSA variables only from a count of 0, the audio flag's response to change names,
 * SIGPIPE being ignored, and the two ways PlatformAbort ends the process. The globals outlive each
 * test, so tests that need a first initialisation begin with resetPlatform. The SIGPIPE and abort
 * checks run in a child process through EXPECT_EXIT, so their signal changes and the abort stay
 * out of the test binary.
 */
#include "common/base/Platform.h"

#include <gtest/gtest.h>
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
    // A fresh thread, so renaming it leaves the test runner's own thread name alone.
    std::thread worker([] {
        char name[32];
        EXPECT_EQ(PlatformSetThreadName("engineMainQ"), 0);
        ASSERT_EQ(PlatformGetThreadName(name, sizeof(name)), 0);
        EXPECT_STREQ(name, "engineMainQ");

        // Sixteen characters: refused, and the previous name is read back.
        EXPECT_NE(PlatformSetThreadName("apiNotificationQ"), 0);
        ASSERT_EQ(PlatformGetThreadName(name, sizeof(name)), 0);
        EXPECT_STREQ(name, "engineMainQ");

        // Fifteen characters plus the terminator fill the 16-byte limit exactly, so this one is
        // accepted.
        EXPECT_EQ(PlatformSetThreadName("exactly15chars_"), 0);
        ASSERT_EQ(PlatformGetThreadName(name, sizeof(name)), 0);
        EXPECT_STREQ(name, "exactly15chars_");

        // Null is turned into the empty name rather than failing.
        EXPECT_EQ(PlatformSetThreadName(nullptr), 0);
        ASSERT_EQ(PlatformGetThreadName(name, sizeof(name)), 0);
        EXPECT_STREQ(name, "");
    });
    worker.join();
}

TEST(Platform, InitializeReadsDeviceNamesOncePerProcess) {
    // Drives the count to 0 so the next PlatformInitialize reads the variables.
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
    // The count goes from 1 to 2, so the variables changed above are not read again.
    ASSERT_TRUE(PlatformInitialize());
    EXPECT_EQ(PlatformGetInitializationCount(), 2);
    EXPECT_STREQ(PlatformGetAlsaInputDeviceName(), "default");
    EXPECT_STREQ(PlatformGetAlsaOutputDeviceName(), "hw:1,0");

    // Three calls against a count of 2: the third shows the count stops at 0.
    PlatformDeinitialize();
    PlatformDeinitialize();
    PlatformDeinitialize();
    EXPECT_EQ(PlatformGetInitializationCount(), 0);

    // Back at 0 the names are read afresh; an empty variable gives an empty name.
    ASSERT_TRUE(PlatformInitialize());
    // The input variable is set but empty, so the name is empty; the output variable is unset, so
    // it is "default".
    EXPECT_STREQ(PlatformGetAlsaInputDeviceName(), "");
    EXPECT_STREQ(PlatformGetAlsaOutputDeviceName(), "default");

    // Longer than the 63-character limit: cut, not overrun.
    resetPlatform();
    // A 100-character value against the 64-byte buffer.
    const std::string longName(100, 'd');
    ::setenv("TESSAL_ALSA_AUDIO_INPUT_DEVICE_NAME", longName.c_str(), 1);
    ASSERT_TRUE(PlatformInitialize());
    EXPECT_EQ(std::string(PlatformGetAlsaInputDeviceName()), longName.substr(0, 63));
    ::unsetenv("TESSAL_ALSA_AUDIO_INPUT_DEVICE_NAME");
    // Leaves the count at 0 for the tests that follow.
    resetPlatform();
}

TEST(Platform, NotifyChangeSwitchesOnlyTheAudioFlag) {
    // Sets the flag online, whatever an earlier test left it as.
    PlatformInitialize();
    ASSERT_TRUE(PlatformIsAudioSystemOnline());
    PlatformNotifyChange("TESSAL_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE");
    EXPECT_FALSE(PlatformIsAudioSystemOnline());
    // Matching is exact and case-sensitive, so the lower-case name, an unrelated change and null
    // all leave the flag off.
    PlatformNotifyChange("tessal_platform_change_app_audio_system_online");
    PlatformNotifyChange("TESSAL_PLATFORM_CHANGE_APP_RESUMED");
    PlatformNotifyChange(nullptr);
    EXPECT_FALSE(PlatformIsAudioSystemOnline());
    PlatformNotifyChange("TESSAL_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE");
    EXPECT_TRUE(PlatformIsAudioSystemOnline());
    PlatformDeinitialize();
}

TEST(Platform, WriteToClosedPipeFailsWithEpipeAfterInitialize) {
    // SIG_DFL is restored in the child first, so the check shows PlatformInitialize itself ignores
    // SIGPIPE; otherwise the write would kill the child instead of exiting 0.
    EXPECT_EXIT(
        {
            std::signal(SIGPIPE, SIG_DFL);
            resetPlatform();
            PlatformInitialize();
            int fds[2];
            if (::pipe(fds) != 0) {
                // Exit codes 2 and 3 separate a failed pipe from a wrong write result; either one
                // fails the exit-code-0 check.
                std::_Exit(2);
            }
            ::close(fds[0]);
            const ssize_t n = ::write(fds[1], "x", 1);
            std::_Exit(n == -1 && errno == EPIPE ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

// No reset is needed because every PlatformInitialize call rereads the debug variable. The test
// expects "y" to turn the flag on, so the child dies by SIGTRAP.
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
    // An unset variable falls back to the default of false, so the result is a plain abort.
    EXPECT_EXIT(
        {
            ::unsetenv("TESSAL_PLATFORM_DEBUG_ON_ABORT");
            PlatformInitialize();
            PlatformAbort();
        },
        testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
