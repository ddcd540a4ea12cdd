#pragma once

// The document held, encrypted, inside a certificate-store file: the store's
// identity, its certificates (each with an optional private key and a tag
// text) and store-level key/value pairs.
//
// Written compact with the members of every object in name order, every
// member always present. Read leniently: optional texts default to empty, but
// a "certificates" array with any element lacking its "id" or
// "certificatePem" text is dropped as a whole.

#include "config/CertificateDescriptors.h"
#include "config/ConfigurationObject.h"

#include <string>
#include <vector>

// The crypto library's certificate type, kept opaque here.
struct x509_st;

namespace ConfigurationObjects {

// One element of a certificate store. Its reader raises the JSON library's
// error when the element is not an object or lacks its "id" or
// "certificatePem" text; the two optional texts default to empty.
class CertStoreCertificate : public ConfigurationObject<CertStoreCertificate> {
public:
    std::string id;              // unique within the store, case-sensitive
    std::string certificatePem;  // PEM (or, when set through the store, already resolved)
    std::string privateKeyPem;   // empty when the element has no key
    // Holder of the certificate parsed from certificatePem. Owned by the open
    // store, never written: copying or destroying an element object neither
    // duplicates nor frees it.
    x509_st** loadedCertificate = nullptr;
    std::string tags;  // tags separated by space, comma, semicolon or tab

    static const FieldTable<CertStoreCertificate>& fields();
};

// The whole document of a store. A "certificates" value that is not an array,
// or holds an unreadable element, is dropped whole; "kvp" is read leniently.
class CertStore : public ConfigurationObject<CertStore> {
public:
    // Empties id, certificates and pairs, then reads a document text. False
    // for null, empty, non-JSON or too deeply nested text (the store is then
    // left empty); true otherwise, even when "certificates" or "kvp" was
    // dropped.
    bool deserialize(const char* text);

    // The compact document text, or the empty text when it cannot be written
    // (a member that is not valid UTF-8): never a partial document.
    std::string serialize() const;

    std::string id;
    std::vector<CertStoreCertificate> certificates;
    std::vector<KvPair> kvp;

    static const FieldTable<CertStore>& fields();
};

}  // namespace ConfigurationObjects
