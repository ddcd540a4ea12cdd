// The engine's core high-resolution timers: every interval in use ticks on
// one "HRT" thread (SharedHighResolutionTimer), which hands the ticks due to
// one task on "engineMainQ"; for each tick, in order, the task calls every
// registrant of the interval (pre-tick, tick, post-tick) in registration
// order. Intervals whose ticks fall together (a group's 20 ms smoothing
// timer and the 100 ms audio timers) share the wake-up and the task. Also
// the PCM power sampler, the engine's own 100 ms registration.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/exec/TaskExecutor.h"
#include "tessal/engine/Engine.h"
#include "tessal/group/Group.h"

namespace {
const char* const kEngineCoreTimersTag = "Engine";
constexpr uint64_t kPcmPowerIntervalNs = 100000000;
// Ticks waiting for their task the list holds without growing: a second and
// more of the usual timers while "engineMainQ" is behind.
constexpr size_t kDueTicksReserved = 64;
}

void Engine::registerForHighResTimer(IHighResTimerNotification* notification, uint64_t intervalNs) {
    if (!isStarted() || notification == nullptr) {
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(_coreTimerLock);
    auto& entry = _coreTimers[intervalNs];
    if (!entry) {
        entry = std::make_unique<CoreTimer>();
    }
    auto& list = entry->registrants;
    auto it = std::find_if(list.begin(), list.end(), [notification](const auto& p) { return p.first == notification; });
    if (it != list.end()) {
        return;
    }
    notification->addHighResTimerRef();
    list.emplace_back(notification, 0);
    if (list.size() == 1) {
        startCoreTimer(intervalNs);
    }
}

void Engine::unregisterFromHighResTimer(IHighResTimerNotification* notification, uint64_t intervalNs) {
    std::unique_ptr<CoreTimer> finished;
    {
        std::lock_guard<std::recursive_mutex> guard(_coreTimerLock);
        auto found = _coreTimers.find(intervalNs);
        if (found == _coreTimers.end()) {
            return;
        }
        auto& list = found->second->registrants;
        auto it =
            std::find_if(list.begin(), list.end(), [notification](const auto& p) { return p.first == notification; });
        if (it == list.end()) {
            return;
        }
        list.erase(it);
        notification->releaseHighResTimerRef();
        if (list.empty()) {
            stopCoreTimer(intervalNs);
            finished = std::move(found->second);
            _coreTimers.erase(found);
        }
    }
    // No tick of the interval is handed over after stopCoreTimer; the entry
    // goes here.
}

void Engine::startCoreTimer(uint64_t intervalNs) {
    if (!isStarted()) {
        TESSAL_LOGD(kEngineCoreTimersTag, "not starting core timer for %lu nanos - engine is not started",
                    static_cast<unsigned long>(intervalNs));
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(_coreTimerLock);
    auto found = _coreTimers.find(intervalNs);
    if (found == _coreTimers.end() || found->second->running) {
        return;
    }
    CoreTimer& entry = *found->second;
    for (auto& pair : entry.registrants) {
        pair.second = 0;
    }
    entry.running = true;
    TESSAL_LOGD(kEngineCoreTimersTag, "starting core timer for %lu nanos", static_cast<unsigned long>(intervalNs));
    {
        // The first timer after a stop starts with no tick left over.
        std::lock_guard<std::mutex> ticks(_dueTicksLock);
        if (_dueTicks.capacity() < kDueTicksReserved) {
            _dueTicks.reserve(kDueTicksReserved);
        }
    }
    _coreTicks.add(intervalNs);
}

void Engine::stopCoreTimer(uint64_t intervalNs) {
    std::lock_guard<std::recursive_mutex> guard(_coreTimerLock);
    auto found = _coreTimers.find(intervalNs);
    if (found == _coreTimers.end() || !found->second->running) {
        return;
    }
    found->second->running = false;
    TESSAL_LOGD(kEngineCoreTimersTag, "stopping core timer for %lu nanos", static_cast<unsigned long>(intervalNs));
    // Returns once no call of the "HRT" thread is in progress (joining it
    // when this was the last interval); that thread never takes the lock.
    _coreTicks.remove(intervalNs);
}

void Engine::stopAllCoreTimers() {
    std::vector<IHighResTimerNotification*> dropped;
    {
        std::lock_guard<std::recursive_mutex> guard(_coreTimerLock);
        for (auto& entry : _coreTimers) {
            stopCoreTimer(entry.first);
            for (const auto& pair : entry.second->registrants) {
                dropped.push_back(pair.first);
            }
            entry.second->registrants.clear();
        }
        _coreTimers.clear();
        _coreTicks.stop();
        // A tick task dropped by the stopped executor never cleared its
        // flag: the next start posts afresh.
        std::lock_guard<std::mutex> ticks(_dueTicksLock);
        _dueTicks.clear();
        _dueTicksPosted = false;
    }
    // Each dropped registration gives back the reference it took, or its
    // owner would never go. After the map is gone: a registrant that goes
    // now and unregisters on its way finds nothing left to change.
    for (IHighResTimerNotification* registrant : dropped) {
        registrant->releaseHighResTimerRef();
    }
}

void Engine::_highResTimerCallback(void* context, const uint64_t* intervalsNs, size_t count) {
    auto* engine = static_cast<Engine*>(context);
    if (engine->isStarted()) {
        engine->notifyHighResTimerRegistrants(intervalsNs, count);
    }
}

void Engine::notifyHighResTimerRegistrants(const uint64_t* intervalsNs, size_t count) {
    if (!isStarted() || count == 0) {
        return;
    }
    bool post;
    {
        std::lock_guard<std::mutex> guard(_dueTicksLock);
        _dueTicks.insert(_dueTicks.end(), intervalsNs, intervalsNs + count);
        post = !_dueTicksPosted;
        _dueTicksPosted = true;
    }
    if (post && !_mainQ->submit("notifyHighResTimerRegistrants", [this] { runDueTicksTask(); })) {
        // Refused: these ticks are lost, the timers keep going.
        std::lock_guard<std::mutex> guard(_dueTicksLock);
        _dueTicks.clear();
        _dueTicksPosted = false;
    }
}

void Engine::runDueTicksTask() {
    {
        std::lock_guard<std::mutex> guard(_dueTicksLock);
        _runningTicks.swap(_dueTicks);
        _dueTicksPosted = false;
    }
    for (const uint64_t intervalNs : _runningTicks) {
        notifyRegistrantsTask(intervalNs);
    }
    _runningTicks.clear();
}

void Engine::notifyRegistrantsTask(uint64_t intervalNs) {
    std::lock_guard<std::recursive_mutex> guard(_coreTimerLock);
    // Each pass looks the entry up afresh and walks the list by position: a
    // registrant may register or unregister from inside its tick, and one
    // that was removed is not called again.
    for (int pass = 0; pass < 3; ++pass) {
        for (size_t i = 0;; ++i) {
            auto found = _coreTimers.find(intervalNs);
            if (found == _coreTimers.end() || i >= found->second->registrants.size()) {
                break;
            }
            auto& pair = found->second->registrants[i];
            IHighResTimerNotification* registrant = pair.first;
            const uint64_t count = pair.second;
            switch (pass) {
                case 0:
                    registrant->onHighResTimerPreTick(intervalNs, count + 1, count);
                    break;
                case 1:
                    registrant->onHighResTimerTick(intervalNs, count);
                    break;
                default:
                    registrant->onHighResTimerPostTick(intervalNs, count + 1, count);
                    break;
            }
        }
    }
    // The count advances once per tick.
    auto found = _coreTimers.find(intervalNs);
    if (found != _coreTimers.end()) {
        for (auto& pair : found->second->registrants) {
            ++pair.second;
        }
    }
}

// ---- PCM power ----

bool Engine::anyGroupTracksPcmPower() const {
    for (const auto& entry : _groups) {
        if (entry.second->isRxPcmPowerTracking() || entry.second->isTxPcmPowerTracking()) {
            return true;
        }
    }
    return false;
}

void Engine::beginGroupPcmPowerTracking(const char* id) {
    _mainQ->submit("beginGroupPcmPowerTracking", [this, id = std::string(id != nullptr ? id : "")] {
        Group* group = findGroup(id);
        if (group == nullptr) {
            TESSAL_LOGW(kEngineCoreTimersTag, "beginGroupPcmPowerTracking/group '%s' not found",
                        LimitedLog::Quoted(id).c_str());
            return;
        }
        TESSAL_LOGD(kEngineCoreTimersTag, "beginGroupPcmPowerTracking/starting pcm power tracking on group '%s'",
                    group->getLogId());
        const bool sampling = anyGroupTracksPcmPower();
        group->setRxPcmPowerTracking(true);
        group->setTxPcmPowerTracking(true);
        if (!sampling) {
            TESSAL_LOGD(kEngineCoreTimersTag, "beginGroupPcmPowerTracking/no existing pcm power tracking, starting timer");
            registerForHighResTimer(this, kPcmPowerIntervalNs);
        }
    });
}

void Engine::endGroupPcmPowerTracking(const char* id) {
    _mainQ->submit("endGroupPcmPowerTracking", [this, id = std::string(id != nullptr ? id : "")] {
        Group* group = findGroup(id);
        if (group == nullptr) {
            TESSAL_LOGW(kEngineCoreTimersTag, "endGroupPcmPowerTracking/group '%s' not found",
                        LimitedLog::Quoted(id).c_str());
        } else {
            TESSAL_LOGD(kEngineCoreTimersTag, "endGroupPcmPowerTracking/ending pcm power tracking on group '%s'",
                        group->getLogId());
            group->setRxPcmPowerTracking(false);
            group->setTxPcmPowerTracking(false);
        }
        // Also for a group that is gone: a tracked group deleted without its
        // end would otherwise leave the sampler running for good.
        if (!anyGroupTracksPcmPower()) {
            TESSAL_LOGD(kEngineCoreTimersTag, "endGroupPcmPowerTracking/no more pcm power tracking, stopping timer");
            unregisterFromHighResTimer(this, kPcmPowerIntervalNs);
        }
    });
}

void Engine::onHighResTimerTick(uint64_t intervalNs, uint64_t) {
    if (intervalNs != kPcmPowerIntervalNs) {
        return;
    }
    nlohmann::json report = nlohmann::json::array();
    for (const auto& entry : _groups) {
        Group* group = entry.second;
        if (!group->isRxPcmPowerTracking() && !group->isTxPcmPowerTracking()) {
            continue;
        }
        report.push_back({{"id", entry.first},
                          {"in", group->getAverageRxPcmPower()},
                          {"out", group->getAverageTxPcmPower()}});
    }
    onEngineGroupByGroupPcmPowerLevels(report.dump().c_str());
}
