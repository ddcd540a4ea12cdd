#pragma once

// Records that carry certificates, certificate stores, signatures and signed
// recordings to the application as JSON text. The system fills and writes
// them; only SecureSignature is also read back (to verify a signature), and
// KvPair is read inside the certificate store's own document.

#include "config/ConfigurationObject.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {

// One component of a distinguished name: its short name ("CN") and value.
class CertificateSubjectElement : public ConfigurationObject<CertificateSubjectElement> {
public:
    CertificateSubjectElement() = default;
    CertificateSubjectElement(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}

    std::string name;
    std::string value;

    static const FieldTable<CertificateSubjectElement>& fields();
};

// Splits a name in its one-line form ("/C=US/O=Org/CN=host") into elements, in
// order. Every "/" starts a new element, empty components are skipped; the name is
// what precedes the first "=" (leading "=" skipped), the value all that
// follows it, further "=" included. A component without "=" has an empty value, so
// a "/" inside a value shows as an extra element.
std::vector<CertificateSubjectElement> splitDistinguishedName(const std::string& oneLine);

// One X.509 certificate as the crypto layer describes it.
class CertificateDescriptor : public ConfigurationObject<CertificateDescriptor> {
public:
    std::string subject;  // one-line form
    std::string issuer;   // one-line form
    bool selfSigned = false;
    int32_t version = 0;    // as shown to people: 3 for a version-3 certificate
    std::string notBefore;  // e.g. "Jan  2 03:04:05 2026 GMT"
    std::string notAfter;
    std::string serial;       // "01:AB:..." upper-case pairs; empty for serial 0
    std::string fingerprint;  // SHA-1 of the DER, 20 upper-case pairs separated by ":"
    std::vector<CertificateSubjectElement> subjectElements;
    std::vector<CertificateSubjectElement> issuerElements;
    std::string certificatePem;
    std::string publicKeyPem;  // SubjectPublicKeyInfo PEM

    static const FieldTable<CertificateDescriptor>& fields();
};

// One certificate of a certificate store.
// "certificatePem" is written only when it is not empty.
class CertStoreCertificateElement : public ConfigurationObject<CertStoreCertificateElement> {
public:
    std::string id;
    bool hasPrivateKey = false;  // the store holds a non-empty private key for it
    std::string certificatePem;  // filled only when the caller asks for PEM texts
    std::string tags;            // separated by blanks, commas, semicolons or tabs

    static const FieldTable<CertStoreCertificateElement>& fields();
};

// One key/value pair of a certificate store.
class KvPair : public ConfigurationObject<KvPair> {
public:
    KvPair() = default;
    KvPair(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}

    static const FieldTable<KvPair>& fields();

    std::string key;
    std::string value;
};

// What a certificate store holds, as the store describes itself.
class CertStoreDescriptor : public ConfigurationObject<CertStoreDescriptor> {
public:
    std::string id;
    std::string fileName;
    int32_t version = 0;  // the store file's format version
    int32_t flags = 0;    // never set by this system
    std::vector<CertStoreCertificateElement> certificates;
    std::vector<KvPair> kvp;

    static const FieldTable<CertStoreDescriptor>& fields();
};

// A signature over a buffer and the signer's certificate.
class SecureSignature : public ConfigurationObject<SecureSignature> {
public:
    static const FieldTable<SecureSignature>& fields();

    std::string certificate;  // PEM; when read back also a certificate reference
    std::string signature;    // upper-case hexadecimal, no separators
};

// A signed RIFF/WAVE recording.
class RiffDescriptor : public ConfigurationObject<RiffDescriptor> {
public:
    std::string file;
    bool verified = false;  // the signature holds for contents and certificate
    int32_t channels = 0;
    int32_t sampleCount = 0;  // 16-bit samples in the data chunk
    std::string meta;         // the metadata chunk's JSON text, as stored
    std::string certPem;
    CertificateDescriptor certDescriptor;  // cleared unless certPem holds a readable certificate
    std::string signature;                 // hexadecimal text of the signature chunk

    static const FieldTable<RiffDescriptor>& fields();
};

}  // namespace ConfigurationObjects
