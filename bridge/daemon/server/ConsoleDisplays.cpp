#include "bridge/daemon/server/ConsoleDisplays.h"

#include "config/EnginePolicySecurity.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace ConsoleDisplays {

namespace {

using ConfigurationObjects::json;

// `text` whole when it has at most `width` characters, else its first
// width - 3 and "...".
std::string cut(const std::string& text, size_t width) {
    return text.size() <= width ? text : text.substr(0, width - 3) + "...";
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) {
        std::vsnprintf(text.data(), text.size() + 1, fmt, args);
    }
    va_end(args);
    return text;
}

void maskNamedSecrets(json& j) {
    if (j.is_object()) {
        for (auto& [name, value] : j.items()) {
            if ((name == "certStorePasswordHex" || name == "apiKey" || name == "cryptoPassword") && value.is_string()) {
                if (!value.get_ref<const std::string&>().empty()) {
                    value = kMaskedSecret;
                }
            } else {
                maskNamedSecrets(value);
            }
        }
    } else if (j.is_array()) {
        for (auto& value : j) {
            maskNamedSecrets(value);
        }
    }
}

}  // namespace

const char* bridgeStateLabel(int32_t state) {
    switch (state) {
        case -1:
            return "Error";
        case 0:
            return "None";
        case 1:
            return "OK";
        case 2:
            return "Creating";
        case 3:
            return "Deleted";
        default:
            return "?";
    }
}

const char* groupStateLabel(int32_t state) {
    switch (state) {
        case -1:
            return "Error";
        case 0:
            return "None";
        case 1:
            return "OK";
        case 2:
            return "Creating";
        case 3:
            return "Joining";
        case 4:
            return "Left";
        case 5:
            return "Disconnected";
        case 6:
            return "Deleted";
        default:
            return "?";
    }
}

const char* headerLine() {
    return "Bridge/Group                                                      State       Pkts      Bytes     Errors"
           "       Pkts      Bytes     Errors";
}

const char* ruleLine() {
    return "-------------------------------------------------------- -------------- ---------- ---------- ---------- "
           "---------- ---------- ----------";
}

std::string bridgeLine(const std::string& id, const std::string& name, int32_t state) {
    return format("%-56s %14s", cut(id + " (" + name + ")", 56).c_str(), bridgeStateLabel(state));
}

std::string groupLine(const std::string& id, const std::string& name, int32_t state,
                      const ConfigurationObjects::GroupStats& stats) {
    return format("   %18s %34s %14s %10" PRIu64 " %10" PRIu64 " %10" PRIu64 " %10" PRIu64 " %10" PRIu64 " %10" PRIu64,
                  cut(id, 18).c_str(), cut("(" + name + ")", 34).c_str(), groupStateLabel(state),
                  stats.rxTraffic.packets, stats.rxTraffic.bytes, stats.rxTraffic.errors, stats.txTraffic.packets,
                  stats.txTraffic.bytes, stats.txTraffic.errors);
}

std::string missingGroupLine(const std::string& id) {
    return "   " + id + " not found";
}

void maskSecrets(json& j) {
    maskNamedSecrets(j);
    ConfigurationObjects::maskPrivateKeys(j);
}

std::string configurationText(const ConfigurationObjects::BridgingServerConfiguration& configuration) {
    try {
        json j;
        to_json(j, configuration);
        maskSecrets(j);
        return j.dump(4, ' ', false, json::error_handler_t::replace);
    } catch (...) {
        return "{}";
    }
}

}  // namespace ConsoleDisplays
