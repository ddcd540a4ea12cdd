#include "config/EnginePolicySecurity.h"

namespace ConfigurationObjects {

const FieldTable<SecurityCertificate>& SecurityCertificate::fields() {
    using C = SecurityCertificate;
    static const auto table = FieldTable<C>().field("certificate", &C::certificate, "").field("key", &C::key, "");
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(SecurityCertificate)

const FieldTable<EnginePolicySecurity>& EnginePolicySecurity::fields() {
    using C = EnginePolicySecurity;
    static const auto table =
        FieldTable<C>().section("certificate", &C::certificate).keep("caCertificates", &C::caCertificates, {});
    return table;
}

void EnginePolicySecurity::clear() {
    fields().clear(*this);
}
void to_json(json& j, const EnginePolicySecurity& o) {
    EnginePolicySecurity::fields().write(j, o);
}
void from_json(const json& j, EnginePolicySecurity& o) {
    o.clear();
    EnginePolicySecurity::fields().read(j, o);
}

const FieldTable<StringRestrictionList>& StringRestrictionList::fields() {
    using C = StringRestrictionList;
    static const auto table = FieldTable<C>()
                                  .field("type", &C::type, RestrictionType_t{})
                                  .field("elementsType", &C::elementsType, RestrictionElementType_t{})
                                  .keep("elements", &C::elements, {});
    return table;
}

void StringRestrictionList::clear() {
    fields().clear(*this);
}
void to_json(json& j, const StringRestrictionList& o) {
    StringRestrictionList::fields().write(j, o);
}
void from_json(const json& j, StringRestrictionList& o) {
    o.elements.clear();
    StringRestrictionList::fields().read(j, o);
}

const FieldTable<Tls>& Tls::fields() {
    using C = Tls;
    static const auto table = FieldTable<C>()
                                  .field("verifyPeers", &C::verifyPeers, true)
                                  .field("allowSelfSignedCertificates", &C::allowSelfSignedCertificates, false)
                                  .keep("caCertificates", &C::caCertificates, {})
                                  .section("subjectRestrictions", &C::subjectRestrictions)
                                  .section("issuerRestrictions", &C::issuerRestrictions)
                                  .keep("crlSerials", &C::crlSerials, {});
    return table;
}

void Tls::clear() {
    verifyPeers = true;
    allowSelfSignedCertificates = false;
    caCertificates.clear();
    crlSerials.clear();
    subjectRestrictions.elements.clear();
    issuerRestrictions.elements.clear();
}

void to_json(json& j, const Tls& o) {
    Tls::fields().write(j, o);
}
void from_json(const json& j, Tls& o) {
    o.clear();
    Tls::fields().read(j, o);
}

const FieldTable<FipsCryptoSettings>& FipsCryptoSettings::fields() {
    using C = FipsCryptoSettings;
    static const auto table = FieldTable<C>()
                                  .field("enabled", &C::enabled, false)
                                  .field("path", &C::path, "")
                                  .field("debug", &C::debug, false)
                                  .field("curves", &C::curves, "")
                                  .field("ciphers", &C::ciphers, "");
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(FipsCryptoSettings)

void maskPrivateKeys(json& j) {
    if (j.is_object()) {
        auto cert = j.find("certificate");
        auto key = j.find("key");
        if (cert != j.end() && cert->is_string() && key != j.end() && key->is_string() &&
            !key->get_ref<const std::string&>().empty()) {
            *key = kMaskedSecret;
        }
        for (auto& [name, value] : j.items()) {
            maskPrivateKeys(value);
        }
    } else if (j.is_array()) {
        for (auto& value : j) {
            maskPrivateKeys(value);
        }
    }
}

}  // namespace ConfigurationObjects
