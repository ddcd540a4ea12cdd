#pragma once

// The text of the operator console's displays: the lines of the bridge
// display ("b") and the configuration display ("cfg") with its secrets
// masked. The bridge server prints them (BridgeServer::showBridges,
// BridgeServer::showConfiguration); these functions only make text.

#include "bridge/config/BridgingServerConfiguration.h"
#include "config/GroupStats.h"

#include <cstdint>
#include <string>

namespace ConsoleDisplays {

// What a secret is shown as.
inline constexpr const char* kMaskedSecret = "********";

// The state words of the bridge display; "?" for a number without one.
const char* bridgeStateLabel(int32_t state);
const char* groupStateLabel(int32_t state);

// The bridge display's header: the column titles and the rule under them,
// 137 characters each.
const char* headerLine();
const char* ruleLine();

// "<id> (<name>)" left-aligned in 56 characters (cut to 53 and "..." when
// longer), one space, the state word right-aligned in 14.
std::string bridgeLine(const std::string& id, const std::string& name, int32_t state);

// Three spaces, the id right-aligned in 18 (cut to 15 and "..."), "(<name>)"
// right-aligned in 34 (cut to 31 and "..."), the state word in 14 and the six
// counters (receive, then transmit: packets, bytes, errors) in 10 each, every
// field after the first preceded by one space.
std::string groupLine(const std::string& id, const std::string& name, int32_t state,
                      const ConfigurationObjects::GroupStats& stats);

// A group id the bridge lists but that has no record: three spaces, the id
// and " not found".
std::string missingGroupLine(const std::string& id);

// Replaces, anywhere in `j`, the non-empty value of every member named
// "certStorePasswordHex", "apiKey" or "cryptoPassword", and the non-empty
// "key" of every certificate object, by kMaskedSecret; empty values stay
// empty.
void maskSecrets(ConfigurationObjects::json& j);

// The configuration as the "cfg" display shows it: written by its writer,
// secrets masked, indented by 4 spaces. The configuration is not changed.
std::string configurationText(const ConfigurationObjects::BridgingServerConfiguration& configuration);

}  // namespace ConsoleDisplays
