#pragma once

// The settings of one election state machine: the identity it announces, the
// networking of the election wire, the statically configured resources, the
// default token range, the timing factors and one logging switch. In a
// configuration file it is the "stateMachine" object of an election node.
// The state machine never works on the object read: it gets a member-wise
// copy, which the bridge server may adjust (identity, resources) first.
//
// The reader is tolerant and never fails: every missing or mistyped value
// falls back to its default. Values are stored unchecked (a start token above
// the end, a zero interval, an empty address); their users clamp or reject
// them.

#include "config/ConfigurationObject.h"
#include "config/TransportTestSettings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {

// The election wire (key "networking" of a "stateMachine"). A reset gives port
// 0, which marks the networking as incomplete; a "networking" key without
// "port" gives the wire's well-known port.
class NsmNetworking : public ConfigurationObject<NsmNetworking> {
public:
    // Transmit priority class of the wire's sockets, as the groups' transmit
    // options number them; stored unchecked.
    enum TxPriority_t : uint32_t {};

    static constexpr int32_t kDocumentDefaultPort = 8513;

    std::string address;  // multicast group address of the wire
    int32_t port = 0;
    int32_t ttl = 1;  // multicast time-to-live of sent packets
    TxPriority_t priority{3};
    int32_t txOversend = 0;  // extra copies sent of each packet
    TransportImpairment rxImpairment;
    TransportImpairment txImpairment;
    std::string cryptoPassword;  // secret, hexadecimal; empty: the wire is not encrypted
    int32_t maxUdpPayloadBytes = 800;

    static const FieldTable<NsmNetworking>& fields();
};

// A statically configured resource (an element of "resources"). Entries
// without an id are never kept.
class NsmNodeResource : public ConfigurationObject<NsmNodeResource> {
public:
    std::string id;
    int32_t priority = -1;  // -1: not set

    static const FieldTable<NsmNodeResource>& fields();
};

// One state machine's settings (key "stateMachine" of an election node).
class NsmConfiguration : public ConfigurationObject<NsmConfiguration> {
public:
    std::string id;            // the node's identity in the election
    bool favorUptime = false;  // carried; nothing depends on it
    NsmNetworking networking;
    std::vector<NsmNodeResource> resources;  // in document order, duplicates kept
    int32_t tokenStart = 1000000;            // the default token range
    int32_t tokenEnd = 2000000;
    int32_t intervalSecs = 1;                // between state transmissions, before scaling by internalMultiplier
    int32_t transitionSecsFactor = 3;        // transmission intervals a state transition waits
    int32_t internalMultiplier = 1;          // scale of the election's timings
    int32_t goingActiveRandomDelayMs = 500;  // bound of the random pause before going active; 0 or less: none
    bool logCommandOutput = false;           // log every hook command's output

    static const FieldTable<NsmConfiguration>& fields();
    // The table, then only resources with an id are kept.
    static void readJson(const json& j, NsmConfiguration& o);
};

}  // namespace ConfigurationObjects
