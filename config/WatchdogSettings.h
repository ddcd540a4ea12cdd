#pragma once

// The watchdog settings of one task executor. Kept apart from the engine
// policy's other internals so the executor can include them alone.
//
// The keyed reader readSection(parent, "watchdog", part) leaves the part
// untouched when the parent has no such key, and otherwise resets it and reads
// it from the value under the key. The bare from_json reads the value itself,
// every missing or unreadable member taking its default. No range is checked.

#include "config/ConfigurationObjectBase.h"
#include "config/FieldTable.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

// The watchdog of one task executor (key "watchdog"). Every executor holds one,
// at these defaults unless its owner gives it others.
class WatchdogSettings : public ConfigurationObjectBase {
public:
    bool enabled;                      // whether the owner starts the watchdog
    int32_t intervalMs;                // wait between two probes of the executor
    int32_t hangDetectionMs;           // how long a probe may wait unrun before the executor counts as hung
    bool abortOnHang;                  // end the process once a hang is logged
    int32_t slowExecutionThresholdMs;  // running time from which a task is logged as slow; 0: never

    WatchdogSettings() { clear(); }
    void clear();
    void makeExample() override { clear(); }
    std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }
    bool deserialize(const char* text) { return deserializeObject(*this, text); }
    static const FieldTable<WatchdogSettings>& fields();
};
void to_json(json& j, const WatchdogSettings& o);
void from_json(const json& j, WatchdogSettings& o);

}  // namespace ConfigurationObjects
