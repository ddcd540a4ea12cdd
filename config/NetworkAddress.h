#pragma once

// An address text and a port, as groups, router entries, discovered assets and
// the discovery settings embed them.

#include "config/ConfigurationObjectBase.h"
#include "config/FieldTable.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

class NetworkAddress : public ConfigurationObjectBase {
public:
    // A host name or an IPv4 or IPv6 literal; for a router entry also a URL.
    std::string address;
    // UDP or TCP port, not limited to 16 bits here; 0: none given.
    int32_t port;

    NetworkAddress() { clear(); }
    void clear();
    std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }
    bool deserialize(const char* text) { return deserializeObject(*this, text); }
    static const FieldTable<NetworkAddress>& fields();
};

// Always writes both "address" and "port".
void to_json(json& j, const NetworkAddress& o);
// Resets the address, then takes "address" when it is a string and "port" when
// it is a number or a boolean; a value that is not an object gives the reset.
void from_json(const json& j, NetworkAddress& o);

// The keyed reader: when `parent` is an object holding `key`, the address is
// read from the value under it (as from_json does); otherwise it is left as it
// was.
void getOptional(const char* key, NetworkAddress& member, const json& parent);
// The same under the key "address".
void getOptional(NetworkAddress& member, const json& parent);

}  // namespace ConfigurationObjects
