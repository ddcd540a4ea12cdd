#pragma once

// Housekeeping sections of the engine policy: logging ("logging"), the engine
// database ("database") and the engine's periodic status report
// ("statusReport"). The timeline section lives in EnginePolicyTimelines.h.
//
// Values are stored as read, without range checks: a level above 4, an
// unlisted database type or a negative interval is the engine's to judge.

#include "config/ConfigurationObject.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

// Carried with the policy and written back; the logger is configured through
// its own operations, not from here.
class EnginePolicyLogging : public ConfigurationObject<EnginePolicyLogging> {
public:
    static const FieldTable<EnginePolicyLogging>& fields();

    int32_t maxLevel = 4;  // 0 fatal .. 4 debug
    bool enableSyslog = false;
};

class EnginePolicyDatabase : public ConfigurationObject<EnginePolicyDatabase> {
public:
    // Any other value is stored and written back; the engine treats it as
    // dtInMemory.
    enum DatabaseType_t : uint32_t {
        dtInMemory = 0,     // memory only
        dtPagedMemory = 1,  // temporary database that may page out to a temporary file
        dtFixedFile = 2     // fixedFileName, or the engine's own default name
    };

    static const FieldTable<EnginePolicyDatabase>& fields();

    DatabaseType_t type = dtInMemory;
    std::string fixedFileName;  // a name without a directory goes under the data directory
    bool forceMaintenance = false;
    bool reclaimSpace = false;  // carried only; nothing acts on it
};

class EngineStatusReportConfiguration : public ConfigurationObject<EngineStatusReportConfiguration> {
public:
    static const FieldTable<EngineStatusReportConfiguration>& fields();

    std::string fileName;  // rewritten with each report
    int32_t intervalSecs = 60;
    bool enabled = false;
    std::string runCmd;  // run after each report; "${fn}" stands for fileName
    bool includeMemoryDetail = false;
    bool includeTaskQueueDetail = false;
};

}  // namespace ConfigurationObjects
