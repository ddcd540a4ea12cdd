/*
 * Builds the field tables of the security classes and masks private keys in written JSON meant for
 * logs. The security section, the restriction lists and Tls read after a reset, while the
 * certificate and FIPS tables read over the current object. Tls replaces the base clear so that a
 * reset keeps the kinds of its restriction lists. maskPrivateKeys walks a whole JSON tree for
 * serializeForLog.
 */
#include "config/EnginePolicySecurity.h"

#include <utility>

namespace ConfigurationObjects {

const FieldTable<SecurityCertificate>& SecurityCertificate::fields() {
    using C = SecurityCertificate;
    static const auto table =
        FieldTable<C>(ReadStart::overCurrent).field("certificate", &C::certificate).field("key", &C::key);
    return table;
}

const FieldTable<EnginePolicySecurity>& EnginePolicySecurity::fields() {
    using C = EnginePolicySecurity;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .section("certificate", &C::certificate)
                                  .keep("caCertificates", &C::caCertificates);
    return table;
}

const FieldTable<StringRestrictionList>& StringRestrictionList::fields() {
    using C = StringRestrictionList;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .field("type", &C::type)
                                  .field("elementsType", &C::elementsType)
                                  .keep("elements", &C::elements);
    return table;
}

const FieldTable<Tls>& Tls::fields() {
    using C = Tls;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .field("verifyPeers", &C::verifyPeers)
                                  .field("allowSelfSignedCertificates", &C::allowSelfSignedCertificates)
                                  .keep("caCertificates", &C::caCertificates)
                                  .section("subjectRestrictions", &C::subjectRestrictions)
                                  .section("issuerRestrictions", &C::issuerRestrictions)
                                  .keep("crlSerials", &C::crlSerials);
    return table;
}

// The table's reset, except that the restriction lists keep their kinds and
// lose their elements only.
void Tls::clear() {
    // The lists are copied before the base clear runs, so their type and elementsType survive
    // whatever the base does to these members.
    StringRestrictionList subject = subjectRestrictions;
    StringRestrictionList issuer = issuerRestrictions;
    ConfigurationObject::clear();
    // Only the elements are emptied: a list with type 2, elementsType 1 and three elements ends
    // with type 2, elementsType 1 and none.
    subject.elements.clear();
    issuer.elements.clear();
    subjectRestrictions = std::move(subject);
    issuerRestrictions = std::move(issuer);
}

const FieldTable<FipsCryptoSettings>& FipsCryptoSettings::fields() {
    using C = FipsCryptoSettings;
    static const auto table = FieldTable<C>(ReadStart::overCurrent, ExampleForm::defaults)
                                  .field("enabled", &C::enabled)
                                  .field("path", &C::path)
                                  .field("debug", &C::debug)
                                  .field("curves", &C::curves)
                                  .field("ciphers", &C::ciphers);
    return table;
}

void maskPrivateKeys(json& j) {
    if (j.is_object()) {
        auto cert = j.find("certificate");
        auto key = j.find("key");
        // Both members must be strings, but only the key must be non-empty.
        // {"certificate":"","key":"k"} is masked, while {"key":"k"} alone or an empty key is left
        // as is.
        if (cert != j.end() && cert->is_string() && key != j.end() && key->is_string() &&
            !key->get_ref<const std::string&>().empty()) {
            *key = kMaskedSecret;
        }
        // Recursion goes into every member, including the key just masked (a string, so nothing
        // changes), so certificate objects are found at any depth.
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
