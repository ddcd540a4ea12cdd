#include "config/Identity.h"

namespace ConfigurationObjects {

const FieldTable<Identity>& Identity::fields() {
    static const auto table = FieldTable<Identity>()
                                  .field("nodeId", &Identity::nodeId, "")
                                  .field("userId", &Identity::userId, "")
                                  .field("displayName", &Identity::displayName, "")
                                  .field("avatar", &Identity::avatar, "");
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(Identity)

}  // namespace ConfigurationObjects
