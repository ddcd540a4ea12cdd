// Set-up, start and stop, the watchdog, the start-up size check and the
// operations that take resources out of the election.

#include "bridge/election/StateMachine.h"

#include "bridge/election/NsmWireCrypto.h"
#include "bridge/election/WirePacket.h"
#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/base/UtilsTime.h"
#include "common/net/UtilsSockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace nsm {

namespace {

// The tag passed with every log message of this file.
constexpr const char* kMachineTag = "nsm";
// The cap given to the receive pool when the machine is constructed.
constexpr size_t kReceivePoolActiveLimit = 1024;

// Formats steady system milliseconds as UTC to the second, dropping the milliseconds. For example,
// 1500 gives 1970-01-01T00:00:01Z.
std::string utcSecondsText(int64_t systemMs) {
    const time_t seconds = static_cast<time_t>(systemMs / 1000);
    struct tm parts {};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

}  // namespace

StateMachine::StateMachine() {
    _receivePool.setMaxActiveObjects(kReceivePoolActiveLimit);
}

// stop() returns at once when the machine is not running, so destroying a stopped machine does
// nothing more.
StateMachine::~StateMachine() {
    stop();
}

// ---- Set-up ----------------------------------------------------------------------

void StateMachine::initFromNodeConfig(const ConfigurationObjects::NsmNode& node, ILogger* logger,
                                      const std::string& defaultInterfaceName, const std::string& defaultNodeId,
                                      const ConfigurationObjects::StatusUploadConfiguration* statusUploadOverride) {
    // An empty multicast interface in the node configuration falls back to the default name.
    _interfaceName = node.multicastInterfaceName.empty() ? defaultInterfaceName : node.multicastInterfaceName;
    _interfaceAddress.clear();
    // A failed address lookup leaves the address empty rather than partly filled.
    if (!_interfaceName.empty() && !Utils::getFirstIpForNicByName(_interfaceName.c_str(), AF_INET, _interfaceAddress)) {
        _interfaceAddress.clear();
    }
    _reportNodeId = node.id.empty() ? defaultNodeId : node.id;
    _statusReport = node.statusReport;
    _domainId = node.domainId;
    // A non-null override replaces the node's upload settings as a whole.
    _statusUpload = (statusUploadOverride != nullptr) ? *statusUploadOverride : node.statusUpload;
    _scripts = node.scripts;
    _periodics = node.periodics;
    _cot = node.cot;
    refreshCotFixFromConfiguration();
    _gate = node.electionGate;
    _health = node.activeHealthCheck;
    _fixedToken = node.fixedToken;
    _logger = logger;
}

bool StateMachine::configure(const ConfigurationObjects::NsmConfiguration* configuration) {
    // A null configuration changes nothing and reports failure.
    if (configuration == nullptr) {
        return false;
    }
    _configuration = *configuration;
    // A zero or negative transmit interval is stored as 1 second.
    _currentTxIntervalSecs.store(_configuration.intervalSecs <= 0 ? 1 : _configuration.intervalSecs);
    std::lock_guard<std::mutex> guard(_lock);
    _resources.clear();
    // Every configured resource gets its first evaluation transitionSecs after configure. For
    // example, 3 gives now plus 3,000,000,000 ns.
    const int64_t due = nowNanos() + static_cast<int64_t>(transitionSecs()) * 1000000000;
    for (const auto& configured : _configuration.resources) {
        // Resources with an empty id are skipped.
        if (configured.id.empty()) {
            continue;
        }
        ResourceRecord record;
        record.id = configured.id;
        // Negative priorities are raised to 0, keeping the record's rule that priority is never
        // below 0.
        record.priority = configured.priority < 0 ? 0 : configured.priority;
        record.nextEvaluation = due;
        _resources[configured.id] = std::move(record);  // a repeated id: the last one wins
    }
    // Runs after the resource table is rebuilt.
    refreshNamedIds();
    return true;
}

bool StateMachine::installWireCrypto(const std::string& cryptoPassword, ILogger* logger) {
    // The previous crypto is removed first, so a failed install leaves the wire without crypto.
    setWireCrypto(nullptr, nullptr);
    _wireCrypto.reset();
    // An empty password means an unencrypted wire and counts as success.
    if (cryptoPassword.empty()) {
        return true;
    }
    auto crypto = std::make_shared<NsmWireCrypto>();
    if (!crypto->initFromCryptoPassword(cryptoPassword, logger)) {
        return false;
    }
    _wireCrypto = crypto;
    // The lambdas share ownership of the crypto object, so it stays alive as long as the functions
    // are held.
    setWireCrypto(
        [crypto](const std::string& packet) { return crypto->wireEncrypt(packet); },
        [crypto](const std::string& envelope, bool* replayed) { return crypto->wireDecrypt(envelope, replayed); });
    return true;
}

void StateMachine::setWireCrypto(WireEncryptFunction encrypt, WireDecryptFunction decrypt) {
    _wireEncrypt = std::move(encrypt);
    _wireDecrypt = std::move(decrypt);
}

// ---- Start-up size check -----------------------------------------------------------

size_t StateMachine::wrappedProbeSize(const std::vector<std::string>& ids, size_t count, size_t* binarySize) {
    // Uses the first count ids only; the caller keeps count at or below ids.size().
    const std::vector<std::string> first(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(count));
    const std::string probe = buildProbeStatePacket(_configuration.id, first);
    // Reports the unwrapped size before wrapping, so the caller can quote both sizes.
    if (binarySize != nullptr) {
        *binarySize = probe.size();
    }
    // 0 is the failure value that both callers test.
    if (probe.empty()) {
        return 0;
    }
    return wrapInCot(probe).size();
}

bool StateMachine::validateStatePacketMtu() {
    // A limit below 1 falls back to 800 bytes.
    const size_t limit = _configuration.networking.maxUdpPayloadBytes < 1
                             ? 800
                             : static_cast<size_t>(_configuration.networking.maxUdpPayloadBytes);
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> guard(_lock);
        for (const auto& [id, record] : _resources) {
            // The check stops at kMaxPacketEntries ids, as many as one packet can list.
            if (ids.size() == kMaxPacketEntries) {
                break;
            }
            ids.push_back(id);
        }
    }
    // With no resources there is nothing to send, so the check passes.
    if (ids.empty()) {
        return true;
    }
    const size_t n = ids.size();
    size_t binary = 0;
    // An empty probe means an id is longer than the wire allows, as the message states.
    if (buildProbeStatePacket(_configuration.id, ids).empty()) {
        TESSAL_LOGF(kMachineTag,
                    "NSM: cannot build ZVNS state message for MTU check (node id or resource id length > %zu bytes)",
                    kMaxIdBytes);
        return false;
    }
    const size_t full = wrappedProbeSize(ids, n, &binary);
    if (full == 0) {
        TESSAL_LOGF(kMachineTag, "NSM: failed to build wire envelope for MTU validation");
        return false;
    }
    // All resources fit in one packet.
    if (full <= limit) {
        return true;
    }
    // Binary search for the largest count that fits. low always fits (0 trivially) and high is an
    // upper bound; rounding mid up makes the loop end. With n=10 and 6 fitting: mid 5 fits, 8
    // fails, 6 fits, 7 fails, so low ends at 6.
    size_t low = 0;
    size_t high = n;
    while (low < high) {
        const size_t mid = (low + high + 1) / 2;
        const size_t size = wrappedProbeSize(ids, mid, nullptr);
        // A wrap that fails counts as not fitting.
        if (size != 0 && size <= limit) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    const char* explain = _cot.useCot ? "CoT wraps ZVNS in XML/base64, so the UDP packet is much larger than the "
                                        "ZVNS bytes alone."
                                      : "Wire is raw ZVNS; the two sizes match.";
    // Some resources fit but not all, so the message reports how many do.
    if (low > 0) {
        TESSAL_LOGF(kMachineTag,
                    "NSM startup: maxUdpPayloadBytes is %zu, but one state packet listing all %zu resources needs %zu "
                    "bytes (short by %zu). ZVNS binary for that packet is %zu bytes. %s Set maxUdpPayloadBytes to at "
                    "least %zu, or remove/shorten resources or disable CoT. Under this limit, at most %zu "
                    "resource(s) fit in one packet (lexical id order, same as on the wire).",
                    limit, n, full, full - limit, binary, explain, full, low);
        return false;
    }
    // Not even one resource fits, so the size of a single-resource packet is reported.
    size_t oneBinary = 0;
    const size_t one = wrappedProbeSize(ids, 1, &oneBinary);
    TESSAL_LOGF(kMachineTag,
                "NSM startup: maxUdpPayloadBytes is %zu, but a state packet with even one resource needs %zu bytes "
                "(short by %zu). Full packet with all %zu resources would be %zu bytes. ZVNS for one resource: %zu "
                "bytes. %s Set stateMachine.networking.maxUdpPayloadBytes to at least %zu, or shorten ids / disable "
                "CoT.",
                limit, one, one > limit ? one - limit : 0, n, full, oneBinary, explain, one == 0 ? full : one);
    return false;
}

// ---- Start and stop ------------------------------------------------------------------

bool StateMachine::start() {
    // A second start leaves a running machine as it is and reports success.
    if (isRunning()) {
        return true;
    }
    _multicastConnected.store(false);
    // Running is set before any thread or timer starts, since they check isRunning().
    _running.store(true, std::memory_order_release);

    const int64_t systemMs = Utils::systemNowMs();
    _startedAt = utcSecondsText(systemMs);
    _startSteadyMs = Utils::steadyNowMs();
    _bytesSent.store(0);
    _bytesReceived.store(0);
    _receiveErrors.store(0);
    _received.clear();
    // The received queue forgets every known sender and takes the transition time, in
    // milliseconds, as its hold-off.
    _received.setHoldOffMs(static_cast<int64_t>(transitionSecs()) * 1000);
    if (_wireCrypto) {
        // The replay check's hold-off is V; its window twice what a peer of
        // the domain sends in V at the shortest transmit period, and more.
        const int64_t holdOffMs = static_cast<int64_t>(transitionSecs()) * 1000;
        const int64_t periodMs = static_cast<int64_t>(multiplier()) *
                                 (_configuration.intervalSecs < 1 ? 1 : _configuration.intervalSecs) * 1000;
        // Worked example: transitionSecs 10 gives a hold-off of 10000 ms. Multiplier 2 with
        // interval 1 gives a period of 2000 ms, so the window is 2*(5+1)=12. It is then kept
        // within 8 and 1<<20.
        const int64_t window = 2 * (holdOffMs / periodMs + 1);
        _wireCrypto->setReplayLimits(holdOffMs,
                                     static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(window, 8), 1 << 20)));
    }

    // The watchdog starts before the executor and the wire.
    startWatchdog();

    // The evaluation of received packets runs on this executor.
    _executor.setName("nsmTe");
    _executor.setFunctionCounting(true);
    _executor.start();

    if (_gate.enabled) {
        if (_gate.runCmd.empty()) {
            TESSAL_LOGE(kMachineTag, "election gate enabled but runCmd is empty");
            // stop() undoes what started so far, because running is already set.
            stop();
            return false;
        }
        // The wire stays closed until the gate's command says otherwise.
        _participating.store(false);
        _gateStop.store(false);
        _gateThread = std::thread(&StateMachine::electionGateThreadMain, this);
        TESSAL_LOGI(kMachineTag, "election gate enabled; polling \"%s\" every %d sec(s)", _gate.runCmd.c_str(),
                    _gate.intervalSecs < 1 ? 2 : _gate.intervalSecs);
    } else {
        // Without a gate the wire opens at once and the node takes part from the start.
        if (!openElectionWire()) {
            TESSAL_LOGE(kMachineTag, "failed to start libevent multicast UDP for nsm");
            stop();
            return false;
        }
        _participating.store(true);
    }

    if (_cot.useCot) {
        if (_cot.announceWhenIdle) {
            TESSAL_LOGI(kMachineTag, "CoT announceWhenIdle enabled (active interval %d secs, idle interval %d secs)",
                        _configuration.intervalSecs < 1 ? 1 : _configuration.intervalSecs,
                        _cot.idleIntervalSecs < 1 ? 30 : _cot.idleIntervalSecs);
        }
        if (_cot.locationPoll.enabled) {
            // An enabled location poll with no command makes start fail after undoing what
            // started.
            if (_cot.locationPoll.runCmd.empty()) {
                TESSAL_LOGE(kMachineTag, "CoT locationPoll enabled but runCmd is empty");
                stop();
                return false;
            }
            _cotPollStop.store(false);
            _cotPollThread = std::thread(&StateMachine::cotLocationPollThreadMain, this);
            TESSAL_LOGI(kMachineTag, "CoT locationPoll enabled; polling \"%s\" every %d sec(s)",
                        _cot.locationPoll.runCmd.c_str(),
                        _cot.locationPoll.intervalSecs < 1 ? 10 : _cot.locationPoll.intervalSecs);
        }
    }
    if (_health.enabled) {
        // An enabled health check with no command ends start the same way.
        if (_health.runCmd.empty()) {
            TESSAL_LOGE(kMachineTag, "active health check enabled but runCmd is empty");
            stop();
            return false;
        }
        _healthStop.store(false);
        _healthThread = std::thread(&StateMachine::activeHealthCheckThreadMain, this);
        TESSAL_LOGI(kMachineTag, "active health check enabled; polling \"%s\" every %d sec(s)",
                    _health.runCmd.c_str(), _health.intervalSecs < 1 ? 5 : _health.intervalSecs);
    }

    // The tick timer fires every multiplier seconds, given in milliseconds.
    _tickTimer.start("NsmSmTick", &StateMachine::smTickTimerCallback, this, static_cast<uint64_t>(multiplier()) * 1000);
    startPeriodicCommands();

    if (statusReportConfigured()) {
        if (_statusReport.intervalSecs > 0) {
            _statusReportTimer.start("NsmStatusRpt", &StateMachine::statusReportTimerCallback, this,
                                     static_cast<uint64_t>(_statusReport.intervalSecs) * 1000);
        }
        if (!_statusUpload.baseUrl.empty()) {
            TESSAL_LOGI(kMachineTag, "status report POST enabled -> %s (timeout %d sec(s))",
                        statusReportPostUrl().c_str(), _statusUpload.timeoutSecs < 1 ? 3 : _statusUpload.timeoutSecs);
        }
        const auto& immediate = _statusReport.immediate;
        if (immediate.enabled) {
            TESSAL_LOGI(kMachineTag,
                        "status report immediate updates enabled (min interval %d sec(s), state=%s owner=%s)",
                        immediate.minIntervalSecs < 1 ? 1 : immediate.minIntervalSecs,
                        immediate.onStateChange ? "yes" : "no", immediate.onOwnerChange ? "yes" : "no");
        }
        requestStatusReportUpdate("startup", true);
    }
    // Reports false if any failure above already stopped the machine.
    return isRunning();
}

void StateMachine::stop() {
    // A machine that is not running, including one already stopped, is left as it is.
    if (!isRunning()) {
        return;
    }
    // Command and CoT poll threads are joined before anything they might use is stopped.
    stopCommandThreads();
    _cotPollStop.store(true);
    if (_cotPollThread.joinable()) {
        _cotPollThread.join();
    }
    // Running is cleared before the watchdog stops. From then on its loop skips every check, so
    // the slower steps below cannot end the process.
    _participating.store(false);
    _running.store(false, std::memory_order_release);
    stopWatchdog();

    stopPeriodicCommands();
    _statusReportTimer.stop();
    _tickTimer.stop();
    stopTxTimer();

    // Departures go out while the wire is still open, before resources are reset and the wire
    // closes.
    announceDepartureOfAll();
    resetToIdleQuietly();
    closeElectionWire();
    _executor.stop();
    // Packets still waiting are discarded, and the known senders are forgotten.
    _received.clear();
}

// ---- Watchdog --------------------------------------------------------------------------

void StateMachine::stampTransmission() {
    _lastTransmissionMs.store(Utils::steadyNowMs());
}

void StateMachine::stampActivity() {
    _lastActivityMs.store(Utils::steadyNowMs());
}

void StateMachine::startWatchdog() {
    // All three stamps are set to now before the thread starts, so each age begins at zero.
    _watchdogStop.store(false);
    const int64_t now = Utils::steadyNowMs();
    _lastPingMs.store(now);
    _lastActivityMs.store(now);
    _lastTransmissionMs.store(now);
    _watchdogThread = std::thread(&StateMachine::watchdogMain, this);
    // The 1000 ms ping timer refreshes both the ping and activity stamps while running.
    _watchdogPingTimer.start("NsmWdPing", &StateMachine::watchdogPingCallback, this, 1000);
}

void StateMachine::stopWatchdog() {
    _watchdogStop.store(true);
    _watchdogPingTimer.stop();
    if (_watchdogThread.joinable()) {
        _watchdogThread.join();
    }
}

bool StateMachine::watchdogPingCallback(void* self) {
    auto* machine = static_cast<StateMachine*>(self);
    if (machine->isRunning()) {
        const int64_t now = Utils::steadyNowMs();
        machine->_lastPingMs.store(now);
        machine->_lastActivityMs.store(now);
    }
    return true;
}

// Worked example: interval 2, CoT announcing when idle every 30 s and multiplier 3 give b=90, so
// the limit is 180000 ms. Interval 1 with multiplier 1 gives max(5,2)*1000 = 5000 ms.
int64_t StateMachine::stallLimitMs() const {
    int64_t b = _configuration.intervalSecs <= 0 ? 1 : _configuration.intervalSecs;
    if (_cot.useCot && _cot.announceWhenIdle) {
        b = std::max<int64_t>(b, _cot.idleIntervalSecs <= 0 ? 30 : _cot.idleIntervalSecs);
    }
    b *= multiplier();
    return std::max<int64_t>(5, 2 * b) * 1000;
}

void StateMachine::watchdogMain() {
    PlatformSetThreadName("NsmWatchdog");
    // The stall limit is computed once, when the thread starts.
    const int64_t stallLimit = stallLimitMs();
    while (!_watchdogStop.load()) {
        // About 500 ms pass between checks in 50 ms steps, so a stop request is seen within one
        // step.
        for (int step = 0; step < 10 && !_watchdogStop.load(); step++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // A stopped machine is never checked.
        if (_watchdogStop.load() || !isRunning()) {
            continue;
        }
        const int64_t now = Utils::steadyNowMs();
        const int64_t pingAge = now - _lastPingMs.load();
        // The ping is checked even off the wire, because it depends only on the timer.
        if (pingAge > kWatchdogPingLimitMs) {
            watchdogExpired("ping", pingAge, kWatchdogPingLimitMs);
        }
        // Off the wire only the ping counts; while a hook or the going-active
        // delay holds the machine mutex the transmit timer may wait for it.
        if ((_gate.enabled && !_participating.load()) || _longHolds.load() > 0) {
            continue;
        }
        const int64_t activityAge = now - _lastActivityMs.load();
        if (activityAge > kWatchdogPingLimitMs) {
            watchdogExpired("activity", activityAge, kWatchdogPingLimitMs);
        }
        const int64_t transmissionAge = now - _lastTransmissionMs.load();
        if (transmissionAge > stallLimit) {
            watchdogExpired("transmission", transmissionAge, stallLimit);
        }
    }
}

// After logging at fatal level and flushing, the process ends through _exit(1). That skips
// destructors and atexit handlers.
void StateMachine::watchdogExpired(const char* stamp, int64_t ageMs, int64_t limitMs) {
    char text[256];
    // Longer messages are cut to fit the 256-byte buffer.
    std::snprintf(text, sizeof(text), "election watchdog: last %s %lld ms ago (limit %lld ms); ending the process",
                  stamp, static_cast<long long>(ageMs), static_cast<long long>(limitMs));
    if (ILogger* log = Logging::getLogger()) {
        log->f(kMachineTag, "%s", text);
        log->flush();
    }
    // The logger writes from a queue of its own, which the exit below does
    // not wait for: the reason goes to standard error as well.
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(1);
}

// ---- Leaving the election ------------------------------------------------------------

bool StateMachine::unregisterResource(const std::string& resourceId) {
    // An empty id is refused.
    if (resourceId.empty()) {
        return false;
    }
    std::string departure;
    State oldState;
    StateChangeCallback callback;
    {
        std::lock_guard<std::mutex> guard(_lock);
        auto it = _resources.find(resourceId);
        if (it == _resources.end()) {
            // An unknown id counts as already unregistered.
            return true;
        }
        oldState = it->second.state;
        // A departure is built only for a competing or active resource with the machine running on
        // the wire. It is built before the record is erased.
        if (isRunning() && hasWire() && (oldState == State::GOING_ACTIVE || oldState == State::ACTIVE)) {
            const std::vector<std::string> ids{resourceId};
            departure = buildDeparturePacket(&ids);
        }
        _resources.erase(it);
        refreshNamedIds();
        // The callback is copied under the lock and invoked after the lock is released.
        callback = _stateChangeCallback;
    }
    // The departure is sent outside the lock.
    if (!departure.empty()) {
        sendDepartureAnnouncement(departure);
    }
    if (callback) {
        // The change is reported with NONE as the new state.
        callback(resourceId, oldState, State::NONE);
    }
    TESSAL_LOGI(kMachineTag, "unregistered resource \"%s\" from election", resourceId.c_str());
    // The transmit schedule is updated because the set of resources changed.
    requestTxTimerScheduleUpdate(false);
    return true;
}

bool StateMachine::releaseResource(const std::string& resourceId) {
    // Release needs a running machine on the wire; otherwise nothing changes.
    if (!isRunning() || !hasWire()) {
        return false;
    }
    std::string departure;
    {
        std::lock_guard<std::mutex> guard(_lock);
        auto it = _resources.find(resourceId);
        if (it == _resources.end()) {
            return false;
        }
        // Only a competing or active resource announces its departure.
        if (it->second.state == State::GOING_ACTIVE || it->second.state == State::ACTIVE) {
            const std::vector<std::string> ids{resourceId};
            departure = buildDeparturePacket(&ids);
        }
    }
    if (!departure.empty()) {
        sendDepartureAnnouncement(departure);
    }
    // The record is looked up again, because it may have been unregistered while the lock was
    // released to send.
    std::lock_guard<std::mutex> guard(_lock);
    auto it = _resources.find(resourceId);
    if (it == _resources.end()) {
        return false;
    }
    ResourceRecord& record = it->second;
    makeIdleForRelease(record);
    record.nextEvaluation = kNever;
    // The resource leaves the election: it is neither announced nor evaluated, and it has no
    // scheduled evaluation.
    record.txSuspended = true;
    record.owner.clear();  // no owner-change report: the resource left the election
    record.clearElectionMarks();
    record.stunSecs = 0;
    // Re-evaluates with the lock still held, now that the resource is idle.
    evaluateElection(nullptr);
    return true;
}

bool StateMachine::announceDeparture(const std::vector<std::string>& resourceIds) {
    // An empty list, a stopped machine or no wire announces nothing and reports false.
    if (resourceIds.empty() || !isRunning() || !hasWire()) {
        return false;
    }
    std::string departure;
    {
        std::lock_guard<std::mutex> guard(_lock);
        departure = buildDeparturePacket(&resourceIds);
    }
    // An empty packet means none of the given ids matched a resource, as the warning says.
    if (departure.empty()) {
        TESSAL_LOGW(kMachineTag, "departure: no matching resource ids");
        return false;
    }
    sendDepartureAnnouncement(departure);
    return true;
}

void StateMachine::announceDepartureOfAll() {
    // Without a wire there is nothing to announce.
    if (!hasWire()) {
        return;
    }
    std::string departure;
    {
        std::lock_guard<std::mutex> guard(_lock);
        // A null list builds the departure for every resource.
        departure = buildDeparturePacket(nullptr);
    }
    if (!departure.empty()) {
        sendDepartureAnnouncement(departure);
    }
}

}  // namespace nsm
