#pragma once

// Start-up loading of the daemon configuration: the file into the
// process-wide configuration with its post-processing (identity, "${id}" and
// environment references, command-line overrides, election-node completion,
// the default interface check), the optional Keltohub override file, and the
// hash that identifies a daemon instance.
//
// Everything here runs once on the main thread before the bridge server and
// its threads start; the configuration and the override are only read
// afterwards. Log lines carry the tag "main"; configuration text is never
// logged.

#include "bridge/config/BridgingServerConfiguration.h"
#include "config/Keltohub.h"

#include <optional>
#include <string>

namespace ConfigurationObjects {

// The process-wide daemon configuration, at its defaults until loaded.
BridgingServerConfiguration& processBridgingServerConfiguration();

// Fills `configuration` from the file at `path`. Each override is absent or
// present; a present one, even empty, replaces what the file gave (the
// identity is then made safe like one from the file). True when the file was
// read, parsed, post-processed and the default interface check passed. False,
// with "no configuration file - aborting", for an absent or empty path; with
// "exception while loading configuration from '<path>'" for a file that cannot
// be read or parsed, is not an object or has no "enginePolicy"; or when the
// interface check fails.
bool loadBridgingServerConfiguration(const char* path, BridgingServerConfiguration& configuration,
                                     const std::optional<std::string>& idOverride = std::nullopt,
                                     const std::optional<std::string>& certStoreFileOverride = std::nullopt,
                                     const std::optional<std::string>& certStorePasswordOverride = std::nullopt);

// Reads a Keltohub entry from the file at `path` and makes it the process-wide
// override. False, leaving no override, when the file cannot be read or the
// entry is not accepted (empty, malformed, no "host").
bool loadKeltohubOverrideFile(const char* path);

// The process-wide Keltohub override, or null when none was loaded.
const Keltohub* keltohubOverride();

// Passes when the engine policy names no default interface, or names one that
// has an IPv4 entry; otherwise logs the interfaces that are present and fails.
bool checkMulticastInterface(const BridgingServerConfiguration& configuration);

// One fatal-level line per entry of the interface list.
void logNetworkInterfaces();

// The SHA-256 of the compact configuration text as 64 upper-case hexadecimal
// characters; the text "{}" is hashed when the configuration cannot be written.
std::string configurationHash(const BridgingServerConfiguration& configuration);

}  // namespace ConfigurationObjects
