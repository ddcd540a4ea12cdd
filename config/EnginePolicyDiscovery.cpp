/*
 * Builds the read-and-write tables for the discovery section and its five protocol sub-sections,
 * each a function-local static built once. Every protocol table starts its read from the defaults.
 * SSDP and SAP read through readWithWellKnownAddress, which runs the table and then fills an empty
 * address, or a port of zero or less, with the protocol's well-known values. Writing uses the
 * table alone, so an object that was never read keeps an empty address and port 0. Cistech uses
 * its plain table and gets no fallback.
 */
#include "config/EnginePolicyDiscovery.h"

namespace ConfigurationObjects {

namespace {

// The well-known address and port of the protocol fill in only for a read
// section, so a section that was never read writes an empty address.
template <class C>
void readWithWellKnownAddress(const json& j, C& o) {
    // This runs first so the fallback sees what was actually read. Because the table resets first,
    // a non-object value such as {"ssdp":5} still ends with the well-known address and port.
    C::fields().read(j, o);
    // Only an empty string counts as missing; any non-empty text is kept as given.
    if (o.address.address.empty()) {
        o.address.address = C::kDefaultAddress;
    }
    // Zero, a negative port, and a port left at 0 because its JSON value was not a number (as with
    // "port":"9") all take kDefaultPort.
    if (o.address.port <= 0) {
        o.address.port = C::kDefaultPort;
    }
}

}  // namespace

const FieldTable<Advertising>& Advertising::fields() {
    using C = Advertising;
    // The parent's keyed section step resets this object before it is read, so any member absent
    // from the JSON takes its default.
    static const auto table = FieldTable<C>(ReadStart::overCurrent)
                                  .field("enabled", &C::enabled)
                                  .field("intervalMs", &C::intervalMs)
                                  .field("alwaysAdvertise", &C::alwaysAdvertise);
    return table;
}

const FieldTable<DiscoveryOrrelan>& DiscoveryOrrelan::fields() {
    using C = DiscoveryOrrelan;
    // tls and security are both nested sections. Each is reset when its key is present, and the
    // whole object is reset before every read.
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .field("enabled", &C::enabled)
                                  .section("tls", &C::tls)
                                  .section("security", &C::security)
                                  .field("interfaceName", &C::interfaceName);
    return table;
}

const FieldTable<DiscoverySsdp>& DiscoverySsdp::fields() {
    using C = DiscoverySsdp;
    // address gets its fallback only because readJson below replaces the plain table read for this
    // type.
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .field("enabled", &C::enabled)
                                  .field("interfaceName", &C::interfaceName)
                                  .section("address", &C::address)
                                  .keep("searchTerms", &C::searchTerms)
                                  .field("ageTimeoutMs", &C::ageTimeoutMs)
                                  .section("advertising", &C::advertising);
    return table;
}

// Replaces the plain table read so that the well-known group and port fill in; SAP's readJson
// below does the same.
void DiscoverySsdp::readJson(const json& j, DiscoverySsdp& o) {
    readWithWellKnownAddress(j, o);
}

const FieldTable<DiscoverySap>& DiscoverySap::fields() {
    using C = DiscoverySap;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .field("enabled", &C::enabled)
                                  .field("interfaceName", &C::interfaceName)
                                  .section("address", &C::address)
                                  .field("ageTimeoutMs", &C::ageTimeoutMs)
                                  .section("advertising", &C::advertising);
    return table;
}

void DiscoverySap::readJson(const json& j, DiscoverySap& o) {
    readWithWellKnownAddress(j, o);
}

const FieldTable<DiscoveryCistech>& DiscoveryCistech::fields() {
    using C = DiscoveryCistech;
    // There is no readJson for this type, so an empty address and port 0 are kept as read.
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .field("enabled", &C::enabled)
                                  .field("interfaceName", &C::interfaceName)
                                  .section("address", &C::address)
                                  .field("ageTimeoutMs", &C::ageTimeoutMs);
    return table;
}

const FieldTable<DiscoveryTrellisware>& DiscoveryTrellisware::fields() {
    using C = DiscoveryTrellisware;
    static const auto table =
        FieldTable<C>(ReadStart::afterReset).field("enabled", &C::enabled).section("security", &C::security);
    return table;
}

const FieldTable<DiscoveryConfiguration>& DiscoveryConfiguration::fields() {
    using C = DiscoveryConfiguration;
    // Each protocol is a keyed section. A protocol missing from the JSON stays in its reset state,
    // and for SSDP and SAP that means an empty address, since their readJson never ran.
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .section("orrelan", &C::orrelan)
                                  .section("ssdp", &C::ssdp)
                                  .section("sap", &C::sap)
                                  .section("cistech", &C::cistech)
                                  .section("trellisware", &C::trellisware);
    return table;
}

}  // namespace ConfigurationObjects
