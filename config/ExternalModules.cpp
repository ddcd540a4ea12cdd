#include "config/ExternalModules.h"

#include <utility>

namespace ConfigurationObjects {

namespace {

bool isEmptyConfiguration(const json& v) {
    return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
}

}  // namespace

const FieldTable<ExternalModule>& ExternalModule::fields() {
    using C = ExternalModule;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .field("name", &C::name)
                                  .field("file", &C::file)
                                  .keep("configuration", &C::configuration)
                                  .writtenIf([](const C& o) { return !isEmptyConfiguration(o.configuration); });
    return table;
}

void ExternalModule::clear() {
    json settings = std::move(configuration);
    settings.clear();
    ConfigurationObject::clear();
    configuration = std::move(settings);
}

const FieldTable<RtpMapEntry>& RtpMapEntry::fields() {
    static const auto table = FieldTable<RtpMapEntry>(ReadStart::overCurrent)
                                  .field("name", &RtpMapEntry::name)
                                  .field("tessalType", &RtpMapEntry::tessalType)
                                  .field("rtpPayloadType", &RtpMapEntry::rtpPayloadType);
    return table;
}

}  // namespace ConfigurationObjects
