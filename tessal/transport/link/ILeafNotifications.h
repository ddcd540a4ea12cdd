#pragma once

#include <nlohmann/json.hpp>

class Leaf;

// The subscriber of a router link's events (the engine). Each call gets the
// link, the context pointer given to the link at construction and the
// connection detail: an object with the single member
// "keltohubConnectionDetail" holding "internalId", "host", "port", "protocol"
// and "path" of the entry in use, plus the event's own members:
//   pausing       "msToNextConnectionAttempt", "reason"
//   connected     "connectMs"
//   disconnected  "reason"
//   round trip    "rtMs", "rating", "serverProcessingMs"
// The detail is valid only during the call.
//
// Calls come on the link's threads ("leafReader" for the connection events,
// "leafQ" for a disconnection after an established link and for round-trip
// reports): a subscriber copies what it needs, queues its own work and
// returns, and never waits for the link. An exception thrown by
// onLeafRoundtripReport is caught and that report dropped.
//
// The order of the operations is part of the contract between the link and
// the engine: keep it.
class ILeafNotifications {
public:
    virtual ~ILeafNotifications() = default;

    virtual void onLeafConnecting(Leaf* leaf, void* context, const nlohmann::json* detail) = 0;
    virtual void onLeafPausingConnectionAttempt(Leaf* leaf, void* context, const nlohmann::json* detail) = 0;
    virtual void onLeafConnected(Leaf* leaf, void* context, const nlohmann::json* detail) = 0;
    virtual void onLeafDisconnected(Leaf* leaf, void* context, const nlohmann::json* detail) = 0;
    virtual void onLeafRoundtripReport(Leaf* leaf, void* context, const nlohmann::json* detail) = 0;
};
