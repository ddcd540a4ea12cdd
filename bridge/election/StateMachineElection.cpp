// The resource table, the evaluation of what the node hears and of its own
// timers, the state transitions, token draws and the activation check, the
// tick and transmit timers, and the opening of the election wire.

#include "bridge/election/StateMachine.h"

#include "bridge/election/WirePacket.h"
#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace nsm {

namespace {

constexpr const char* kElectionTag = "nsm";
constexpr int64_t kNanosPerSecond = 1000000000;

// The usual string-to-integer rule: leading white space and a sign allowed,
// digits up to the first other character, trailing text ignored. False for
// no digits or a value outside 32 bits.
bool parseLeadingInt32(const std::string& text, int32_t& value) {
    // errno is cleared first so that an ERANGE seen afterwards comes from this strtol call. The
    // 32-bit bounds matter where long is 64 bits. For example, " 42abc" gives 42, while "abc"
    // gives false.
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(start, &end, 10);
    if (end == start || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) {
        return false;
    }
    value = static_cast<int32_t>(parsed);
    return true;
}

// Only newline, carriage return and space are stripped; tabs and leading white space stay.
std::string trimmedRight(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// A token range "start-end": both above 0, start below end, at least 1000
// apart.
bool parseTokenRange(const std::string& rawText, int32_t& rangeStart, int32_t& rangeEnd) {
    const std::string text = trimmedRight(rawText);
    // Only the first '-' splits the text. A negative start leaves an empty first half and fails,
    // and "5000-1000" fails because start is not below end.
    const size_t dash = text.find('-');
    if (dash == std::string::npos) {
        return false;
    }
    int32_t first = 0;
    int32_t last = 0;
    if (!parseLeadingInt32(text.substr(0, dash), first) || !parseLeadingInt32(text.substr(dash + 1), last)) {
        return false;
    }
    // The 64-bit subtraction cannot overflow. 1000-1999 (999 apart) is refused, while 1000-2000 is
    // accepted.
    if (first <= 0 || last <= 0 || first >= last || static_cast<int64_t>(last) - first < 1000) {
        return false;
    }
    rangeStart = first;
    rangeEnd = last;
    return true;
}

// One process-wide generator for tokens, shared by every machine.
int32_t drawFromRange(int32_t rangeStart, int32_t rangeEnd) {
    // The mutex serialises access to the shared mt19937, which is seeded once from random_device.
    // Both bounds are inclusive.
    static std::mutex lock;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard<std::mutex> guard(lock);
    return std::uniform_int_distribution<int32_t>(rangeStart, rangeEnd)(generator);
}

// One generator per thread, so drawing the going-active delay takes no lock.
std::mt19937& threadGenerator() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return generator;
}

}  // namespace

// ---- Clock and derived times -------------------------------------------------

int64_t StateMachine::nowNanos() const {
    // A test clock, when set, replaces steady_clock. The steady clock keeps evaluation times
    // monotonic.
    if (_clockForTests) {
        return _clockForTests();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void StateMachine::setClockForTests(std::function<int64_t()> nowNanos) {
    _clockForTests = std::move(nowNanos);
}

int32_t StateMachine::multiplier() const {
    // A zero or negative multiplier counts as 1.
    return _configuration.internalMultiplier <= 0 ? 1 : _configuration.internalMultiplier;
}

int32_t StateMachine::transitionSecs() const {
    const int64_t m = multiplier();
    // Formed in 32 bits, as every node of the domain forms it.
    const auto scaled = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(_configuration.intervalSecs) *
                                                                   _configuration.transitionSecsFactor * m));
    // For example, interval 1, factor 3 and multiplier 1 give 3 seconds. The uint32 cast wraps an
    // overflowing product the same way on every node. A wrapped or small result falls back to the
    // floor of 3 × multiplier seconds.
    return std::max(static_cast<int32_t>(3 * m), scaled);
}

uint8_t StateMachine::announcedPriorityByte(const ResourceRecord& record) const {
    // A fixed token announces its own top byte, matching drawToken, which returns the fixed token
    // unchanged. Otherwise the priority's low 8 bits are announced, the same byte drawToken places
    // at the top of a drawn token.
    if (_fixedToken >= 0) {
        return static_cast<uint8_t>(static_cast<uint32_t>(_fixedToken) >> 24);
    }
    return static_cast<uint8_t>(record.priority & 0xFF);
}

bool StateMachine::anyCompetingOrActive() const {
    // Suspended records do not count, so a node whose only claims are suspended uses the idle
    // period.
    for (const auto& [id, record] : _resources) {
        if (!record.txSuspended && (record.state == State::GOING_ACTIVE || record.state == State::ACTIVE)) {
            return true;
        }
    }
    return false;
}

uint64_t StateMachine::transmitPeriodMs() const {
    // For example, interval 2 and multiplier 1 give 2000 ms. With CoT idle announcing and nothing
    // competing or active, idleIntervalSecs is used instead (30 s when unset), giving 30000 ms.
    // restartTxTimer reads this under _lock because it walks _resources.
    const uint64_t m = static_cast<uint64_t>(multiplier());
    uint64_t seconds = _configuration.intervalSecs <= 0 ? 1 : static_cast<uint64_t>(_configuration.intervalSecs);
    if (_cot.useCot && _cot.announceWhenIdle && !anyCompetingOrActive()) {
        seconds = _cot.idleIntervalSecs <= 0 ? 30 : static_cast<uint64_t>(_cot.idleIntervalSecs);
    }
    return m * seconds * 1000;
}

// ---- Resource table ------------------------------------------------------------

bool StateMachine::registerResource(const std::string& resourceId, int32_t priority) {
    if (resourceId.empty()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(_lock);
        // Registering an existing id succeeds without changing its stored priority.
        if (_resources.count(resourceId) != 0) {
            return true;
        }
        ResourceRecord record;
        record.id = resourceId;
        // A negative priority is clamped to 0.
        record.priority = priority < 0 ? 0 : priority;
        // The first evaluation comes one transition period after registration, so the node hears
        // its peers before it competes.
        record.nextEvaluation = nowNanos() + transitionSecs() * kNanosPerSecond;
        _resources.emplace(resourceId, std::move(record));
        // Rebuilt while _lock is held, so the named-id map always matches the table it was built
        // from.
        refreshNamedIds();
    }
    TESSAL_LOGI(kElectionTag, "registered resource \"%s\" for election", resourceId.c_str());
    // _lock has been released by now, so lockHeld is false and the timer may be restarted inline
    // if the executor refuses the task.
    requestTxTimerScheduleUpdate(false);
    return true;
}

bool StateMachine::getResourceLocalState(const std::string& resourceId, State& state) {
    std::lock_guard<std::mutex> guard(_lock);
    auto it = _resources.find(resourceId);
    if (it == _resources.end()) {
        return false;
    }
    // While the gate is on and the node is not participating, NONE is reported whatever the stored
    // state.
    state = (_gate.enabled && !_participating.load()) ? State::NONE : it->second.state;
    return true;
}

bool StateMachine::getResourceOwner(const std::string& resourceId, std::string& owner) {
    std::lock_guard<std::mutex> guard(_lock);
    auto it = _resources.find(resourceId);
    if (it == _resources.end()) {
        return false;
    }
    // When this node is active it is its own owner; otherwise this is the last recorded owner,
    // which may be empty.
    owner = (it->second.state == State::ACTIVE) ? _configuration.id : it->second.owner;
    return true;
}

void StateMachine::setStateChangeCallback(StateChangeCallback callback) {
    std::lock_guard<std::mutex> guard(_lock);
    _stateChangeCallback = std::move(callback);
}

void StateMachine::setExternalTokenRange(const std::string& text) {
    // This separate lock is also taken inside chooseTokenRange while _lock is held, so the order
    // is always _lock first, then this one.
    std::lock_guard<std::mutex> guard(_externalRangeLock);
    _externalTokenRange = text;
}

std::string StateMachine::getExternalTokenRange() {
    std::lock_guard<std::mutex> guard(_externalRangeLock);
    return _externalTokenRange;
}

bool StateMachine::activate(const std::string& resourceId) {
    if (!isRunning()) {
        return false;
    }
    std::lock_guard<std::mutex> guard(_lock);
    auto it = _resources.find(resourceId);
    if (it == _resources.end()) {
        return false;
    }
    ResourceRecord& record = it->second;
    record.txSuspended = false;
    // NONE moves to IDLE first so that the IDLE branch below can run. nextEvaluation set to now
    // lets the tick inside evaluateElection move the resource to GOING_ACTIVE immediately, unless
    // a health cooldown is still running.
    if (record.state == State::NONE) {
        setResourceIdle(record, false);
    }
    if (record.state == State::IDLE) {
        onOwnerChange(record, "");
        record.clearElectionMarks();
        record.stunSecs = 0;
        record.nextEvaluation = nowNanos();
    } else {
        TESSAL_LOGI(kElectionTag, "resource \"%s\" state %s - activate ignored (already competing or active)",
                    record.id.c_str(), stateName(record.state));
    }
    // Evaluation runs even when activation is ignored, and it runs with _lock held.
    evaluateElection(nullptr);
    return true;
}

void StateMachine::refreshNamedIds() {
    // The copy is built without _namedIdsLock and swapped in, so readers of _namedIds wait only
    // for the swap. Callers hold _lock while the table is walked.
    std::map<std::string, uint8_t, std::less<>> named;
    for (const auto& [id, record] : _resources) {
        named.emplace(id, announcedPriorityByte(record));
    }
    std::lock_guard<std::mutex> guard(_namedIdsLock);
    _namedIds.swap(named);
}

void StateMachine::evaluateNow(const json* packet) {
    std::lock_guard<std::mutex> guard(_lock);
    evaluateElection(packet);
}

void StateMachine::evaluateReceived(bool onlyWhileRunning) {
    // A packet that names none of this node's resources (the receiving
    // thread leaves those out, but the table may have changed since) would
    // change nothing but run the tick: it is not decoded, and one tick after
    // the others stands for all such.
    bool tickOwed = false;
    // take() drains the queue. If the machine stops partway, the packets already taken are
    // dropped.
    for (const std::string& bytes : _received.take()) {
        if (onlyWhileRunning && !isRunning()) {
            return;
        }
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        bool named;
        {
            std::lock_guard<std::mutex> guard(_lock);
            // The table check runs under _lock before decodePacket, so a packet naming none of
            // this node's resources is never decoded.
            named = packetNamesAny(data, bytes.size(), [this](std::string_view id) {
                return _resources.find(std::string(id)) != _resources.end();
            });
        }
        json packet;
        if (named && decodePacket(data, bytes.size(), packet)) {
            evaluateNow(&packet);
            // An evaluated packet already ran a tick, so any tick owed by earlier skipped packets
            // is settled. Skipped packets ordered [named, unnamed] end with one extra tick;
            // [unnamed, named] need none.
            tickOwed = false;
        } else {
            tickOwed = true;
        }
    }
    if (tickOwed && (!onlyWhileRunning || isRunning())) {
        evaluateNow(nullptr);
    }
}

// ---- Evaluation ----------------------------------------------------------------

void StateMachine::evaluateElection(const json* packet) {
    // A gated, non-participating node neither reads packets nor ticks, so its resources' timers do
    // not advance.
    if (_gate.enabled && !_participating.load()) {
        return;
    }
    const int64_t now = nowNanos();
    if (packet != nullptr && packet->is_object()) {
        const auto sender = packet->find("i");
        const auto entries = packet->find("r");
        // A packet of this node's own id changes nothing; nor does one with
        // an empty id, which no node sends.
        if (sender != packet->end() && entries != packet->end() && sender->is_string() &&
            !sender->get_ref<const std::string&>().empty() &&
            sender->get_ref<const std::string&>() != _configuration.id && entries->is_array()) {
            const auto mode = packet->find("m");
            // "m":1 marks a departure, as in buildDeparturePacket's output in the tests; a missing
            // or different m is a state packet.
            const bool departure = mode != packet->end() && mode->is_number_integer() && mode->get<int64_t>() == 1;
            if (departure) {
                processDeparture(*entries, sender->get_ref<const std::string&>(), now);
            } else {
                processState(*entries, sender->get_ref<const std::string&>(), now);
            }
        }
    }
    tick(now);
}

void StateMachine::processDeparture(const json& entries, const std::string& sender, int64_t now) {
    for (const auto& entry : entries) {
        if (!entry.is_object()) {
            continue;
        }
        const auto id = entry.find("r");
        if (id == entry.end() || !id->is_string()) {
            continue;
        }
        auto it = _resources.find(id->get_ref<const std::string&>());
        if (it == _resources.end() || it->second.txSuspended) {
            continue;
        }
        // A yield to the departing sender is released even when that sender is not the recorded
        // owner, so a later lower claim can again schedule a challenge.
        if (it->second.yieldedTo == sender) {
            it->second.yieldedTo.clear();
        }
        // Only the recorded owner's departure: a resource with no owner
        // recorded has none to depart.
        if (it->second.owner.empty() || it->second.owner != sender) {
            continue;
        }
        onOwnerChange(it->second, "");
        // The tick that evaluateElection runs next finds this resource due. An idle resource
        // without a running cooldown then goes GOING_ACTIVE in the same evaluation.
        it->second.nextEvaluation = now;
        // The sender's id is the packet's own text; a line per resource.
        TESSAL_LOG_LIMITED(TESSAL_LOGI, kElectionTag, &it->second,
                           "resource \"%s\" peer \"%s\" departed; accelerating re-election", it->second.id.c_str(),
                           LimitedLog::Quoted(sender).c_str());
    }
}

void StateMachine::processState(const json& entries, const std::string& sender, int64_t now) {
    // The first entry naming each resource.
    std::unordered_map<std::string_view, const json*> named;
    for (const auto& entry : entries) {
        if (!entry.is_object()) {
            continue;
        }
        const auto id = entry.find("r");
        if (id != entry.end() && id->is_string()) {
            named.emplace(id->get_ref<const std::string&>(), &entry);
        }
    }
    for (auto& [id, record] : _resources) {
        if (record.txSuspended) {
            continue;
        }
        const auto found = named.find(id);
        if (found == named.end()) {
            continue;
        }
        const json& entry = *found->second;
        const auto s = entry.find("s");
        const auto t = entry.find("t");
        if (s == entry.end() || t == entry.end() || !s->is_number_integer() || !t->is_number_integer()) {
            continue;
        }
        const int64_t peerState = s->get<int64_t>();
        // The token is cut to 32 bits; its top byte is the peer's announced priority, built the
        // same way drawToken builds one.
        const auto peerToken = static_cast<int32_t>(t->get<int64_t>());
        const uint8_t peerPriority = static_cast<uint8_t>(static_cast<uint32_t>(peerToken) >> 24);
        const uint8_t ownPriority = announcedPriorityByte(record);
        const bool active = peerState == static_cast<int64_t>(State::ACTIVE);
        // Peers that are idle or in any other state are ignored; only claims count.
        if (!active && peerState != static_cast<int64_t>(State::GOING_ACTIVE)) {
            continue;
        }
        // Own priority 2 against a peer token of 0x01000002 (priority 1) wins and counts as a
        // lower claim. With equal priorities against a competing peer, an own token of 0x01000005
        // keeps competing. An active peer of equal or higher priority, or a higher peer token, is
        // yielded to.
        if (ownPriority > peerPriority) {
            hearLowerClaim(record, now);
        } else if (!active && record.token >= peerToken) {
            onOwnerChange(record, "");  // an exact tie, or a lower token: both keep competing
        } else {
            yieldTo(record, sender);
        }
    }
}

void StateMachine::hearLowerClaim(ResourceRecord& record, int64_t now) {
    switch (record.state) {
        case State::NONE:
        case State::IDLE:
            // This node outranks the claimer and may challenge at once,
            // unless it yielded to a holder that still holds: a node of
            // lower priority that does not hear that holder (or invents its
            // claims) would otherwise give the resource a second owner.
            if (record.yieldedTo.empty()) {
                record.nextEvaluation = now;
                record.lowerClaimHeard = true;  // the claimer may be a holder, giving up once it hears this node
            }
            break;
        case State::GOING_ACTIVE: {
            // Early promotion only once a competing peer of higher priority
            // has had time to hear this node's claim and answer it: one
            // transmit period after the first announcement, plus the delay
            // that peer may sleep with its evaluation held.
            if (!record.goingActiveAnnouncedAt) {
                record.lowerClaimHeard = true;  // due once a packet announcing it is sent (markGoingActiveAnnounced)
                break;
            }
            // For example, a 1000 ms transmit period and a 500 ms delay bound allow promotion 1.5
            // s after the announcement. std::max keeps the time from lying in the past, and
            // std::min never postpones an evaluation already due earlier.
            const int64_t promotable = *record.goingActiveAnnouncedAt + lowerClaimGuardNanos();
            record.nextEvaluation = std::min(record.nextEvaluation, std::max(now, promotable));
            break;
        }
        default:
            break;  // ACTIVE stays ACTIVE
    }
}

int64_t StateMachine::lowerClaimGuardNanos() const {
    // A negative delay bound counts as 0. The sum is in milliseconds and converted to nanoseconds.
    const int64_t delayMs = std::max<int64_t>(0, _configuration.goingActiveRandomDelayMs);
    return (static_cast<int64_t>(transmitPeriodMs()) + delayMs) * 1000000;
}

void StateMachine::yieldTo(ResourceRecord& record, const std::string& sender) {
    // kNever stops this record's timer. Because the record is then idle, the next tick re-arms it
    // one transition period (plus any stun) later, and every further claim from the holder sets it
    // back to kNever.
    record.nextEvaluation = kNever;
    onOwnerChange(record, sender);
    record.yieldedTo = sender;
    record.lowerClaimHeard = false;
    setResourceIdle(record, false);
}

void StateMachine::tick(int64_t now) {
    // Per record: NONE only becomes IDLE this tick, suspended records are skipped, and a health
    // cooldown holds an idle record. An unarmed idle timer is re-armed. A due IDLE record starts
    // competing, and a due GOING_ACTIVE record is promoted or sent back idle with a stun.
    const int64_t v = transitionSecs();
    for (auto& [id, record] : _resources) {
        if (record.state == State::NONE) {
            setResourceIdle(record, false);
            continue;
        }
        if (record.txSuspended) {
            continue;
        }
        if (record.state == State::IDLE && record.healthCooldownUntilMs != 0) {
            if (nowMs() < record.healthCooldownUntilMs) {
                continue;
            }
            record.healthCooldownUntilMs = 0;
            TESSAL_LOGI(kElectionTag, "resource \"%s\" active health release cooldown elapsed; rejoining election",
                        record.id.c_str());
        }
        if (record.nextEvaluation == kNever) {
            if (record.state == State::IDLE) {
                // For example, v = 3 and a stun of 15 re-arm 18 s ahead. The stun is consumed
                // here, so it applies only once.
                record.nextEvaluation = now + (v + record.stunSecs) * kNanosPerSecond;
                record.stunSecs = 0;
            }
            continue;
        }
        if (now < record.nextEvaluation) {
            continue;
        }
        if (record.state == State::IDLE) {
            int32_t rangeStart = 0;
            int32_t rangeEnd = 0;
            chooseTokenRange(record, rangeStart, rangeEnd);
            // The resource competes for v seconds before promotion, unless hearLowerClaim brings
            // the evaluation forward.
            record.nextEvaluation = now + v * kNanosPerSecond;
            TESSAL_LOGD(kElectionTag, "%s is going active with token range %d-%d", record.id.c_str(), rangeStart,
                        rangeEnd);
            changeResourceState(record, State::GOING_ACTIVE, rangeStart, rangeEnd, false);
        } else if (record.state == State::GOING_ACTIVE) {
            if (activationAllowed(record)) {
                record.stunSecs = 0;
                record.nextEvaluation = kNever;
                changeResourceState(record, State::ACTIVE, 0, -1, false);
            } else {
                TESSAL_LOGW(kElectionTag, "%s is denied active - going idle and stunning", record.id.c_str());
                record.nextEvaluation = kNever;
                // The stun is 5 transition periods, so v = 3 gives 15 s. It is added when a later
                // tick re-arms the kNever timer.
                record.stunSecs = static_cast<int32_t>(5 * v);
                setResourceIdle(record, false);
            }
        }
    }
}

// ---- Transitions ---------------------------------------------------------------

void StateMachine::changeResourceState(ResourceRecord& record, State newState, int32_t rangeStart, int32_t rangeEnd,
                                       bool quiet) {
    // A repeated state is a no-op: no log, callback, hook, timer update or report.
    if (newState == record.state) {
        return;
    }
    const State oldState = record.state;
    TESSAL_LOGI(kElectionTag, "resource \"%s\" state %s -> %s", record.id.c_str(), stateName(oldState),
                stateName(newState));
    const std::string* hook = nullptr;
    switch (newState) {
        case State::IDLE:
            record.token = 0;
            hook = &_scripts.onIdle;
            break;
        case State::GOING_ACTIVE:
            // Competing: no holder is followed any more, and the claim is
            // not yet announced.
            record.yieldedTo.clear();
            record.goingActiveAnnouncedAt.reset();
            // Callers pass 0 and -1 when no range applies, which skips the draw and keeps the
            // current token.
            if (rangeEnd >= rangeStart) {
                record.token = drawToken(record.priority, rangeStart, rangeEnd);
            }
            // This sleep happens inside the transition, while the evaluation paths hold _lock.
            sleepGoingActiveDelay();
            hook = &_scripts.onGoingActive;
            break;
        case State::ACTIVE:
            onOwnerChange(record, "");
            record.unhealthySinceMs = 0;
            record.healthCooldownUntilMs = 0;
            hook = &_scripts.onActive;
            break;
        default:
            TESSAL_LOGE(kElectionTag, "resource \"%s\" state %s -> %s is not a valid state transition",
                        record.id.c_str(), stateName(oldState), stateName(newState));
            record.token = 0;
            break;
    }
    // Leaving a competing or active state forgets any lower claim heard.
    if (oldState == State::GOING_ACTIVE || oldState == State::ACTIVE) {
        record.lowerClaimHeard = false;
    }
    record.state = newState;
    // On the evaluation paths the callback runs with _lock held; a method that takes _lock, called
    // from it, would block on this non-recursive mutex.
    if (_stateChangeCallback) {
        _stateChangeCallback(record.id, oldState, newState);
    }
    // quiet skips the hook, the timer update and the status report, but not the callback.
    // resetToIdleQuietly relies on this and runs onIdle once for all resources.
    if (quiet) {
        return;
    }
    if (hook != nullptr && !hook->empty()) {
        runHook(*hook, record.id);
    }
    // lockHeld is true because _lock may be held here, and restartTxTimer takes _lock itself.
    requestTxTimerScheduleUpdate(true);
    if (_statusReport.immediate.enabled && _statusReport.immediate.onStateChange) {
        requestStatusReportUpdate("stateChange", false, true);
    }
}

void StateMachine::setResourceIdle(ResourceRecord& record, bool quiet) {
    changeResourceState(record, State::IDLE, 0, -1, quiet);
}

void StateMachine::onOwnerChange(ResourceRecord& record, const std::string& owner) {
    if (record.owner == owner) {
        return;
    }
    record.owner = owner;
    if (_statusReport.immediate.enabled && _statusReport.immediate.onOwnerChange) {
        requestStatusReportUpdate("ownerChange", false, true);
    }
}

void StateMachine::makeIdleForRelease(ResourceRecord& record) {
    if (record.state != State::IDLE) {
        setResourceIdle(record, false);
    } else if (!_scripts.onIdle.empty()) {
        runHook(_scripts.onIdle, record.id);
    }
}

// The order is: an external range set through setExternalTokenRange, then the beforeGoingActive
// output, then the configured tokenStart and tokenEnd. Text that fails parseTokenRange at one step
// falls through to the next.
void StateMachine::chooseTokenRange(const ResourceRecord& record, int32_t& rangeStart, int32_t& rangeEnd) {
    {
        std::lock_guard<std::mutex> guard(_externalRangeLock);
        if (!_externalTokenRange.empty() && parseTokenRange(_externalTokenRange, rangeStart, rangeEnd)) {
            TESSAL_LOGD(kElectionTag, "using external token range from periodic: %s",
                        LimitedLog::Quoted(_externalTokenRange).c_str());
            return;
        }
    }
    if (!_scripts.beforeGoingActive.empty()) {
        const std::string output = runHook(_scripts.beforeGoingActive, record.id);
        if (parseTokenRange(output, rangeStart, rangeEnd)) {
            TESSAL_LOGD(kElectionTag, "using external token range from command: %s",
                        LimitedLog::Quoted(trimmedRight(output)).c_str());
            return;
        }
    }
    rangeStart = _configuration.tokenStart;
    rangeEnd = _configuration.tokenEnd;
    TESSAL_LOGD(kElectionTag, "using default token range: %d-%d", rangeStart, rangeEnd);
}

bool StateMachine::activationAllowed(const ResourceRecord& record) {
    if (_scripts.beforeActive.empty()) {
        return true;
    }
    const std::string output = trimmedRight(runHook(_scripts.beforeActive, record.id));
    int32_t answer = 0;
    // Only a leading integer of exactly 1 allows promotion. "1\n" and "1 ok" allow it; "0", "2"
    // and empty output deny it.
    return !output.empty() && parseLeadingInt32(output, answer) && answer == 1;
}

int32_t StateMachine::drawToken(int32_t priority, int32_t rangeStart, int32_t rangeEnd) const {
    if (_fixedToken >= 0) {
        return _fixedToken;
    }
    // The draw includes both bounds, and only its low 24 bits are kept. Priority 1 with a draw of
    // 2 gives 0x01000002, the token in the tests' packet.
    const auto value = static_cast<uint32_t>(drawFromRange(rangeStart, rangeEnd));
    // Only the priority's low 8 bits survive in the top byte.
    return static_cast<int32_t>((static_cast<uint32_t>(priority) << 24) + (value & 0xFFFFFFu));
}

void StateMachine::sleepGoingActiveDelay() {
    const int32_t bound = _configuration.goingActiveRandomDelayMs;
    if (bound <= 0) {
        return;
    }
    // The delay is drawn from 0 to bound inclusive. _longHolds counts this sleep while it lasts,
    // and the transmission and activity stamps are refreshed on waking.
    const int32_t delayMs = std::uniform_int_distribution<int32_t>(0, bound)(threadGenerator());
    _longHolds.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    stampTransmission();
    stampActivity();
    _longHolds.fetch_sub(1);
}

// ---- Timers --------------------------------------------------------------------

bool StateMachine::smTickTimerCallback(void* self) {
    auto* machine = static_cast<StateMachine*>(self);
    // Every path returns true; a stopped machine just does nothing on this timer.
    if (!machine->isRunning()) {
        return true;
    }
    // Packets still waiting (their receive task was refused) go first.
    const bool queued = machine->_executor.submit("_smTickTimerCallback", [machine] {
        if (machine->isRunning()) {
            machine->evaluateReceived();
            machine->evaluateNow(nullptr);
        }
    });
    if (!queued) {
        machine->evaluateReceived();
        machine->evaluateNow(nullptr);
    }
    return true;
}

bool StateMachine::transmitTimerCallback(void* self) {
    static_cast<StateMachine*>(self)->transmitState();
    return true;
}

void StateMachine::requestTxTimerScheduleUpdate(bool lockHeld) {
    // Only CoT with idle announcing makes the transmit period vary, so in other setups the timer
    // set up by openElectionWire stays unchanged.
    if (!isRunning() || !_cot.useCot || !_cot.announceWhenIdle) {
        return;
    }
    if (!_executor.submit("requestTxTimerScheduleUpdate", [this] { restartTxTimer(); }) && !lockHeld) {
        // Not with the machine mutex held: the new period is read under it.
        restartTxTimer();
    }
}

void StateMachine::restartTxTimer() {
    if (!isRunning()) {
        return;
    }
    if (_gate.enabled && !_participating.load()) {
        stopTxTimer();
        return;
    }
    uint64_t period;
    {
        std::lock_guard<std::mutex> guard(_lock);
        period = transmitPeriodMs();
    }
    if (period == 0) {
        period = 1;
    }
    std::lock_guard<std::mutex> guard(_txTimerLock);
    // isRunning is checked again under _txTimerLock. An unchanged period leaves the running timer
    // alone, so its phase is not reset.
    if (!isRunning() || period == _txPeriodMs) {
        return;
    }
    _txTimer.stop();
    _txPeriodMs = period;
    _txTimer.start("NsmTx", &StateMachine::transmitTimerCallback, this, period);
}

void StateMachine::stopTxTimer() {
    std::lock_guard<std::mutex> guard(_txTimerLock);
    _txTimer.stop();
    _txPeriodMs = 0;
}

// ---- The wire's opening --------------------------------------------------------

bool StateMachine::openElectionWire() {
    {
        std::lock_guard<std::mutex> guard(_wireLock);
        // The wire is started outside _wireLock and stored afterwards.
        if (_wire) {
            return true;
        }
    }
    auto wire = std::make_unique<NsmMulticastUdp>();
    const auto& net = _configuration.networking;
    if (!wire->start(_interfaceName, net.address, net.port, net.ttl, static_cast<int>(net.priority), kRejoinSecs, this,
                     0)) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(_wireLock);
        _wire = std::move(wire);
    }
    // A fresh wire starts with every resource idle and unmarked and the transmit timer at the
    // current period.
    resetToIdleQuietly();
    restartTxTimer();
    return true;
}

bool StateMachine::hasWire() {
    std::lock_guard<std::mutex> guard(_wireLock);
    return static_cast<bool>(_wire);
}

void StateMachine::closeElectionWire() {
    std::unique_ptr<NsmMulticastUdp> wire;
    {
        std::lock_guard<std::mutex> guard(_wireLock);
        // Moved out under the lock and stopped outside it, so stop() runs without _wireLock held.
        wire = std::move(_wire);
    }
    if (wire) {
        wire->stop();
    }
}

void StateMachine::resetToIdleQuietly() {
    {
        std::lock_guard<std::mutex> guard(_lock);
        for (auto& [id, record] : _resources) {
            // Election marks are cleared even on records that are already idle. onIdle runs once
            // afterwards, without a resource id and after _lock is released.
            record.clearElectionMarks();
            if (record.state != State::IDLE) {
                setResourceIdle(record, true);
            }
        }
    }
    if (!_scripts.onIdle.empty()) {
        runHook(_scripts.onIdle);
    }
}

// ---- Connection state of the wire ----------------------------------------------

void StateMachine::onPacketReceiverConnected(uint64_t /*connectionId*/) {
    // The connected flag is set on the executor so it keeps its order with queued work. If the
    // task is refused, the flag is set directly on the caller's thread.
    const bool queued = _executor.submit("onPacketReceiverConnected", [this] {
        _multicastConnected.store(true);
        TESSAL_LOGD(kElectionTag, "{%p} packet receiver is connected", static_cast<void*>(this));
    });
    if (!queued) {
        _multicastConnected.store(true);
        TESSAL_LOGW(kElectionTag,
                    "{%p} packet receiver connected (executor queue failed, setting connected synchronously)",
                    static_cast<void*>(this));
    }
}

void StateMachine::onPacketReceiverConnectFailed(uint64_t /*connectionId*/) {
    const bool queued = _executor.submit("onPacketReceiverConnectFailed", [this] {
        _multicastConnected.store(false);
        TESSAL_LOGW(kElectionTag, "{%p} packet receiver connection failed", static_cast<void*>(this));
    });
    if (!queued) {
        _multicastConnected.store(false);
    }
}

void StateMachine::onPacketReceiverDisconnected(uint64_t /*connectionId*/) {
    const bool queued = _executor.submit("onPacketReceiverDisconnected", [this] {
        _multicastConnected.store(false);
        TESSAL_LOGD(kElectionTag, "{%p} packet receiver disconnected", static_cast<void*>(this));
    });
    if (!queued) {
        _multicastConnected.store(false);
    }
}

}  // namespace nsm
