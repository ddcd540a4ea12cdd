#pragma once

// Small transport records of a group document and of a router entry: the
// transmit options of a socket ("txOptions", and "tcpTxOptions" of a router
// entry), the application network device a group may use instead of a socket
// ("appTransport"), and the ranger packets sent ahead of media after a pause
// ("rangerPackets").

#include "config/ConfigurationObject.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

// The reader sets priority 3 and the TTL default, then reads "priority" (a
// number only) and "ttl" (a number or a boolean); a value that is not an object
// gives the defaults.
class NetworkTxOptions : public ConfigurationObject<NetworkTxOptions> {
public:
    // Traffic class of the owner's sending sockets: 0 sends with type-of-service
    // 0, 1 marks DSCP 38, any other value DSCP 46. Stored unchecked.
    enum TxPriority_t : uint32_t {};

    static constexpr TxPriority_t kDefaultPriority = static_cast<TxPriority_t>(3);
    static constexpr int32_t kDefaultTtl = 1;

    TxPriority_t priority = kDefaultPriority;
    // Multicast TTL for a multicast destination, else the unicast TTL; below 1
    // leaves the system's default.
    int32_t ttl = kDefaultTtl;

    static const FieldTable<NetworkTxOptions>& fields();
};

// The same options for the sockets of a router link, whose TTL is left to the
// system unless given.
class TcpNetworkTxOptions : public NetworkTxOptions {
public:
    static constexpr int32_t kDefaultTtl = -1;

    TcpNetworkTxOptions() { ttl = kDefaultTtl; }
    void clear();
    bool deserialize(const char* text) { return deserializeObject(*this, text); }
};
// The options' reader with this TTL default.
void from_json(const json& j, TcpNetworkTxOptions& o);

class GroupAppTransport : public ConfigurationObject<GroupAppTransport> {
public:
    bool enabled = false;
    // Name of a registered application network device, compared without regard
    // to case; "blackhole" means no datagram connection at all.
    std::string id;

    static const FieldTable<GroupAppTransport>& fields();
};

// A document holding the record gets 11 s when it leaves the pause out, while
// a group without the record sends no ranger packets (-1).
class RangerPackets : public ConfigurationObject<RangerPackets> {
public:
    static constexpr int32_t kDocumentDefaultHangTimerSecs = 11;

    int32_t hangTimerSecs = -1;  // idle time after which ranger packets lead
    int32_t count = 5;           // packets per burst

    static const FieldTable<RangerPackets>& fields();
};

}  // namespace ConfigurationObjects
