#pragma once

// Test aid for the engine tests: the document of a raw group on loopback.

#include <string>

#include <nlohmann/json.hpp>

namespace EngineTestSupport {

// Receives on 127.0.0.1:rxPort, sends to 127.0.0.1:txPort, over "lo", not
// advertised.
inline nlohmann::json rawGroup(const std::string& id, int rxPort, int txPort) {
    nlohmann::json g;
    g["type"] = 3;
    g["id"] = id;
    g["name"] = id;
    g["interfaceName"] = "lo";
    g["rx"]["address"] = "127.0.0.1";
    g["rx"]["port"] = rxPort;
    g["tx"]["address"] = "127.0.0.1";
    g["tx"]["port"] = txPort;
    g["blockAdvertising"] = true;
    return g;
}

}  // namespace EngineTestSupport
