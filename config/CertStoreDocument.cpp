/*
 * Builds the field tables that read and write a certificate-store document and its certificate
 * elements, and wraps reading and writing so that neither yields a half-done result. Reading
 * empties the store first; writing gives either the whole compact text or nothing.
 */
#include "config/CertStoreDocument.h"

namespace ConfigurationObjects {

const FieldTable<CertStoreCertificate>& CertStoreCertificate::fields() {
    using C = CertStoreCertificate;
    // A missing or non-text "id" or "certificatePem" makes the element unreadable;
    // loadedCertificate is listed as internal, so it is neither read nor written.
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .required("id", &C::id)
                                  .required("certificatePem", &C::certificatePem)
                                  .field("privateKeyPem", &C::privateKeyPem)
                                  .field("tags", &C::tags)
                                  .internal(&C::loadedCertificate);
    return table;
}

const FieldTable<CertStore>& CertStore::fields() {
    using C = CertStore;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .field("id", &C::id)
                                  .strictList("certificates", &C::certificates)
                                  .list("kvp", &C::kvp);
    return table;
}

bool CertStore::deserialize(const char* text) {
    // Emptying first means a failed read leaves an empty store, not a mix of old and new members.
    clear();
    return deserializeObject(*this, text);
}

std::string CertStore::serialize() const {
    try {
        json j;
        to_json(j, *this);
        // The strict handler throws on invalid UTF-8 instead of writing partial text; that throw,
        // and any other, gives the empty text.
        return j.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (...) {
        return std::string();
    }
}

}  // namespace ConfigurationObjects
