/*
 * Maps the upload settings to their JSON keys. The table resets the object before each read, and
 * its "tls" entry reads the nested TLS settings from that key's value.
 */
#include "bridge/config/StatusUploadConfiguration.h"

namespace ConfigurationObjects {

const FieldTable<StatusUploadConfiguration>& StatusUploadConfiguration::fields() {
    using C = StatusUploadConfiguration;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .keep("baseUrl", &C::baseUrl)
                                  .field("timeoutSecs", &C::timeoutSecs)
                                  .keep("apiKey", &C::apiKey)
                                  .section("tls", &C::tls);
    return table;
}

}  // namespace ConfigurationObjects
