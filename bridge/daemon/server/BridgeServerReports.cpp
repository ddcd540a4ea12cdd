// The bridge server's status report and the intake of the engine's group
// statistics. Until they are built the report is a logged refusal and the
// statistics are not kept.

#include "bridge/daemon/server/BridgeServer.h"

#include "common/base/Logging.h"

namespace {
constexpr const char* kTag = "BridgeServer";
bool g_statusReportRefusalLogged = false;  // on "bridgeSrvMainQ"
}  // namespace

void BridgeServer::produceStatusReportIfNeeded() {
    if (_configuration.statusReport.enabled && !g_statusReportRefusalLogged) {
        g_statusReportRefusalLogged = true;
        TESSAL_LOGW(kTag, "status report to '%s' is not written: the status report is not part of this build",
                    _configuration.statusReport.fileName.c_str());
    }
}

bool BridgeServer::getReport(ConfigurationObjects::json& /*report*/) {
    return false;
}

void BridgeServer::takeGroupStatsReport(const std::string& id, const std::string& report) {
    TESSAL_LOGD(kTag, "onGroupStatsReport : '%s', '%s'", id.c_str(), report.c_str());
}
