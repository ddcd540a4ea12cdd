/*
 * Builds the read-and-write tables for the logging, database and status-report sections. Each
 * table is a function-local static built once on first use. All three tables use
 * ReadStart::overCurrent, the start mode the audio sub-sections also use, and store what they read
 * without range checks.
 */
#include "config/EnginePolicyHousekeeping.h"

namespace ConfigurationObjects {

const FieldTable<EnginePolicyLogging>& EnginePolicyLogging::fields() {
    static const auto table = FieldTable<EnginePolicyLogging>(ReadStart::overCurrent)
                                  .field("maxLevel", &EnginePolicyLogging::maxLevel)
                                  .keep("enableSyslog", &EnginePolicyLogging::enableSyslog);
    return table;
}

const FieldTable<EnginePolicyDatabase>& EnginePolicyDatabase::fields() {
    using D = EnginePolicyDatabase;
    // type is an enumeration. A number outside the three listed types is stored as is and written
    // back.
    static const auto table = FieldTable<D>(ReadStart::overCurrent)
                                  .field("type", &D::type)
                                  .field("fixedFileName", &D::fixedFileName)
                                  .field("forceMaintenance", &D::forceMaintenance)
                                  .field("reclaimSpace", &D::reclaimSpace);
    return table;
}

const FieldTable<EngineStatusReportConfiguration>& EngineStatusReportConfiguration::fields() {
    using S = EngineStatusReportConfiguration;
    // intervalSecs is stored as read, so zero or a negative interval reaches the engine unchanged.
    static const auto table = FieldTable<S>(ReadStart::overCurrent)
                                  .keep("fileName", &S::fileName)
                                  .field("intervalSecs", &S::intervalSecs)
                                  .field("enabled", &S::enabled)
                                  .keep("runCmd", &S::runCmd)
                                  .field("includeMemoryDetail", &S::includeMemoryDetail)
                                  .field("includeTaskQueueDetail", &S::includeTaskQueueDetail);
    return table;
}

}  // namespace ConfigurationObjects
