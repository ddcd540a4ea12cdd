// The bridge server's status report: the settings check of its start, the
// report written at the end of every due housekeeping run, the report body
// that the main program's report and the console's statistics display take
// through getReport, and the intake of the engine's group statistics.
//
// Everything here runs on "bridgeSrvMainQ" except getReport's own entry,
// which runs the body there (or refuses) and waits.

#include "bridge/daemon/server/BridgeServer.h"

#include "bridge/daemon/server/DaemonMain.h"
#include "bridge/election/StatusReportPoster.h"
#include "bridge/daemon/server/StatusReport.h"
#include "common/base/Logging.h"
#include "common/base/UtilsFiles.h"
#include "common/base/UtilsTime.h"

namespace {

// Log tag for this file's messages, matching the "BridgeServer" lines the tests look for.
constexpr const char* kBridgeServerReportsTag = "BridgeServer";
// Timeout in milliseconds passed to runCommand for the report command.
constexpr int kCommandTimeoutMs = 15000;

using ConfigurationObjects::json;

// Writes one traffic counter as an object with its packet, byte and error counts.
json counterJson(const ConfigurationObjects::TrafficCounter& counter) {
    json j = json::object();
    j["packets"] = counter.packets;
    j["bytes"] = counter.bytes;
    j["errors"] = counter.errors;
    return j;
}

}  // namespace

// Resets the due time to zero so the first due housekeeping run reports at once. A missing file
// name turns reporting off and takes precedence over the interval check. Otherwise an interval of
// zero or less is raised to one second.
void BridgeServer::checkStatusReportSettings() {
    _nextStatusReportDueMs = 0;
    auto& settings = _configuration.statusReport;
    if (!settings.enabled) {
        return;
    }
    if (settings.fileName.empty()) {
        TESSAL_LOGW(kBridgeServerReportsTag, "status reporting disable due to no file name provided");
        settings.enabled = false;
    } else if (settings.intervalSecs <= 0) {
        settings.intervalSecs = 1;
        TESSAL_LOGW(kBridgeServerReportsTag, "status reporting intervalSecs forced to %d seconds",
                    settings.intervalSecs);
    }
}

// Builds into a local object and moves it into body only at the end, so body is replaced once the
// whole report is complete.
void BridgeServer::buildReportBody(json& body, uint64_t nowMs) {
    const auto& settings = _configuration.statusReport;

    // The answers come back as statistics events; this report shows what the
    // previous requests brought.
    if (settings.includeGroupDetail) {
        for (const auto& [id, record] : _groups) {
            // Groups still new or being created are not queried. The answers arrive later through
            // takeGroupStatsReport into record stats, which the detail below reads.
            if (record->state != kGroupNew && record->state != kGroupCreating) {
                (void)_api->queryGroupStats(id.c_str());
            }
        }
    }

    const TaskExecutor::Statistics statistics = _mainQueue.getStatistics();
    // Rates advance at every build, whether the build comes from getReport or from the periodic
    // report.
    _rates.update(nowMs, statistics.ops, _healthCheckCount.load());

    json b = json::object();
    b["systemCpuLoad"] = _processMonitor.getCurrentLoad();

    json healthChecks = json::object();
    healthChecks["count"] = _rates.lastHealthCheckCount;
    healthChecks["rate"] = StatusReport::roundUp(_rates.healthCheckRate);
    healthChecks["rateEma"] = StatusReport::roundUp(_rates.healthCheckRateEma);
    b["healthChecks"] = std::move(healthChecks);

    json queue = json::object();
    queue["lowPriorityQueueDepth"] = statistics.lowPriorityQueueDepth;
    queue["lowPriorityQueueMaxDepth"] = statistics.lowPriorityQueueMaxDepth;
    queue["lowPriorityQueueFailures"] = statistics.lowPriorityQueueFailures;
    queue["normalPriorityQueueDepth"] = statistics.normalPriorityQueueDepth;
    queue["normalPriorityQueueMaxDepth"] = statistics.normalPriorityQueueMaxDepth;
    queue["normalPriorityQueueFailures"] = statistics.normalPriorityQueueFailures;
    queue["wakeUps"] = statistics.wakeUps;
    queue["spuriousWakeups"] = statistics.spuriousWakeups;
    queue["minExecNanos"] = statistics.minExecNanos;
    queue["maxExecNanos"] = statistics.maxExecNanos;
    queue["avgExecNanos"] = statistics.avgExecNanos;
    json ops = json::object();
    ops["count"] = statistics.ops;
    ops["rate"] = StatusReport::roundUp(_rates.opsRate);
    ops["rateEma"] = StatusReport::roundUp(_rates.opsRateEma);
    queue["ops"] = std::move(ops);
    b["queue"] = std::move(queue);

    json groups = json::object();
    // Counts every record in the map, including any that are marked obsolete and have not yet been
    // removed by a check.
    groups["count"] = static_cast<uint64_t>(_groups.size());
    if (settings.includeGroupDetail) {
        json detail = json::array();
        for (const auto& [id, record] : _groups) {
            json g = json::object();
            g["id"] = record->id;
            g["name"] = record->name;
            g["state"] = record->state;
            g["rxTraffic"] = counterJson(record->stats.rxTraffic);
            g["txTraffic"] = counterJson(record->stats.txTraffic);
            detail.push_back(std::move(g));
        }
        groups["detail"] = std::move(detail);
    }
    b["groups"] = std::move(groups);

    json bridges = json::object();
    bridges["count"] = static_cast<uint64_t>(_bridges.size());
    if (settings.includeBridgeDetail) {
        json detail = json::array();
        for (const auto& [id, record] : _bridges) {
            json br = json::object();
            br["id"] = record->id;
            br["name"] = record->name;
            br["state"] = record->state;
            br["enabled"] = record->bridge.enabled;
            br["active"] = record->bridge.active;
            if (settings.includeBridgeGroupDetail) {
                br["groups"] = record->bridge.groups;
            }
            detail.push_back(std::move(br));
        }
        bridges["detail"] = std::move(detail);
    }
    b["bridges"] = std::move(bridges);

    json nodes = json::array();
    json resources = json::array();
    {
        // Taken because _nsmMachines and _desiredResources are shared with the reconciliation
        // path.
        std::lock_guard<std::mutex> guard(_nsmLock);
        for (const auto& [nodeId, entry] : _nsmMachines) {
            json node;
            // Nodes without a machine, or whose machine reports nothing, are left out of the list.
            if (entry.machine && entry.machine->buildStatusReport(node)) {
                nodes.push_back(std::move(node));
            }
        }
        for (const auto& resource : _desiredResources) {
            json r = json::object();
            r["nsmNodeId"] = resource.nodeId;
            // The domain key appears only when the resource has a domain id.
            if (!resource.domainId.empty()) {
                r["domainId"] = resource.domainId;
            }
            r["id"] = resource.resourceId;
            std::string owner;
            auto entry = _nsmMachines.find(resource.nodeId);
            // The owner is an empty string when the node is unknown, has no machine, or the
            // machine names no owner.
            if (entry == _nsmMachines.end() || !entry->second.machine ||
                !entry->second.machine->getResourceOwner(resource.resourceId, owner)) {
                owner.clear();
            }
            r["owner"] = owner;
            resources.push_back(std::move(r));
        }
    }
    json nsm = json::object();
    nsm["nodes"] = std::move(nodes);
    b["nsm"] = std::move(nsm);
    b["resources"] = std::move(resources);

    body = std::move(b);
}

// Returns false, leaving report untouched, when called from another thread while the queue is
// stopped or busy, or when submission fails.
bool BridgeServer::getReport(json& report) {
    // The time is read on the caller's thread before any submission, so the rates use the moment
    // of the request.
    const uint64_t nowMs = static_cast<uint64_t>(Utils::steadyNowMs());
    json body;
    if (TaskExecutor::current() == &_mainQueue) {
        // A call from the queue's own thread builds in place instead of submitting work to the
        // queue it is running on.
        buildReportBody(body, nowMs);
    } else {
        // Never queue behind the server's own work: answer only when idle.
        if (!_mainQueue.isRunning() || !_mainQueue.isIdle()) {
            return false;
        }
        // Capturing body and nowMs by reference is valid because submitAndWait returns only after
        // the body has been built.
        if (!_mainQueue.submitAndWait("getReport", [&] { buildReportBody(body, nowMs); })) {
            return false;
        }
    }
    report = std::move(body);
    return true;
}

void BridgeServer::produceStatusReportIfNeeded() {
    const auto& settings = _configuration.statusReport;
    if (!settings.enabled) {
        return;
    }
    const uint64_t nowMs = static_cast<uint64_t>(Utils::steadyNowMs());
    // A due time of zero, as set by checkStatusReportSettings, makes the first call report.
    if (nowMs < _nextStatusReportDueMs) {
        return;
    }

    json report;
    buildReportBody(report, nowMs);
    // The next due time counts from this build. For example, an interval of 5 at 12000 ms gives
    // 17000 ms. It is set before the write, so a failed write waits a full interval before the
    // next attempt.
    _nextStatusReportDueMs = nowMs + static_cast<uint64_t>(settings.intervalSecs) * 1000;

    const int64_t wallMs = Utils::systemNowMs();
    report["id"] = _configuration.id;
    report["deviceId"] = Utils::getDeviceId();
    report["hostName"] = Utils::getHostName();
    report["version"] = BridgeDaemon::versionText();
    // Wall-clock seconds, unlike the steady time used for scheduling.
    report["ts"] = static_cast<uint64_t>(wallMs / 1000);
    report["uptime"] = BridgeDaemon::uptimeSecs(wallMs);

    // Compact JSON, with invalid UTF-8 replaced instead of throwing, so a bad name cannot stop the
    // report.
    const std::string text = report.dump(-1, ' ', false, json::error_handler_t::replace);
    // On a failed write, the upload and the command are both skipped for this interval.
    if (!StatusReport::writeFileAtomically(settings.fileName, text)) {
        TESSAL_LOGE(kBridgeServerReportsTag, "failed to write status report to '%s'", settings.fileName.c_str());
        return;
    }

    // Posted only when a base URL is configured; the file is written either way.
    if (!_configuration.statusUpload.baseUrl.empty()) {
        StatusReportPoster::postJsonAsync(Logging::getLogger(), kBridgeServerReportsTag,
                                          StatusReportPoster::joinUrl(_configuration.statusUpload.baseUrl, "jqz"), text,
                                          _configuration.statusUpload, settings.intervalSecs);
    }

    if (!settings.runCmd.empty()) {
        std::string command = StatusReport::commandFor(settings.runCmd, settings.fileName);
        (void)_cmdLauncher.submit("produceStatusReportIfNeeded", [command = std::move(command)] {
            TESSAL_LOGD(kBridgeServerReportsTag, "launching '%s'", command.c_str());
            (void)Utils::runCommand(Logging::getLogger(), kBridgeServerReportsTag, command.c_str(), kCommandTimeoutMs);
        });
    }
}

void BridgeServer::takeGroupStatsReport(const std::string& id, const std::string& report) {
    auto it = _groups.find(id);
    // Stats for unknown ids or empty records are dropped.
    if (it == _groups.end() || !it->second) {
        return;
    }
    StatusReport::applyGroupStatsReport(report, it->second->stats);
    TESSAL_LOGD(kBridgeServerReportsTag, "onGroupStatsReport : '%s', '%s'", id.c_str(), report.c_str());
}
