// The console's displays of the bridge server. Until they are built each
// prints that it is not part of this build.

#include "bridge/daemon/server/BridgeServer.h"

#include "common/base/Logging.h"

#include <cstdio>

namespace {
constexpr const char* kTag = "BridgeServer";
}  // namespace

namespace {
void showUnavailable(TaskExecutor& queue, const char* what) {
    if (!queue.submit(what, [what] { std::printf("%s: not part of this build\n", what); })) {
        TESSAL_LOGD(kTag, "%s not shown: the bridge server does not run", what);
    }
}
}  // namespace

void BridgeServer::showStats() {
    std::printf("stats unavailable (bridge server busy or not running)\n");
}

void BridgeServer::showBridges() {
    showUnavailable(_mainQueue, "showBridges");
}

void BridgeServer::showConfiguration() {
    showUnavailable(_mainQueue, "showConfiguration");
}
