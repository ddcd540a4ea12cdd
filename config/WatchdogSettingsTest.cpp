/*
 * Checks the keyed watchdog reader against a parent without the key, then with it.
 */
#include "config/WatchdogSettings.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

TEST(WatchdogSettingsTest, KeyedReaderLeavesOrResets) {
    WatchdogSettings w;
    w.intervalMs = 42;
    readSection(json::parse(R"({"tuning":{}})"), "watchdog", w);
    EXPECT_EQ(w.intervalMs, 42);
    // The key is present but empty, so the settings are reset and 42 returns to the default 5000.
    readSection(json::parse(R"({"watchdog":{}})"), "watchdog", w);
    EXPECT_EQ(w.intervalMs, 5000);
}

}  // namespace
}  // namespace ConfigurationObjects
