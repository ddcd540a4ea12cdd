/*
 * Checks both failure paths of load, an absent library and a library without ALSA's functions,
 * through captured log lines. It also checks a full load against the system library, skipping when
 * that library is absent. It confirms that a second load keeps the current pointers and that
 * unload clears them.
 */
#include "tessal/media/devices/AlsaBinding.h"

#include <gtest/gtest.h>

#include "common/testing/LogCaptureForTests.h"

using TestSupport::LogCapture;

namespace {

TEST(AlsaBindingTest, MissingLibraryAndMissingFunctions) {
    LogCapture log;
    AlsaBinding missing;
    // A name that no installed library is expected to carry, so dlopen fails.
    missing.setLibraryName("libtessal-no-such-sound-library.so.2");
    EXPECT_FALSE(missing.load());
    EXPECT_FALSE(missing.isLoaded());
    EXPECT_EQ(log.countContaining(ILogger::Warning, "dlopen() failed, errno="), 1u);

    // A library that is there but is not ALSA: the first function is missing.
    AlsaBinding wrong;
    // The C math library opens fine but lacks the first table symbol, so resolution stops there.
    EXPECT_FALSE(wrong.load("libm.so.6"));
    EXPECT_FALSE(wrong.isLoaded());
    // The failed load's unload leaves the pointers null.
    EXPECT_EQ(wrong.snd_pcm_hw_params_any, nullptr);
    size_t fatal = 0;
    for (const auto& line : log.lines()) {
        // rfind at position 0 is a prefix test; the errno value after it varies.
        fatal += (line.level == ILogger::Fatal && line.tag == "AlsaBinding" &&
                  line.text.rfind("cannot load symbol 'snd_pcm_hw_params_any', errno=", 0) == 0)
                     ? 1
                     : 0;
    }
    EXPECT_EQ(fatal, 1u);
}

TEST(AlsaBindingTest, ResolvesEveryFunctionOfTheRealLibrary) {
    AlsaBinding binding;
    if (!binding.load()) {
        GTEST_SKIP() << "no libasound.so.2 on this machine";
    }
    EXPECT_TRUE(binding.isLoaded());
    EXPECT_NE(binding.snd_pcm_hw_params_any, nullptr);
    EXPECT_NE(binding.snd_pcm_writei, nullptr);
    EXPECT_NE(binding.snd_device_name_free_hint, nullptr);
    // ALSA error codes are negative errno values, and -22 is the invalid-argument code.
    EXPECT_STREQ(binding.snd_strerror(-22), "Invalid argument");
    // Loading again keeps what is loaded (and any wrapped call).
    auto* original = binding.snd_pcm_writei;
    binding.snd_pcm_writei = nullptr;
    EXPECT_TRUE(binding.load());
    EXPECT_EQ(binding.snd_pcm_writei, nullptr);
    binding.snd_pcm_writei = original;
    binding.unload();
    EXPECT_FALSE(binding.isLoaded());
    // unload nulls every pointer, including the restored one.
    EXPECT_EQ(binding.snd_pcm_writei, nullptr);
}

}  // namespace
