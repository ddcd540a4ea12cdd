#include "config/EnginePolicyHousekeeping.h"

namespace ConfigurationObjects {

const FieldTable<EnginePolicyLogging>& EnginePolicyLogging::fields() {
    static const auto table = FieldTable<EnginePolicyLogging>()
                                  .field("maxLevel", &EnginePolicyLogging::maxLevel, 4)
                                  .keep("enableSyslog", &EnginePolicyLogging::enableSyslog, false);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(EnginePolicyLogging)

const FieldTable<EnginePolicyDatabase>& EnginePolicyDatabase::fields() {
    using D = EnginePolicyDatabase;
    static const auto table = FieldTable<D>()
                                  .field("type", &D::type, D::dtInMemory)
                                  .field("fixedFileName", &D::fixedFileName, "")
                                  .field("forceMaintenance", &D::forceMaintenance, false)
                                  .field("reclaimSpace", &D::reclaimSpace, false);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(EnginePolicyDatabase)

const FieldTable<EngineStatusReportConfiguration>& EngineStatusReportConfiguration::fields() {
    using S = EngineStatusReportConfiguration;
    static const auto table = FieldTable<S>()
                                  .keep("fileName", &S::fileName, "")
                                  .field("intervalSecs", &S::intervalSecs, 60)
                                  .field("enabled", &S::enabled, false)
                                  .keep("runCmd", &S::runCmd, "")
                                  .field("includeMemoryDetail", &S::includeMemoryDetail, false)
                                  .field("includeTaskQueueDetail", &S::includeTaskQueueDetail, false);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(EngineStatusReportConfiguration)

}  // namespace ConfigurationObjects
