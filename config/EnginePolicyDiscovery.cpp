#include "config/EnginePolicyDiscovery.h"

namespace ConfigurationObjects {

namespace {

void applyAddressFallback(NetworkAddress& a, const char* address, int32_t port) {
    if (a.address.empty()) {
        a.address = address;
    }
    if (a.port <= 0) {
        a.port = port;
    }
}

}  // namespace

// The classes with nested parts reset themselves before reading: a part that
// is missing from the value keeps its reset state, never an older value.
#define TESSAL_RESETTING_READER(C)        \
    void C::clear() {                     \
        fields().clear(*this);            \
    }                                     \
    void to_json(json& j, const C& o) {   \
        C::fields().write(j, o);          \
    }                                     \
    void from_json(const json& j, C& o) { \
        o.clear();                        \
        C::fields().read(j, o);           \
    }

const FieldTable<Advertising>& Advertising::fields() {
    using C = Advertising;
    static const auto table = FieldTable<C>()
                                  .field("enabled", &C::enabled, false)
                                  .field("intervalMs", &C::intervalMs, 20000)
                                  .field("alwaysAdvertise", &C::alwaysAdvertise, false);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(Advertising)

const FieldTable<DiscoveryOrrelan>& DiscoveryOrrelan::fields() {
    using C = DiscoveryOrrelan;
    static const auto table = FieldTable<C>()
                                  .field("enabled", &C::enabled, false)
                                  .section("tls", &C::tls)
                                  .section("security", &C::security)
                                  .field("interfaceName", &C::interfaceName, "");
    return table;
}
TESSAL_RESETTING_READER(DiscoveryOrrelan)

const FieldTable<DiscoverySsdp>& DiscoverySsdp::fields() {
    using C = DiscoverySsdp;
    static const auto table = FieldTable<C>()
                                  .field("enabled", &C::enabled, false)
                                  .field("interfaceName", &C::interfaceName, "")
                                  .section("address", &C::address)
                                  .keep("searchTerms", &C::searchTerms, {})
                                  .field("ageTimeoutMs", &C::ageTimeoutMs, 30000)
                                  .section("advertising", &C::advertising);
    return table;
}

void DiscoverySsdp::clear() {
    fields().clear(*this);
}
void to_json(json& j, const DiscoverySsdp& o) {
    DiscoverySsdp::fields().write(j, o);
}
void from_json(const json& j, DiscoverySsdp& o) {
    o.clear();
    DiscoverySsdp::fields().read(j, o);
    applyAddressFallback(o.address, DiscoverySsdp::kDefaultAddress, DiscoverySsdp::kDefaultPort);
}

const FieldTable<DiscoverySap>& DiscoverySap::fields() {
    using C = DiscoverySap;
    static const auto table = FieldTable<C>()
                                  .field("enabled", &C::enabled, false)
                                  .field("interfaceName", &C::interfaceName, "")
                                  .section("address", &C::address)
                                  .field("ageTimeoutMs", &C::ageTimeoutMs, 30000)
                                  .section("advertising", &C::advertising);
    return table;
}

void DiscoverySap::clear() {
    fields().clear(*this);
}
void to_json(json& j, const DiscoverySap& o) {
    DiscoverySap::fields().write(j, o);
}
void from_json(const json& j, DiscoverySap& o) {
    o.clear();
    DiscoverySap::fields().read(j, o);
    applyAddressFallback(o.address, DiscoverySap::kDefaultAddress, DiscoverySap::kDefaultPort);
}

const FieldTable<DiscoveryCistech>& DiscoveryCistech::fields() {
    using C = DiscoveryCistech;
    static const auto table = FieldTable<C>()
                                  .field("enabled", &C::enabled, false)
                                  .field("interfaceName", &C::interfaceName, "")
                                  .section("address", &C::address)
                                  .field("ageTimeoutMs", &C::ageTimeoutMs, 30000);
    return table;
}
TESSAL_RESETTING_READER(DiscoveryCistech)

const FieldTable<DiscoveryTrellisware>& DiscoveryTrellisware::fields() {
    using C = DiscoveryTrellisware;
    static const auto table = FieldTable<C>().field("enabled", &C::enabled, false).section("security", &C::security);
    return table;
}
TESSAL_RESETTING_READER(DiscoveryTrellisware)

const FieldTable<DiscoveryConfiguration>& DiscoveryConfiguration::fields() {
    using C = DiscoveryConfiguration;
    static const auto table = FieldTable<C>()
                                  .section("orrelan", &C::orrelan)
                                  .section("ssdp", &C::ssdp)
                                  .section("sap", &C::sap)
                                  .section("cistech", &C::cistech)
                                  .section("trellisware", &C::trellisware);
    return table;
}
TESSAL_RESETTING_READER(DiscoveryConfiguration)

}  // namespace ConfigurationObjects
