/*
 * Maps each JSON key of the watchdog settings to the member it fills, in one table.
 */
#include "config/WatchdogSettings.h"

namespace ConfigurationObjects {

const FieldTable<WatchdogSettings>& WatchdogSettings::fields() {
    using C = WatchdogSettings;
    // A function-local static, so the table is built once on the first call, and every later call
    // returns that same object.
    static const auto table = FieldTable<C>(ReadStart::overCurrent, ExampleForm::defaults)
                                  .field("enabled", &C::enabled)
                                  .field("intervalMs", &C::intervalMs)
                                  .field("hangDetectionMs", &C::hangDetectionMs)
                                  .field("abortOnHang", &C::abortOnHang)
                                  .field("slowExecutionThresholdMs", &C::slowExecutionThresholdMs);
    return table;
}

}  // namespace ConfigurationObjects
