#pragma once

// The "networking" section of the engine policy: the default interface of
// groups, multicast rejoining, the round-trip test of router links, UDP media
// streaming to a router, the order of address families when a router's name is
// resolved, and the engine-wide jitter-buffer profile. Values are held as the
// document gives them; the engine checks and corrects them when it applies a
// policy.

#include "config/ConfigurationObject.h"
#include "config/RtpProfile.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

// Which address families a router link takes from resolving a router's host
// name, and in which order; the digits spell the families in order of
// preference. Any other value is stored as read, and leaves a link with no
// usable address.
enum AddressResolutionPolicy_t : uint32_t {
    arIpv4Only = 4,
    arIpv6Only = 6,
    arIpv4ThenIpv6 = 46,
    arIpv6ThenIpv4 = 64,
};

// UDP media streaming between a router link and its router (key
// "khUdpStreaming"); read and written only inside the networking section.
class EngineNetworkingKhUdpStreaming : public ConfigurationObject<EngineNetworkingKhUdpStreaming> {
public:
    // Transmit priority of the stream's socket, on the scale of the groups'
    // transmit options: 0 no marking, 1 type of service 152, anything else 184.
    enum TxPriority_t : uint32_t {};

    bool enabled = false;  // set up the stream the router offers; when false the offer is ignored
    int32_t port = 0;      // local port, bound on every address; 0: chosen by the system
    int32_t keepaliveIntervalSecs = 15;
    TxPriority_t priority{3};
    int32_t ttl = 64;  // IP time-to-live, IPv6 hop limit

    static const FieldTable<EngineNetworkingKhUdpStreaming>& fields();
};

// A section without "rtpProfile" keeps the reset profile (jitterMinMs 100), not
// the fallbacks of a profile read without keys.
class EnginePolicyNetworking : public ConfigurationObject<EnginePolicyNetworking> {
public:
    std::string defaultNic;  // interface of groups whose own "interfaceName" is empty
    int32_t multicastRejoinSecs = 8;
    int32_t keltohubRtTestIntervalMs = 60000;
    bool logRtpJitterBufferStats = false;
    bool preventMulticastFailover = false;  // switches off multicast failover groups ask for
    EngineNetworkingKhUdpStreaming khUdpStreaming;
    RtpProfile rtpProfile;  // given to groups without a profile of their own
    AddressResolutionPolicy_t addressResolutionPolicy = arIpv6ThenIpv4;
    // With defaultNic empty, the interface tessalInitialize picks must support
    // multicast.
    bool requireMulticast = true;

    static const FieldTable<EnginePolicyNetworking>& fields();
};

}  // namespace ConfigurationObjects
