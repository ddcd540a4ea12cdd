#include "config/NetworkAddress.h"

namespace ConfigurationObjects {

const FieldTable<NetworkAddress>& NetworkAddress::fields() {
    using C = NetworkAddress;
    static const auto table = FieldTable<C>().field("address", &C::address, "").field("port", &C::port, 0);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(NetworkAddress)

void getOptional(const char* key, NetworkAddress& member, const json& parent) {
    readSection(parent, key, member);
}

void getOptional(NetworkAddress& member, const json& parent) {
    readSection(parent, "address", member);
}

}  // namespace ConfigurationObjects
