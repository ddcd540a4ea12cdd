// How the host steers an election node through commands: the election gate
// (whether the node takes part at all), the active health check (gives up a
// resource that stays unhealthy), and the periodic commands (which may feed
// the token range).

#include "bridge/election/StateMachine.h"

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/base/UtilsFiles.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace nsm {

namespace {

constexpr const char* kGateTag = "nsm";
// Size of the stack buffer that each read() of a periodic command's pipe fills; the output is
// appended piece by piece, so this limits a single read and not the total output.
constexpr int kReadPieceBytes = 512;

// Trailing line ends, spaces and tabs removed, then leading spaces and tabs.
std::string trimmedAnswer(std::string text) {
    // Trailing CR, LF, spaces and tabs are stripped, but at the front only spaces and tabs are. So
    // "  0 \r\n" becomes "0", while "\n1" stays unequal to "1". Input made only of whitespace
    // becomes empty.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
        text.pop_back();
    }
    size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) {
        start++;
    }
    return text.substr(start);
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

const char* participationText(bool participate) {
    return participate ? "participate" : "idle";
}

}  // namespace

// Checks the flag every 100 ms, so a stop is seen within about a tenth of a second. An interval of
// 2 gives 20 steps; zero or negative gives none. Returns false if stopped, true if the whole
// interval passed.
bool StateMachine::sleepUnlessStopped(int32_t intervalSecs, const std::atomic<bool>& stop) {
    const int steps = intervalSecs * 10;
    for (int step = 0; step < steps; step++) {
        if (stop.load()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return !stop.load();
}

// ---- Election gate -----------------------------------------------------------------

bool StateMachine::pollElectionGate(bool& participate) {
    // With no command there is no answer, and the caller falls back on failClosed.
    if (_gate.runCmd.empty()) {
        TESSAL_LOGD(kGateTag, "election gate: runCmd is empty; cannot poll");
        return false;
    }
    TESSAL_LOGD(kGateTag, "election gate: running runCmd: %s", _gate.runCmd.c_str());
    // Only the exact trimmed text "1" or "0" is an answer. Any other output, empty included,
    // returns false and leaves participate as the caller set it.
    const std::string answer =
        trimmedAnswer(Utils::runCommand(commandLogger(), kGateTag, _gate.runCmd.c_str(), kHookTimeoutMs));
    if (answer == "1") {
        TESSAL_LOGD(kGateTag, "election gate: runCmd outcome participate (stdout \"1\")");
        participate = true;
        return true;
    }
    if (answer == "0") {
        TESSAL_LOGD(kGateTag, "election gate: runCmd outcome idle (stdout \"0\")");
        participate = false;
        return true;
    }
    if (answer.empty()) {
        TESSAL_LOGD(kGateTag, "election gate: runCmd outcome indeterminate (empty stdout)");
    } else {
        TESSAL_LOGD(kGateTag, "election gate: runCmd outcome indeterminate (unexpected stdout \"%s\")",
                    LimitedLog::Quoted(answer).c_str());
    }
    return false;
}

void StateMachine::electionGateThreadMain() {
    PlatformSetThreadName("NsmGate");
    // An interval below one second is replaced by 2, so a configured 0 polls every 2 s.
    const int32_t interval = _gate.intervalSecs < 1 ? 2 : _gate.intervalSecs;
    while (!_gateStop.load()) {
        // When stopped or disabled the loop still sleeps and loops, so enabling the gate takes
        // effect at the next wake.
        if (isRunning() && _gate.enabled) {
            bool participate = false;
            if (pollElectionGate(participate)) {
                TESSAL_LOGD(kGateTag, "election gate: resolved participation=%s (currently %s)", boolText(participate),
                            boolText(_participating.load()));
            } else {
                // Without an answer, failClosed true means idle and false means participate.
                participate = !_gate.failClosed;
                TESSAL_LOGD(kGateTag, "election gate: applying failClosed=%s -> %s", boolText(_gate.failClosed),
                            participationText(participate));
                TESSAL_LOGW(kGateTag, "election gate: command failed or returned unexpected output; treating as %s",
                            participationText(participate));
            }
            // The change is applied on the executor and rechecks isRunning there, because the
            // machine may stop between queuing and execution. If the executor refuses the task, it
            // is applied on this thread instead.
            const bool queued = _executor.submit("electionGateThreadMain", [this, participate] {
                if (isRunning()) {
                    setParticipation(participate);
                }
            });
            if (!queued && isRunning()) {
                setParticipation(participate);
            }
        }
        sleepUnlessStopped(interval, _gateStop);
    }
}

void StateMachine::setParticipation(bool participate) {
    // Repeating the current state does nothing, so the gate can resubmit the same answer every
    // interval without reopening the wire or resending departures.
    if (participate == _participating.load()) {
        return;
    }
    if (participate) {
        // The wire must open first; on failure _participating stays false and the next poll tries
        // again.
        if (!openElectionWire()) {
            TESSAL_LOGE(kGateTag, "election gate: failed to join election multicast");
            return;
        }
        _participating.store(true);
        stampTransmission();
        stampActivity();
        // The wire's opening found the node still off the election and left
        // "NsmTx" stopped.
        restartTxTimer();
        TESSAL_LOGI(kGateTag, "election gate: participating on election wire");
        return;
    }
    TESSAL_LOGI(kGateTag, "election gate: leaving election wire");
    // Departures go out while the wire is still open. Then each resource not already NONE loses
    // its token, owner and election marks, gets nextEvaluation kNever, and is reported to the
    // callback under _lock.
    announceDepartureOfAll();
    {
        std::lock_guard<std::mutex> guard(_lock);
        for (auto& [id, record] : _resources) {
            if (record.state == State::NONE) {
                continue;
            }
            const State oldState = record.state;
            record.token = 0;
            record.owner.clear();
            record.clearElectionMarks();
            record.stunSecs = 0;
            record.state = State::NONE;
            record.nextEvaluation = kNever;
            if (_stateChangeCallback) {
                _stateChangeCallback(id, oldState, State::NONE);
            }
        }
    }
    // The transmit timer stops before the wire closes, and _participating is cleared only after
    // both.
    stopTxTimer();
    closeElectionWire();
    _multicastConnected.store(false);
    _participating.store(false);
    stampTransmission();
}

// ---- Active health check -------------------------------------------------------------

bool StateMachine::probeResourceHealth(const std::string& resourceId, bool& healthy) {
    // Without a command, without an id, or for a resource that is missing or not ACTIVE, there is
    // no answer.
    if (_health.runCmd.empty() || resourceId.empty()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(_lock);
        auto it = _resources.find(resourceId);
        if (it == _resources.end() || it->second.state != State::ACTIVE) {
            return false;
        }
    }
    // The state check above releases _lock before the hook runs, so the resource may change
    // meanwhile; applyActiveHealthResults checks again. The id is appended as one shell-quoted
    // argument.
    const std::string answer = trimmedAnswer(runHook(_health.runCmd, resourceId));
    if (answer == "1") {
        TESSAL_LOGD(kGateTag, "active health: resource \"%s\" healthy", resourceId.c_str());
        healthy = true;
        return true;
    }
    if (answer == "0") {
        TESSAL_LOGD(kGateTag, "active health: resource \"%s\" unhealthy", resourceId.c_str());
        healthy = false;
        return true;
    }
    TESSAL_LOGD(kGateTag, "active health: resource \"%s\" indeterminate stdout \"%s\"", resourceId.c_str(),
                LimitedLog::Quoted(answer).c_str());
    return false;
}

void StateMachine::activeHealthCheckThreadMain() {
    PlatformSetThreadName("NsmActHealth");
    // An interval below one second becomes 5.
    const int32_t interval = _health.intervalSecs < 1 ? 5 : _health.intervalSecs;
    while (!_healthStop.load()) {
        if (isRunning() && _health.enabled) {
            // ACTIVE ids are copied under _lock so the probes can run without holding it.
            std::vector<std::string> active;
            {
                std::lock_guard<std::mutex> guard(_lock);
                for (const auto& [id, record] : _resources) {
                    if (record.state == State::ACTIVE) {
                        active.push_back(id);
                    }
                }
            }
            // Parallel vectors: outcomes[i] says whether probe i answered, and results[i].second
            // holds the answer, false when there was none. The stop flag is checked between
            // probes, so shutdown waits for at most the probe in progress.
            std::vector<std::pair<std::string, bool>> results;
            std::vector<bool> outcomes;
            for (const auto& id : active) {
                if (_healthStop.load()) {
                    break;
                }
                bool healthy = false;
                outcomes.push_back(probeResourceHealth(id, healthy));
                results.emplace_back(id, healthy);
            }
            if (!results.empty()) {
                // Results are applied on the executor, or here if it refuses the task.
                const bool queued = _executor.submit("activeHealthCheckThreadMain",
                                                     [this, results, outcomes] { applyActiveHealthResults(results, outcomes); });
                if (!queued) {
                    applyActiveHealthResults(results, outcomes);
                }
            }
        }
        sleepUnlessStopped(interval, _healthStop);
    }
}

void StateMachine::applyActiveHealthResults(const std::vector<std::pair<std::string, bool>>& results,
                                            const std::vector<bool>& outcomes) {
    // If the lengths differ, the index pairing is not kept, so the whole batch is ignored.
    if (results.size() != outcomes.size()) {
        return;
    }
    // A grace below 1 ms becomes 5000.
    const int32_t grace = _health.unhealthyGraceMs < 1 ? 5000 : _health.unhealthyGraceMs;
    std::vector<std::string> departures;
    {
        std::lock_guard<std::mutex> guard(_lock);
        const int64_t now = nowMs();
        std::vector<std::string> release;
        for (size_t i = 0; i < results.size(); i++) {
            auto it = _resources.find(results[i].first);
            if (it == _resources.end() || it->second.state != State::ACTIVE) {
                continue;
            }
            ResourceRecord& record = it->second;
            // An unanswered probe counts as unhealthy only with failClosed. Example with a grace
            // of 5000: a first failure at now=1000 stamps 1000, and the first failing round at now
            // ≥ 6000 releases the resource. A healthy round in between resets the stamp to 0.
            const bool unhealthy = outcomes[i] ? !results[i].second : _health.failClosed;
            if (!unhealthy) {
                record.unhealthySinceMs = 0;
            } else if (record.unhealthySinceMs == 0) {
                record.unhealthySinceMs = now;
                TESSAL_LOGW(kGateTag, "resource \"%s\" active health check failed; grace %d ms started",
                            record.id.c_str(), grace);
            } else if (now - record.unhealthySinceMs >= grace) {
                release.push_back(record.id);
            }
        }
        // With nothing to release, election evaluation and the timer update are skipped.
        if (release.empty()) {
            return;
        }
        // The second pass checks ACTIVE again before releasing each id.
        for (const auto& id : release) {
            auto it = _resources.find(id);
            if (it != _resources.end() && it->second.state == State::ACTIVE) {
                std::string departure = releaseForActiveHealth(it->second);
                if (!departure.empty()) {
                    departures.push_back(std::move(departure));
                }
            }
        }
        // After releasing, the election is evaluated again and a transmit-timer reschedule is
        // requested, both while _lock is still held.
        evaluateElection(nullptr);
        requestTxTimerScheduleUpdate(true);
    }
    // Wrapping for CoT takes _lock: sent once it is released.
    for (const auto& departure : departures) {
        sendDepartureAnnouncement(departure);
    }
}

std::string StateMachine::releaseForActiveHealth(ResourceRecord& record) {
    // A cooldown below one second becomes 30.
    const int32_t cooldown = _health.releaseCooldownSecs < 1 ? 30 : _health.releaseCooldownSecs;
    std::string departure;
    // A departure packet is built only for GOING_ACTIVE or ACTIVE; otherwise the empty string is
    // returned, which the caller skips.
    if (record.state == State::GOING_ACTIVE || record.state == State::ACTIVE) {
        const std::vector<std::string> ids{record.id};
        departure = buildDeparturePacket(&ids);
    }
    record.unhealthySinceMs = 0;
    record.token = 0;
    // The cooldown end is kept in milliseconds from nowMs, and the next evaluation in nanoseconds
    // from nowNanos. With 30 s these are +30000 ms and +30000000000 ns. nextEvaluation is set
    // after setResourceIdle, so that value is what remains.
    record.healthCooldownUntilMs = nowMs() + static_cast<int64_t>(cooldown) * 1000;
    onOwnerChange(record, "");
    record.clearElectionMarks();
    TESSAL_LOGI(kGateTag, "resource \"%s\" released due to active health failure; cooldown %d sec(s)",
                record.id.c_str(), cooldown);
    setResourceIdle(record, false);
    record.nextEvaluation = nowNanos() + static_cast<int64_t>(cooldown) * 1000000000;
    return departure;
}

// ---- Periodic commands -------------------------------------------------------------

void StateMachine::startPeriodicCommands() {
    // Stopping first means a second start does not duplicate timers.
    stopPeriodicCommands();
    for (const auto& periodic : _periodics) {
        auto holder = std::make_unique<PeriodicHolder>();
        holder->id = periodic.id;
        holder->intervalSecs = periodic.intervalSecs;
        holder->command = periodic.command;
        holder->machine = this;
        // An interval of zero or less runs every 1000 ms; 60 runs every 60000 ms.
        const uint64_t periodMs =
            periodic.intervalSecs <= 0 ? 1000 : static_cast<uint64_t>(periodic.intervalSecs) * 1000;
        // The holder is owned by _periodicHolders before its timer starts, so the raw pointer
        // handed to the timer refers to a live holder until stopPeriodicCommands clears the list.
        PeriodicHolder* raw = holder.get();
        _periodicHolders.push_back(std::move(holder));
        raw->timer.start(raw->id.c_str(), &StateMachine::runPeriodicCommand, raw, periodMs);
    }
}

void StateMachine::stopPeriodicCommands() {
    // A command still running has no time-out of its own: its process group
    // is killed, so that stop returns promptly.
    for (auto& holder : _periodicHolders) {
        // Each holder's stopping flag and kill happen under its lock. The negative pid signals the
        // child's whole process group.
        std::lock_guard<std::mutex> guard(holder->lock);
        holder->stopping = true;
        if (holder->child > 0) {
            ::kill(-holder->child, SIGKILL);
        }
    }
    // Timers are stopped in a separate pass, before the holders are destroyed by clear().
    for (auto& holder : _periodicHolders) {
        holder->timer.stop();
    }
    _periodicHolders.clear();
}

bool StateMachine::runPeriodicCommand(void* userData) {
    auto* holder = static_cast<PeriodicHolder*>(userData);
    // The return goes back to the timer: false for a missing holder and when stopping, true
    // otherwise, failures included.
    if (holder == nullptr || holder->machine == nullptr) {
        return false;
    }
    if (holder->command.empty()) {
        return true;
    }
    StateMachine& machine = *holder->machine;
    TESSAL_LOGD(kGateTag, "running periodic command for \"%s\": %s", holder->id.c_str(), holder->command.c_str());
    // The command is passed as a single single-quoted argument, so it's becomes 'it'\''s'.
    const std::string line = "sh -c " + shellQuote(holder->command);

    // Run through the shell with its output on a pipe, in a process group of
    // its own so that stop can end it with whatever it started.
    pid_t pid = -1;
    int fd = -1;
    {
        // The stopping check and the spawn share the lock. Either stop sees the recorded child and
        // kills it, or this call sees stopping and spawns nothing.
        std::lock_guard<std::mutex> guard(holder->lock);
        if (holder->stopping) {
            return false;
        }
        if (Utils::spawnShellCommand(line.c_str(), &pid, &fd) != 0) {
            TESSAL_LOGW(kGateTag, "periodic \"%s\": popen failed", holder->id.c_str());
            return true;
        }
        holder->child = pid;
    }

    std::string output;
    char piece[kReadPieceBytes];
    for (;;) {
        // Reads until EOF or a non-EINTR error, retrying on EINTR; output length is not limited.
        const ssize_t n = ::read(fd, piece, sizeof(piece));
        if (n > 0) {
            output.append(piece, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fd);
    int status = 0;
    // waitpid is retried on EINTR so the child is reaped. Clearing child afterwards under the lock
    // keeps stop from signalling a reaped pid.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> guard(holder->lock);
        holder->child = -1;
    }

    // Death by signal and any other non-exit status become -1. A nonzero code is logged and its
    // output is ignored.
    const int code = WIFSIGNALED(status) ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    if (code != 0) {
        TESSAL_LOGW(kGateTag, "periodic \"%s\" exited with code %d", holder->id.c_str(), code);
        return true;
    }
    if (output.empty()) {
        return true;
    }
    // Parsed without exceptions; invalid JSON or anything but an array is ignored. The expected
    // shape is [{"key":"external_token_range","value":"..."}].
    const json parsed = json::parse(output, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) {
        return true;
    }
    for (const auto& element : parsed) {
        // The first element that is not an object with string key and value ends the scan. Entries
        // before it have already been applied.
        if (!element.is_object()) {
            break;
        }
        const auto key = element.find("key");
        const auto value = element.find("value");
        if (key == element.end() || value == element.end() || !key->is_string() || !value->is_string()) {
            break;
        }
        if (key->get_ref<const std::string&>() == "external_token_range") {
            machine.setExternalTokenRange(value->get<std::string>());
        }
    }
    return true;
}

// ---- Threads of start and stop ---------------------------------------------------------

void StateMachine::stopCommandThreads() {
    // Each flag is set just before its join. The thread sees it within 100 ms of sleep, but a poll
    // or probe already running finishes first.
    _gateStop.store(true);
    if (_gateThread.joinable()) {
        _gateThread.join();
    }
    _healthStop.store(true);
    if (_healthThread.joinable()) {
        _healthThread.join();
    }
}

}  // namespace nsm
