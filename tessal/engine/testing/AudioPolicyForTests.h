#pragma once

// Test aid for the engine's audio tests: the policy of an engine without
// sound hardware at 8 kHz mono, its data in a scratch directory.

#include <string>

#include <nlohmann/json.hpp>

namespace EngineTestSupport {

// Placeholder identity texts, the watchdog and timelines off, extra merged
// over the rest.
inline nlohmann::json audioPolicy(const std::string& dataDirectory,
                                  const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json p;
    p["dataDirectory"] = dataDirectory;
    p["security"]["certificate"]["certificate"] = "cert-text";
    p["security"]["certificate"]["key"] = "key-text";
    p["internals"]["watchdog"]["enabled"] = false;
    p["timelines"]["enabled"] = false;
    p["audio"]["hardwareEnabled"] = false;
    p["audio"]["internalRate"] = 8000;
    p["audio"]["internalChannels"] = 1;
    p.merge_patch(extra);
    return p;
}

}  // namespace EngineTestSupport
