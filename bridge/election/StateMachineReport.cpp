// The node's status document: building it, writing its file (replaced whole),
// running its command and queueing its upload, the coalesced requests of
// state and owner changes, the "NsmStatusRpt" timer, and the console dumps.

#include "bridge/election/StateMachine.h"

#include "bridge/election/StatusReportPoster.h"
#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsFiles.h"
#include "common/base/UtilsTime.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <ostream>

namespace nsm {

namespace {

constexpr const char* kReportTag = "nsm";
// Limit on the report command run after each successful file write.
constexpr int kReportCommandTimeoutMs = 5000;

// The millisecond part is systemMs % 1000, so a value ending in 123 gives ".123Z"; without millis
// the suffix is just "Z".
std::string utcText(int64_t systemMs, bool withMillis) {
    const time_t seconds = static_cast<time_t>(systemMs / 1000);
    struct tm parts {};
    gmtime_r(&seconds, &parts);
    char text[48];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &parts);
    std::string out = text;
    if (withMillis) {
        char millis[8];
        std::snprintf(millis, sizeof(millis), ".%03dZ", static_cast<int>(systemMs % 1000));
        out += millis;
    } else {
        out += "Z";
    }
    return out;
}

// Values outside the four listed states give "unknown".
const char* reportStateName(State state) {
    switch (state) {
        case State::NONE:
            return "none";
        case State::IDLE:
            return "idle";
        case State::GOING_ACTIVE:
            return "going active";
        case State::ACTIVE:
            return "active";
    }
    return "unknown";
}

// Converts bytes to bits, divides by seconds and then by 1000: 125000 bytes over 10 s gives 100
// kbps. Zero or negative seconds give 0.
double kbps(uint64_t bytes, int64_t seconds) {
    return seconds > 0 ? static_cast<double>(bytes) * 8.0 / static_cast<double>(seconds) / 1000.0 : 0.0;
}

}  // namespace

// ---- The document ----------------------------------------------------------------

bool StateMachine::buildStatusReport(ConfigurationObjects::json& report) {
    // Counters are read atomically but not under _lock, so they may be slightly ahead of the
    // resource list below.
    const uint64_t sent = _bytesSent.load();
    const uint64_t received = _bytesReceived.load();
    const uint64_t errors = _receiveErrors.load();
    const int64_t systemMs = Utils::systemNowMs();
    // Whole seconds on the steady clock, 0 before a start time is set.
    const int64_t uptime = _startSteadyMs > 0 ? std::max<int64_t>(0, (Utils::steadyNowMs() - _startSteadyMs) / 1000) : 0;
    const int32_t interval = _statusReport.intervalSecs;
    // Tells readers when to expect the next document: interval plus 2 s, so 10 gives 12 s ahead,
    // or 3 s when no interval is set.
    const int64_t nextUpdateSecs = interval <= 0 ? 3 : static_cast<int64_t>(interval) + 2;

    json doc = json::object();
    doc["id"] = _reportNodeId;
    doc["deviceId"] = Utils::getDeviceId();
    doc["hostName"] = Utils::getHostName();
    doc["domainId"] = _domainId;
    doc["address"] = _interfaceAddress;
    doc["startedAt"] = _startedAt;
    doc["lastUpdated"] = utcText(systemMs, true);
    doc["uptime"] = uptime;
    doc["nextUpdate"] = utcText(systemMs + nextUpdateSecs * 1000, false);
    json traffic = json::object();
    traffic["bytesTx"] = sent;
    traffic["bytesRx"] = received;
    traffic["kbpsTx"] = kbps(sent, uptime);
    traffic["kbpsRx"] = kbps(received, uptime);
    traffic["errorsRx"] = errors;
    doc["traffic"] = std::move(traffic);

    json resources = json::array();
    {
        std::lock_guard<std::mutex> guard(_lock);
        for (const auto& [id, record] : _resources) {
            json r = json::object();
            r["id"] = id;
            r["localState"] = reportStateName(record.state);
            // An ACTIVE resource names this node as owner; the others show the recorded owner.
            // Token and priority appear only with includeResourceDetail.
            r["owner"] = record.state == State::ACTIVE ? _configuration.id : record.owner;
            r["txSuspended"] = record.txSuspended;
            if (_statusReport.includeResourceDetail) {
                r["token"] = record.token;
                r["priority"] = record.priority;
            }
            resources.push_back(std::move(r));
        }
    }
    doc["resources"] = std::move(resources);
    report = std::move(doc);
    return true;
}

std::string StateMachine::statusReportPostUrl() const {
    return StatusReportPoster::joinUrl(_statusUpload.baseUrl, "nsm");
}

// ---- Writing ---------------------------------------------------------------------

void StateMachine::writeStatusReport() {
    // The onStatusReport script, when set, takes precedence over runCmd. Replacement error
    // handling keeps invalid UTF-8 from throwing during the dump.
    if (!statusReportConfigured()) {
        return;
    }
    json doc;
    buildStatusReport(doc);
    const std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);
    const std::string& command = _scripts.onStatusReport.empty() ? _statusReport.runCmd : _scripts.onStatusReport;
    const std::string& fileName = _statusReport.fileName;

    // Replaced whole, so readers find the previous document or this one, yet
    // as if written in place: the file keeps its mode and the links to it.
    if (!Utils::replaceFileContent(fileName.c_str(), text)) {
        // These errno values mark a path that could not be opened, as opposed to a failed write.
        // Either way the upload and command are skipped and _lastStatusWriteMs is left unchanged.
        const bool unopened = errno == EACCES || errno == ENOENT || errno == ENOTDIR || errno == EROFS ||
                              errno == ELOOP || errno == EISDIR || errno == ENAMETOOLONG;
        if (unopened) {
            TESSAL_LOGW(kReportTag, "status report: cannot open \"%s\" for write", fileName.c_str());
        } else {
            TESSAL_LOGW(kReportTag, "status report: write failed for \"%s\"", fileName.c_str());
        }
        return;
    }

    // The upload is queued only when a URL results, with the interval clamped to at least one
    // second.
    const std::string url = statusReportPostUrl();
    if (!url.empty()) {
        StatusReportPoster::postJsonAsync(commandLogger(), kReportTag, url, text, _statusUpload,
                                          std::max(1, _statusReport.intervalSecs));
    }
    if (!command.empty()) {
        // The file name is appended shell-quoted, and the command runs on this thread for up to
        // 5000 ms.
        const std::string line = command + " " + shellQuote(fileName);
        const std::string output =
            Utils::runCommand(commandLogger(), kReportTag, line.c_str(), kReportCommandTimeoutMs);
        if (_configuration.logCommandOutput) {
            TESSAL_LOGD(kReportTag, "after %s: output: %s", line.c_str(), LimitedLog::Quoted(output).c_str());
        }
    }
    std::lock_guard<std::mutex> guard(_statusReportLock);
    _lastStatusWriteMs = Utils::steadyNowMs();
}

// The write runs on the executor, or here if the executor refuses the task.
void StateMachine::submitStatusReportWrite() {
    if (!_executor.submit("submitStatusReportWrite", [this] { writeStatusReport(); })) {
        writeStatusReport();
    }
}

// An immediate request ignores the rate limit. Other requests need immediate.enabled and
// minIntervalSecs ≥ 1, or they are dropped. Example: with 5 s and a last write at 10000, a request
// at 12000 queues a write 3000 ms later. Later requests are absorbed until that write runs and
// stamps the time.
void StateMachine::requestStatusReportUpdate(const char* /*reason*/, bool immediate, bool lockHeld) {
    if (!statusReportConfigured()) {
        return;
    }
    int64_t gapMs = 0;
    if (!immediate) {
        if (!_statusReport.immediate.enabled || _statusReport.immediate.minIntervalSecs < 1) {
            return;
        }
        gapMs = static_cast<int64_t>(_statusReport.immediate.minIntervalSecs) * 1000;
    }
    // A write takes _lock to build the document: with _lock held it can only
    // be queued, never run here.
    auto writeNow = [this, lockHeld] {
        // With lockHeld, a refused submit drops the write rather than running it here.
        if (!_executor.submit("submitStatusReportWrite", [this] { writeStatusReport(); }) && !lockHeld) {
            writeStatusReport();
        }
    };
    std::unique_lock<std::mutex> guard(_statusReportLock);
    const int64_t now = Utils::steadyNowMs();
    // The time is stamped before writing, so requests that arrive during the write are measured
    // from now.
    if (immediate || now >= _lastStatusWriteMs + gapMs) {
        _lastStatusWriteMs = now;
        _statusWritePending = false;
        guard.unlock();
        writeNow();
        return;
    }
    if (_statusWritePending) {
        return;  // the pending write covers this request
    }
    _statusWritePending = true;
    // Positive here, because this branch runs only when now < _lastStatusWriteMs + gapMs.
    const uint64_t delayMs = static_cast<uint64_t>(_lastStatusWriteMs + gapMs - now);
    const bool queued = _executor.submitDelayed("requestStatusReportUpdate", delayMs, [this] {
        {
            std::lock_guard<std::mutex> pending(_statusReportLock);
            _statusWritePending = false;
            _lastStatusWriteMs = Utils::steadyNowMs();
        }
        submitStatusReportWrite();
    });
    // If the delayed task is refused, the flag is undone and the write happens now.
    if (!queued) {
        _statusWritePending = false;
        _lastStatusWriteMs = now;
        guard.unlock();
        writeNow();
    }
}

bool StateMachine::statusReportTimerCallback(void* self) {
    auto* machine = static_cast<StateMachine*>(self);
    // The timer keeps running while the machine is stopped, but it only writes while running.
    if (machine->isRunning()) {
        machine->submitStatusReportWrite();
    }
    return true;
}

// ---- Console dumps -------------------------------------------------------------

void StateMachine::showStats(std::ostream& out) {
    // Uptime is 0 when not running or before a start time is recorded.
    const int64_t elapsed = (isRunning() && _startSteadyMs > 0) ? (Utils::steadyNowMs() - _startSteadyMs) / 1000 : 0;
    const int64_t uptime = elapsed > 0 ? elapsed : 0;
    const uint64_t sent = _bytesSent.load();
    const uint64_t received = _bytesReceived.load();
    const TaskExecutor::Statistics stats = _executor.getStatistics();
    auto yesNo = [](bool b) { return b ? "yes" : "no"; };
    out << "\n--- NSM stats ---\n";
    out << "node id.................." << _configuration.id << "\n";
    out << "uptime secs.............." << uptime << "\n";
    out << "running.................." << yesNo(isRunning()) << "\n";
    out << "multicast connected......" << yesNo(_multicastConnected.load()) << "\n";
    out << "election participating..." << yesNo(_participating.load()) << "\n";
    out << "wire encrypted..........." << yesNo(isWireEncrypted()) << "\n";
    out << "CoT wire................." << yesNo(_cot.useCot) << "\n";
    out << "bytes tx................." << sent << " (" << kbps(sent, uptime) << " kbps)\n";
    out << "bytes rx................." << received << " (" << kbps(received, uptime) << " kbps)\n";
    out << "rx errors................" << _receiveErrors.load() << "\n";
    out << "task queue np depth......" << stats.normalPriorityQueueDepth << "\n";
    out << "task queue np max depth.." << stats.normalPriorityQueueMaxDepth << "\n";
    out << "task queue ops executed.." << stats.ops << "\n";
    out << "\n";
    showResources(out);
    out << "\n";
}

void StateMachine::showResources(std::ostream& out) {
    // Column widths add up to 92, matching the dashed rule.
    out << std::left << std::setw(28) << "Resource" << std::setw(18) << "State" << std::setw(20) << "Owner"
        << std::setw(6) << "Pri" << std::setw(8) << "Tx" << std::setw(12) << "Token" << "\n";
    out << std::string(92, '-') << "\n";
    // Takes _lock, so it must not be called while _lock is held.
    std::lock_guard<std::mutex> guard(_lock);
    for (const auto& [id, record] : _resources) {
        std::string owner = record.state == State::ACTIVE ? _configuration.id : record.owner;
        if (owner.empty()) {
            owner = "-";
        }
        out << std::left << std::setw(28) << id << std::setw(18) << stateName(record.state) << std::setw(20) << owner
            << std::setw(6) << record.priority << std::setw(8) << (record.txSuspended ? "off" : "on")
            << std::setw(12) << record.token << "\n";
    }
    // Restores right alignment, which std::left above changed on the caller's stream.
    out << std::right;
}

void StateMachine::showQueueFunctionCounts() {
    // The dump runs as an executor task; if refused, only a warning is logged.
    if (!_executor.submit("showQueueFunctionCounts", [this] { _executor.dumpFunctionCounts(); })) {
        TESSAL_LOGW(kReportTag, "could not submit queue function count dump");
    }
}

}  // namespace nsm
