#pragma once

// Test helper: the document of a raw group (type 3) on loopback that receives
// on rxPort and sends to txPort, kept out of advertising.

#include <string>

#include <nlohmann/json.hpp>

namespace TestSupport {

inline nlohmann::json loopbackRawGroup(const std::string& id, int rxPort, int txPort) {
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

}  // namespace TestSupport
