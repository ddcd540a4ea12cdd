/*
 * Holds a process-wide class filter under a mutex and turns JSON arguments into log text with
 * their secrets masked. logArg first checks that a logger exists and that the class passes the
 * filter. Only then does it parse the argument, mask the secret members recursively and dump it as
 * compact ASCII JSON. A text that cannot be parsed is reported by its length alone.
 */
#include "common/sys/LogArgs.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "common/base/Logging.h"
#include "config/ConfigurationObjectBase.h"

namespace Logging {

namespace {

// Every access to g_classes, read or write, happens with this mutex held.
std::mutex g_lock;
std::string g_classes;  // guarded by g_lock

// Null becomes empty. Passing each byte to toupper as unsigned char keeps the call defined for
// bytes above 127.
std::string toUpper(const char* text) {
    std::string out = text != nullptr ? text : "";
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// The names must match exactly and in case, so "keys" or "Password" stay visible.
bool isSecretMember(const std::string& key) {
    return key == "key" || key == "certificateKey" || key == "cryptoPassword" || key == "password";
}

// A secret member's whole value is replaced, whatever its type, so an object or array under it is
// never walked.
void maskSecrets(nlohmann::json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (isSecretMember(it.key())) {
                it.value() = "********";
            } else {
                maskSecrets(it.value());
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) {
            maskSecrets(element);
        }
    }
}

}  // namespace

void setLogArgClasses(const char* classes) {
    // The text is converted before the lock is taken, which keeps the locked section short.
    std::string upper = toUpper(classes);
    std::lock_guard<std::mutex> guard(g_lock);
    g_classes = std::move(upper);
}

std::string getLogArgClasses() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_classes;
}

bool isLogArgClassEnabled(const char* className) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_classes.empty()) {
        return false;
    }
    // Only the exact text "[*]" enables everything; "[*]" inside a longer filter matches only a
    // class named "*".
    if (g_classes == "[*]") {
        return true;
    }
    // The closing bracket must follow the name, so "[ENGINEPOLICYX]" does not enable ENGINEPOLICY.
    // A null name searches for "[]".
    return g_classes.find("[" + toUpper(className) + "]") != std::string::npos;
}

std::string maskArgumentForLog(const char* argument) {
    if (argument == nullptr) {
        return "null";
    }
    // The shared reader also refuses texts nested too deeply to walk or
    // write without exhausting the stack; they are shown like any unreadable
    // text.
    nlohmann::json parsed;
    if (!ConfigurationObjects::parseJsonText(argument, parsed)) {
        return "(unreadable text of " + std::to_string(std::strlen(argument)) + " bytes)";
    }
    maskSecrets(parsed);
    // ASCII only: the documents carry ids and names from outside (a
    // discovered asset's group), which reach the line as \u escapes.
    return parsed.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

void logArg(const char* function, const char* className, const char* argument) {
    ILogger* logger = getLogger();
    // The filter is checked before any parsing, so a disabled class costs only the lock.
    if (logger == nullptr || !isLogArgClassEnabled(className)) {
        return;
    }
    const std::string shown = maskArgumentForLog(argument);
    logger->d("LogArg", "func[%s], cls[%s], cfg[%s]", function != nullptr ? function : "null",
              className != nullptr ? className : "null", shown.c_str());
}

}  // namespace Logging
