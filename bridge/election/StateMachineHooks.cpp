// The runner of the node's hook commands.

#include "bridge/election/StateMachine.h"

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsFiles.h"

namespace nsm {

namespace {

constexpr const char* kHooksTag = "nsm";

}  // namespace

std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

ILogger* StateMachine::commandLogger() const {
    return _logger != nullptr ? _logger : Logging::getLogger();
}

std::string StateMachine::runHook(const std::string& command) {
    if (command.empty()) {
        return {};
    }
    return runHookLine(command);
}

std::string StateMachine::runHook(const std::string& command, const std::string& resourceId) {
    if (command.empty()) {
        return {};
    }
    return runHookLine(command + " " + shellQuote(resourceId));
}

std::string StateMachine::runHookLine(const std::string& line) {
    TESSAL_LOGD(kHooksTag, "running hook: %s", line.c_str());
    // Hooks run with the machine mutex held, so the transmit timer may wait
    // for it all the while: the watchdog looks only at its ping meanwhile,
    // and both stamps restart when the hook is done.
    _longHolds.fetch_add(1);
    std::string output = Utils::runCommand(commandLogger(), kHooksTag, line.c_str(), kHookTimeoutMs);
    stampTransmission();
    stampActivity();
    _longHolds.fetch_sub(1);
    if (_configuration.logCommandOutput) {
        TESSAL_LOGD(kHooksTag, "after %s: output: %s", line.c_str(), LimitedLog::Quoted(output).c_str());
    }
    return output;
}

}  // namespace nsm
