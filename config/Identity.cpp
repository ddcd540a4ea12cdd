/*
 * Maps an identity's four texts to JSON keys. ExampleForm::unchanged is what keeps makeExample
 * from touching them.
 */
#include "config/Identity.h"

namespace ConfigurationObjects {

const FieldTable<Identity>& Identity::fields() {
    using C = Identity;
    static const auto table = FieldTable<C>(ReadStart::overCurrent, ExampleForm::unchanged)
                                  .field("nodeId", &C::nodeId)
                                  .field("userId", &C::userId)
                                  .field("displayName", &C::displayName)
                                  .field("avatar", &C::avatar);
    return table;
}

}  // namespace ConfigurationObjects
