/*
 * Builds the field tables for the certificate, store, signature and recording records, and splits
 * one-line distinguished names into name/value elements. Each table lists the JSON key for each
 * member; lists of nested records use list(), the nested certificate descriptor of a recording
 * uses section(). splitDistinguishedName walks the text one "/"-separated component at a time and
 * produces the elements that fill subjectElements and issuerElements.
 */
#include "config/CertificateDescriptors.h"

namespace ConfigurationObjects {

const FieldTable<CertificateSubjectElement>& CertificateSubjectElement::fields() {
    using C = CertificateSubjectElement;
    static const auto table = FieldTable<C>(ReadStart::afterReset).field("name", &C::name).field("value", &C::value);
    return table;
}

// Example: "/C=US/O=A/B" gives components "C=US", "O=A" and "B", so ("C","US"), ("O","A") and
// ("B",""); the "/" inside the value "A/B" cannot be told apart from a separator.
std::vector<CertificateSubjectElement> splitDistinguishedName(const std::string& oneLine) {
    std::vector<CertificateSubjectElement> elements;
    size_t pos = 0;
    // The "<=" lets the component after a final "/" be examined; it is empty there, and the break
    // below ends the loop.
    while (pos <= oneLine.size()) {
        size_t slash = oneLine.find('/', pos);
        size_t end = slash == std::string::npos ? oneLine.size() : slash;
        // Empty components, as from "//" or a leading "/", produce no element.
        if (end > pos) {
            std::string component = oneLine.substr(pos, end - pos);
            size_t start = component.find_first_not_of('=');
            // A component made only of "=", as in "/=", gives one element with an empty name and
            // an empty value.
            if (start == std::string::npos) {
                elements.emplace_back();
            } else {
                // The split is at the first "=" after the skipped leading ones: for "==CN=x",
                // start is 2, eq is 4, giving ("CN","x"); later "=" stay in the value.
                size_t eq = component.find('=', start);
                if (eq == std::string::npos) {
                    elements.emplace_back(component.substr(start), std::string());
                } else {
                    elements.emplace_back(component.substr(start, eq - start), component.substr(eq + 1));
                }
            }
        }
        // With no further "/" the last component has been handled; without this break pos would be
        // left unchanged and the loop would never end.
        if (slash == std::string::npos) {
            break;
        }
        pos = slash + 1;
    }
    return elements;
}

// ---------------------------------------------------------------------------
const FieldTable<CertificateDescriptor>& CertificateDescriptor::fields() {
    using C = CertificateDescriptor;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .field("subject", &C::subject)
                                  .field("issuer", &C::issuer)
                                  .field("selfSigned", &C::selfSigned)
                                  .field("version", &C::version)
                                  .field("notBefore", &C::notBefore)
                                  .field("notAfter", &C::notAfter)
                                  .field("serial", &C::serial)
                                  .field("fingerprint", &C::fingerprint)
                                  .list("subjectElements", &C::subjectElements)
                                  .list("issuerElements", &C::issuerElements)
                                  .field("certificatePem", &C::certificatePem)
                                  .field("publicKeyPem", &C::publicKeyPem);
    return table;
}

// ---------------------------------------------------------------------------
const FieldTable<CertStoreCertificateElement>& CertStoreCertificateElement::fields() {
    using C = CertStoreCertificateElement;
    // writtenIf applies to the certificatePem entry before it: that key is written only when the
    // text is not empty.
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .field("id", &C::id)
                                  .field("hasPrivateKey", &C::hasPrivateKey)
                                  .field("certificatePem", &C::certificatePem)
                                  .writtenIf([](const C& o) { return !o.certificatePem.empty(); })
                                  .field("tags", &C::tags);
    return table;
}

const FieldTable<KvPair>& KvPair::fields() {
    static const auto table =
        FieldTable<KvPair>(ReadStart::overCurrent).field("key", &KvPair::key).field("value", &KvPair::value);
    return table;
}

const FieldTable<CertStoreDescriptor>& CertStoreDescriptor::fields() {
    using C = CertStoreDescriptor;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .field("id", &C::id)
                                  .field("fileName", &C::fileName)
                                  .field("version", &C::version)
                                  .field("flags", &C::flags)
                                  .list("certificates", &C::certificates)
                                  .list("kvp", &C::kvp);
    return table;
}

// ---------------------------------------------------------------------------
const FieldTable<SecureSignature>& SecureSignature::fields() {
    static const auto table = FieldTable<SecureSignature>(ReadStart::overCurrent)
                                  .field("certificate", &SecureSignature::certificate)
                                  .field("signature", &SecureSignature::signature);
    return table;
}

const FieldTable<RiffDescriptor>& RiffDescriptor::fields() {
    using C = RiffDescriptor;
    // The certificate descriptor is written as a nested object, present even when it holds only
    // defaults.
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .field("file", &C::file)
                                  .field("verified", &C::verified)
                                  .field("channels", &C::channels)
                                  .field("sampleCount", &C::sampleCount)
                                  .field("meta", &C::meta)
                                  .field("certPem", &C::certPem)
                                  .section("certDescriptor", &C::certDescriptor)
                                  .field("signature", &C::signature);
    return table;
}

}  // namespace ConfigurationObjects
