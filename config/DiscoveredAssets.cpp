/*
 * Builds the field tables for the two discovery records. Their address members are read and
 * written as nested objects under their own keys.
 */
#include "config/DiscoveredAssets.h"

namespace ConfigurationObjects {

const FieldTable<PlatformDiscoveredService>& PlatformDiscoveredService::fields() {
    using C = PlatformDiscoveredService;
    static const auto table = FieldTable<C>(ReadStart::overCurrent)
                                  .field("id", &C::id)
                                  .field("type", &C::type)
                                  .field("name", &C::name)
                                  .section("address", &C::address)
                                  .field("uri", &C::uri)
                                  .field("configurationVersion", &C::configurationVersion);
    return table;
}

const FieldTable<TessalDiscoveredGroup>& TessalDiscoveredGroup::fields() {
    using C = TessalDiscoveredGroup;
    static const auto table = FieldTable<C>(ReadStart::overCurrent)
                                  .field("id", &C::id)
                                  .field("type", &C::type)
                                  .section("rx", &C::rx)
                                  .section("tx", &C::tx);
    return table;
}

}  // namespace ConfigurationObjects
