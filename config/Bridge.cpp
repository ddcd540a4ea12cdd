#include "config/Bridge.h"

namespace ConfigurationObjects {

const FieldTable<Bridge>& Bridge::fields() {
    using C = Bridge;
    static const auto table = FieldTable<C>()
                                  .field("id", &C::id, "")
                                  .field("name", &C::name, "")
                                  .keep("groups", &C::groups, {})
                                  .field("enabled", &C::enabled, true)
                                  .field("active", &C::active, true);
    return table;
}

void Bridge::clear() {
    fields().clear(*this);
}

void to_json(json& j, const Bridge& o) {
    Bridge::fields().write(j, o);
}

void from_json(const json& j, Bridge& o) {
    o.clear();
    Bridge::fields().read(j, o);
}

}  // namespace ConfigurationObjects
