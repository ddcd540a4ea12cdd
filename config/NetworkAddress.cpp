/*
 * Binds "address" and "port" to the two members and routes both keyed readers through readSection;
 * the second reader always uses the key "address".
 */
#include "config/NetworkAddress.h"

namespace ConfigurationObjects {

const FieldTable<NetworkAddress>& NetworkAddress::fields() {
    using C = NetworkAddress;
    static const auto table =
        FieldTable<C>(ReadStart::overCurrent).field("address", &C::address).field("port", &C::port);
    return table;
}

void getOptional(const char* key, NetworkAddress& member, const json& parent) {
    readSection(parent, key, member);
}

void getOptional(NetworkAddress& member, const json& parent) {
    readSection(parent, "address", member);
}

}  // namespace ConfigurationObjects
