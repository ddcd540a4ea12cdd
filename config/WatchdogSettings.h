#pragma once

// The watchdog settings of one task executor. Kept apart from the engine
// policy's other internals so the executor can include them alone.
//
// The keyed reader readSection(parent, "watchdog", settings) leaves the
// settings untouched when the parent has no such key, and otherwise resets
// them and reads them from the value under the key. The bare from_json reads the value itself,
// every missing or unreadable member taking its default. No range is checked.

#include "config/ConfigurationObject.h"

#include <cstdint>

namespace ConfigurationObjects {

// The watchdog of one task executor (key "watchdog"). Every executor holds one,
// at these defaults unless its owner gives it others.
class WatchdogSettings : public ConfigurationObject<WatchdogSettings> {
public:
    bool enabled = true;                     // whether the owner starts the watchdog
    int32_t intervalMs = 5000;               // wait between two probes of the executor
    int32_t hangDetectionMs = 2000;          // how long a probe may wait unrun before the executor counts as hung
    bool abortOnHang = true;                 // end the process once a hang is logged
    int32_t slowExecutionThresholdMs = 100;  // running time from which a task is logged as slow; 0: never

    static const FieldTable<WatchdogSettings>& fields();
};

}  // namespace ConfigurationObjects
