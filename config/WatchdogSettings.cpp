#include "config/WatchdogSettings.h"

namespace ConfigurationObjects {

const FieldTable<WatchdogSettings>& WatchdogSettings::fields() {
    using C = WatchdogSettings;
    static const auto table = FieldTable<C>()
                                  .field("enabled", &C::enabled, true)
                                  .field("intervalMs", &C::intervalMs, 5000)
                                  .field("hangDetectionMs", &C::hangDetectionMs, 2000)
                                  .field("abortOnHang", &C::abortOnHang, true)
                                  .field("slowExecutionThresholdMs", &C::slowExecutionThresholdMs, 100);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(WatchdogSettings)

}  // namespace ConfigurationObjects
