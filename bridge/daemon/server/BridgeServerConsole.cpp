// The operator console's three displays of the bridge server: the bridges
// with their groups and traffic counters ("b") and the configuration ("cfg"),
// both printed by a task on "bridgeSrvMainQ", which owns the records (the
// console does not wait for them, so they may appear after its next prompt),
// and the status-report body ("s"), printed on the console's own thread.
// They write to standard output without a lock of their own; log lines may
// come between their lines.

#include "bridge/daemon/server/BridgeServer.h"

#include "bridge/daemon/server/ConsoleDisplays.h"

#include <cstdio>
#include <string>

namespace {

using ConfigurationObjects::json;

// One line: the text, a line end and a flush.
void printLine(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

void BridgeServer::showBridges() {
    // A refused post (the server does not run) prints nothing.
    (void)_mainQueue.submit("showBridges", [this] {
        printLine("\n\n");
        printLine("\n---Bridges--------------");
        printLine(ConsoleDisplays::headerLine());
        printLine(ConsoleDisplays::ruleLine());
        bool first = true;
        for (const auto& [id, bridge] : _bridges) {
            if (!first) {
                printLine("");
            }
            first = false;
            printLine(ConsoleDisplays::bridgeLine(bridge->id, bridge->name, bridge->state));
            for (const auto& groupId : bridge->bridge.groups) {
                auto group = _groups.find(groupId);
                if (group == _groups.end() || !group->second) {
                    printLine(ConsoleDisplays::missingGroupLine(groupId));
                } else {
                    const GroupRecord& g = *group->second;
                    printLine(ConsoleDisplays::groupLine(groupId, g.name, g.state, g.stats));
                }
            }
        }
        printLine("\n");
    });
}

void BridgeServer::showConfiguration() {
    (void)_mainQueue.submit("showConfiguration", [this] {
        const std::string text = ConsoleDisplays::configurationText(_configuration);
        std::fputs("\n---Configuration--------\n", stdout);
        printLine("");
        printLine(text);
    });
}

void BridgeServer::showStats() {
    json body;
    if (getReport(body)) {
        std::fputs("\n---Stats----------------\n", stdout);
        printLine("");
        printLine(body.dump(4, ' ', false, json::error_handler_t::replace));
    } else {
        printLine("stats unavailable (bridge server busy or not running)");
    }
}
