#pragma once

// An address text and a port, as groups, router entries, discovered assets and
// the discovery settings embed them.

#include "config/ConfigurationObject.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

// Always written with both "address" and "port". The reader takes "address"
// when it is a string and "port" when it is a number or a boolean, each
// otherwise at its reset value; a value that is not an object gives the reset.
class NetworkAddress : public ConfigurationObject<NetworkAddress> {
public:
    // A host name or an IPv4 or IPv6 literal; for a router entry also a URL.
    std::string address;
    // UDP or TCP port, not limited to 16 bits here; 0: none given.
    int32_t port = 0;

    static const FieldTable<NetworkAddress>& fields();
};

// The keyed reader: when `parent` is an object holding `key`, the address is
// read from the value under it (as from_json does); otherwise it is left as it
// was.
void getOptional(const char* key, NetworkAddress& member, const json& parent);
// The same under the key "address".
void getOptional(NetworkAddress& member, const json& parent);

}  // namespace ConfigurationObjects
