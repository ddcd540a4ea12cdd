// Bridges: creation with its checks and loop test, deletion, and the
// computation of every group's bridge targets.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <strings.h>
#include <unordered_map>

#include "common/base/Logging.h"
#include "common/exec/TaskExecutor.h"
#include "common/sys/LogArgs.h"
#include "tessal/engine/Engine.h"
#include "tessal/engine/IBridgeNotifications.h"
#include "tessal/engine/bridges/Bridge.h"
#include "tessal/engine/bridges/UndirectedGraph.h"
#include "tessal/group/Group.h"

namespace {

const char* const kEngineBridgesTag = "Engine";

// Upper bound on the groups of one bridge; createBridgeTask refuses more with status -7, while
// fewer than two gives -6.
constexpr size_t kMaxBridgeGroups = 128;

// Builds the one-line outcome detail {"id":…,"status":…} handed to the subscriber; indent -1 keeps
// it compact, and the replace handler substitutes invalid UTF-8 in the id instead of throwing.
std::string outcomeJson(const std::string& id, int32_t status) {
    nlohmann::json j;
    j["id"] = id;
    j["status"] = status;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Each byte goes through unsigned char so std::toupper never sees a negative value; the loop test
// uses the result as a case-free key, matching the strcasecmp duplicate check.
std::string upper(const std::string& s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

}  // namespace

// Only queues the work, with results reported through the subscriber: the text is copied into the
// lambda because the caller's buffer need not outlive this call, and a null pointer becomes an
// empty string that the task refuses with status -1.
void Engine::createBridge(const char* json) {
    Logging::logArg("void Engine::createBridge(const char*)", "Bridge", json);
    _mainQ->submit("createBridge", [this, json = std::string(json != nullptr ? json : "")] { createBridgeTask(json); });
}

void Engine::deleteBridge(const char* id) {
    _mainQ->submit("deleteBridge", [this, id = std::string(id != nullptr ? id : "")] { deleteBridgeTask(id); });
}

// The ids are copied first because deleteBridgeTask erases from _bridges, which would invalidate
// an iterator over the map; each deletion recomputes targets and notifies on its own.
void Engine::deleteAllBridges() {
    _mainQ->submit("deleteAllBridges", [this] {
        std::vector<std::string> ids;
        for (const auto& entry : _bridges) {
            ids.push_back(entry.first);
        }
        for (const std::string& id : ids) {
            deleteBridgeTask(id);
        }
    });
}

// Exact, case-sensitive lookup of a bridge id (group ids, by contrast, are compared without case
// below); null when absent.
Bridge* Engine::getBridge(const std::string& id) const {
    auto it = _bridges.find(id);
    return it != _bridges.end() ? it->second : nullptr;
}

void Engine::createBridgeTask(const std::string& json) {
    std::string eventId;
    std::string detailId;
    int32_t status = 0;
    ConfigurationObjects::Bridge config;

    // Every refusal ends here: it records the status, logs the line when one is given and reports
    // to the subscriber. eventId is set only once the text deserializes and detailId only after
    // the duplicate-bridge check, so earlier failures report without them.
    auto fail = [&](int32_t code, const char* line) {
        status = code;
        if (line != nullptr) {
            TESSAL_LOGE(kEngineBridgesTag, "%s", line);
        }
        if (_bridgeSubscriber != nullptr) {
            _bridgeSubscriber->onBridgeCreateFailed(eventId.c_str(), outcomeJson(detailId, status).c_str());
        }
    };

    if (json.empty()) {
        return fail(-1, "createBridge/empty configuration");
    }
    if (!config.deserialize(json.c_str())) {
        return fail(-5, nullptr);
    }
    eventId = config.id;
    if (getBridge(config.id) != nullptr) {
        return fail(-3, "createBridge/duplicate bridge");
    }
    detailId = config.id;
    // Status codes in check order: -1 empty text, -5 unreadable, -3 id in use, -6 under two
    // groups, -7 over the limit, -8 a group twice, -9 loop; success is 1.
    if (config.groups.size() < 2) {
        return fail(-6, "createBridge/insufficient groups");
    }
    if (config.groups.size() > kMaxBridgeGroups) {
        return fail(-7, "createBridge/too many groups");
    }
    // Pairwise comparison ignoring case, so "g1" and "G1" count as one group; quadratic, but
    // bounded by the group limit.
    for (size_t p = 0; p < config.groups.size(); ++p) {
        for (size_t q = p + 1; q < config.groups.size(); ++q) {
            if (strcasecmp(config.groups[p].c_str(), config.groups[q].c_str()) == 0) {
                return fail(-8, "createBridge/duplicate group");
            }
        }
    }

    // Loop test over every stored bridge and the new one: vertices are the
    // distinct group ids (letter case ignored), each bridge a star around
    // its first group.
    {
        std::vector<const std::vector<std::string>*> lists;
        for (const auto& entry : _bridges) {
            lists.push_back(&entry.second->getConfig().groups);
        }
        lists.push_back(&config.groups);
        std::unordered_map<std::string, int32_t> vertex;
        for (const auto* list : lists) {
            for (const std::string& g : *list) {
                // emplace's index argument is evaluated before insertion, so each new key takes
                // the next dense index and a repeated key keeps its first one. Example: stored
                // {A,B} and new {b,C} give A=0, B=1, C=2.
                vertex.emplace(upper(g), static_cast<int32_t>(vertex.size()));
            }
        }
        UndirectedGraph graph(static_cast<int32_t>(vertex.size()));
        // A star over distinct vertices is a tree, so a loop can only come from bridges joining
        // groups already joined: stored {A,B}, {B,C} and new {a,C} give edges A-B, B-C, A-C and
        // the bridge is refused with -9. front() always has an element, since every list holds at
        // least two groups.
        for (const auto* list : lists) {
            const int32_t first = vertex[upper(list->front())];
            for (size_t i = 1; i < list->size(); ++i) {
                graph.addEdge(first, vertex[upper((*list)[i])]);
            }
        }
        if (graph.isCyclic()) {
            return fail(-9, "createBridge/local loop detected");
        }
    }

    auto* bridge = new Bridge();
    int result = 0;
    bridge->configure(config, &result);
    // This reference belongs to the _bridges entry and is given back by deleteBridgeTask.
    bridge->addRef();
    _bridges[config.id] = bridge;
    status = 1;
    TESSAL_LOGD(kEngineBridgesTag, "createBridge/created bridge '%s'", config.id.c_str());
    if (_bridgeSubscriber != nullptr) {
        _bridgeSubscriber->onBridgeCreated(config.id.c_str(), outcomeJson(config.id, status).c_str());
    }
    // Recomputed only after the bridge is stored, since the computation reads its groups from
    // _bridges.
    recomputeBridgeTargets();
}

void Engine::deleteBridgeTask(const std::string& id) {
    Bridge* bridge = getBridge(id);
    if (bridge == nullptr) {
        TESSAL_LOGD(kEngineBridgesTag, "deleteBridge/bridge '%s' not found", id.c_str());
        return;
    }
    TESSAL_LOGD(kEngineBridgesTag, "deleteBridge/deleting bridge '%s'", id.c_str());
    // Erased before recomputing so the new targets no longer include this bridge's links; the
    // reference is released only once the map no longer holds it.
    _bridges.erase(id);
    recomputeBridgeTargets();
    bridge->release();
    if (_bridgeSubscriber != nullptr) {
        _bridgeSubscriber->onBridgeDeleted(id.c_str(), nullptr);
    }
}

// Rebuilds every group's targets on each change: clear all, link groups that share a bridge, then
// widen each group's set to every group reachable through chains of bridges.
void Engine::recomputeBridgeTargets() {
    for (const auto& entry : _groups) {
        entry.second->clearBridgeTargets();
    }
    if (_bridges.empty()) {
        return;
    }

    // Scratch state of this run only; sets ordered by group pointer (the
    // order within the direct and within the indirect set is free).
    struct Scratch {
        // direct holds groups sharing a bridge with this one, indirect those reached only through
        // others, frontier the indirect ones added last round (the only ones the next round
        // expands), and expanded stays false until the first round has expanded from direct.
        std::set<Group*> direct;
        std::set<Group*> indirect;
        std::set<Group*> frontier;
        bool expanded = false;
    };
    std::map<Group*, Scratch> scratch;
    std::vector<Group*> order;  // group-map order
    for (const auto& entry : _groups) {
        scratch[entry.second];
        order.push_back(entry.second);
    }

    for (const auto& entry : _bridges) {
        const auto& ids = entry.second->getConfig().groups;
        for (size_t p = 0; p < ids.size(); ++p) {
            for (size_t q = 0; q < ids.size(); ++q) {
                if (p == q) {
                    continue;
                }
                // Ids naming no current group are skipped, so a bridge still links those of its
                // groups that exist.
                Group* gp = findGroup(ids[p]);
                Group* gq = findGroup(ids[q]);
                if (gp == nullptr || gq == nullptr) {
                    continue;
                }
                scratch[gp].direct.insert(gq);
                scratch[gq].direct.insert(gp);
            }
        }
    }

    // Breadth-first widening, one hop per group per round, until a round adds nothing. With
    // bridges {A,B}, {B,C}, {C,D}: round 1 gives A the indirect C via B, round 2 adds D via C,
    // round 3 adds nothing. Each group reads only others' direct sets, which never change here, so
    // the group order does not change the result.
    bool added = true;
    while (added) {
        added = false;
        for (Group* g : order) {
            Scratch& s = scratch[g];
            const std::set<Group*> source = s.expanded ? s.frontier : s.direct;
            std::set<Group*> candidates;
            for (Group* x : source) {
                if (x == g) {
                    continue;
                }
                for (Group* y : scratch[x].direct) {
                    if (s.indirect.count(y) == 0) {
                        candidates.insert(y);
                    }
                }
            }
            s.frontier.clear();
            for (Group* y : candidates) {
                // The group itself, its direct targets and anything already found are never added
                // again, so each target appears once.
                if (y != g && s.direct.count(y) == 0 && s.indirect.count(y) == 0) {
                    s.indirect.insert(y);
                    s.frontier.insert(y);
                    added = true;
                }
            }
            s.expanded = true;
        }
    }

    // Direct targets are added before indirect ones, each set in pointer order.
    for (Group* g : order) {
        Scratch& s = scratch[g];
        for (Group* t : s.direct) {
            g->addBridgeTarget(t);
        }
        for (Group* t : s.indirect) {
            g->addBridgeTarget(t);
        }
    }
}
