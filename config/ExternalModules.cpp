#include "config/ExternalModules.h"

namespace ConfigurationObjects {

namespace {

bool isEmptyConfiguration(const json& v) {
    return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
}

}  // namespace

void ExternalModule::clear() {
    name.clear();
    file.clear();
    configuration.clear();
}

void to_json(json& j, const ExternalModule& o) {
    json out = json::object();
    out["name"] = o.name;
    out["file"] = o.file;
    if (!isEmptyConfiguration(o.configuration)) {
        out["configuration"] = o.configuration;
    }
    j = std::move(out);
}

void from_json(const json& j, ExternalModule& o) {
    o.clear();
    getOptional("name", o.name, j, "");
    getOptional("file", o.file, j, "");
    try {
        if (j.is_object()) {
            auto it = j.find("configuration");
            if (it != j.end()) {
                o.configuration = *it;
            }
        }
    } catch (...) {
        o.configuration.clear();
    }
}

const FieldTable<RtpMapEntry>& RtpMapEntry::fields() {
    static const auto table = FieldTable<RtpMapEntry>()
                                  .field("name", &RtpMapEntry::name, "")
                                  .field("tessalType", &RtpMapEntry::tessalType, -1)
                                  .field("rtpPayloadType", &RtpMapEntry::rtpPayloadType, -1);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(RtpMapEntry)

}  // namespace ConfigurationObjects
