#include "config/DiscoveredAssets.h"

namespace ConfigurationObjects {

const FieldTable<PlatformDiscoveredService>& PlatformDiscoveredService::fields() {
    using C = PlatformDiscoveredService;
    static const auto table = FieldTable<C>()
                                  .field("id", &C::id, "")
                                  .field("type", &C::type, "")
                                  .field("name", &C::name, "")
                                  .section("address", &C::address)
                                  .field("uri", &C::uri, "")
                                  .field("configurationVersion", &C::configurationVersion, 0);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(PlatformDiscoveredService)

const FieldTable<TessalDiscoveredGroup>& TessalDiscoveredGroup::fields() {
    using C = TessalDiscoveredGroup;
    static const auto table =
        FieldTable<C>().field("id", &C::id, "").field("type", &C::type, 0).section("rx", &C::rx).section("tx", &C::tx);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(TessalDiscoveredGroup)

}  // namespace ConfigurationObjects
