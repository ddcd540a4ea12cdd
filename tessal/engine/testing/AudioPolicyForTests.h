#pragma once

// Test aid for the engine's audio tests: the policy of an engine without
// sound hardware at 8 kHz mono, its data in a scratch directory, and the
// mu-law frames of a tone to talk with.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessal/media/codecs/G711.h"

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

// Frame number frame of a steady tone at hz, as samples 8 kHz mu-law codes
// (G711::initializeTables must have run).
inline std::vector<uint8_t> ulawTone(uint32_t frame, double hz = 1000.0, size_t samples = 160) {
    std::vector<uint8_t> codes(samples);
    for (size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(static_cast<uint64_t>(frame) * samples + i) / 8000.0;
        codes[i] = G711::linearToUlaw(static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * hz * t)));
    }
    return codes;
}

}  // namespace EngineTestSupport
