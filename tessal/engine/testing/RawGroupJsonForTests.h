#pragma once

// Test aids for the engine tests and benchmarks: the documents of a raw group
// and of an audio group of a multistream bridge, on loopback.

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

// The raw group's addresses as an audio group (type 1) without input, whose
// transmit audio uses the encoder at 20 ms framing, playing to outputId (-1:
// none) and taking bridged talkers as a multistream target.
inline nlohmann::json audioBridgeGroup(const std::string& id, int rxPort, int txPort, int encoder, int outputId) {
    nlohmann::json g = rawGroup(id, rxPort, txPort);
    g["type"] = 1;
    g["txAudio"]["encoder"] = encoder;
    g["txAudio"]["framingMs"] = 20;
    g["audio"]["enabled"] = true;
    g["audio"]["inputId"] = -1;
    g["audio"]["outputId"] = outputId;
    g["bridgeTargetOutputDetail"]["mode"] = 1;
    return g;
}

}  // namespace EngineTestSupport
