#include "config/CertificateDescriptors.h"

namespace ConfigurationObjects {

void to_json(json& j, const CertificateSubjectElement& o) {
    j = json{{"name", o.name}, {"value", o.value}};
}

std::vector<CertificateSubjectElement> splitDistinguishedName(const std::string& oneLine) {
    std::vector<CertificateSubjectElement> elements;
    size_t pos = 0;
    while (pos <= oneLine.size()) {
        size_t slash = oneLine.find('/', pos);
        size_t end = slash == std::string::npos ? oneLine.size() : slash;
        if (end > pos) {
            std::string piece = oneLine.substr(pos, end - pos);
            size_t start = piece.find_first_not_of('=');
            if (start == std::string::npos) {
                elements.emplace_back();
            } else {
                size_t eq = piece.find('=', start);
                if (eq == std::string::npos) {
                    elements.emplace_back(piece.substr(start), std::string());
                } else {
                    elements.emplace_back(piece.substr(start, eq - start), piece.substr(eq + 1));
                }
            }
        }
        if (slash == std::string::npos) {
            break;
        }
        pos = slash + 1;
    }
    return elements;
}

// ---------------------------------------------------------------------------
void CertificateDescriptor::clear() {
    subject.clear();
    issuer.clear();
    selfSigned = false;
    version = 0;
    notBefore.clear();
    notAfter.clear();
    serial.clear();
    fingerprint.clear();
    subjectElements.clear();
    issuerElements.clear();
    certificatePem.clear();
    publicKeyPem.clear();
}

void to_json(json& j, const CertificateDescriptor& o) {
    j = json{{"subject", o.subject},
             {"issuer", o.issuer},
             {"selfSigned", o.selfSigned},
             {"version", o.version},
             {"notBefore", o.notBefore},
             {"notAfter", o.notAfter},
             {"serial", o.serial},
             {"fingerprint", o.fingerprint},
             {"subjectElements", writeObjectList(o.subjectElements)},
             {"issuerElements", writeObjectList(o.issuerElements)},
             {"certificatePem", o.certificatePem},
             {"publicKeyPem", o.publicKeyPem}};
}

// ---------------------------------------------------------------------------
void CertStoreCertificateElement::clear() {
    id.clear();
    hasPrivateKey = false;
    certificatePem.clear();
    tags.clear();
}

void to_json(json& j, const CertStoreCertificateElement& o) {
    json out = json{{"id", o.id}, {"hasPrivateKey", o.hasPrivateKey}, {"tags", o.tags}};
    if (!o.certificatePem.empty()) {
        out["certificatePem"] = o.certificatePem;
    }
    j = std::move(out);
}

const FieldTable<KvPair>& KvPair::fields() {
    static const auto table = FieldTable<KvPair>().field("key", &KvPair::key, "").field("value", &KvPair::value, "");
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(KvPair)

void CertStoreDescriptor::clear() {
    id.clear();
    fileName.clear();
    version = 0;
    flags = 0;
    certificates.clear();
    kvp.clear();
}

void to_json(json& j, const CertStoreDescriptor& o) {
    j = json{{"id", o.id},
             {"fileName", o.fileName},
             {"version", o.version},
             {"flags", o.flags},
             {"certificates", writeObjectList(o.certificates)},
             {"kvp", writeObjectList(o.kvp)}};
}

// ---------------------------------------------------------------------------
const FieldTable<SecureSignature>& SecureSignature::fields() {
    static const auto table = FieldTable<SecureSignature>()
                                  .field("certificate", &SecureSignature::certificate, "")
                                  .field("signature", &SecureSignature::signature, "");
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(SecureSignature)

void RiffDescriptor::clear() {
    file.clear();
    verified = false;
    channels = 0;
    sampleCount = 0;
    meta.clear();
    certPem.clear();
    certDescriptor.clear();
    signature.clear();
}

void to_json(json& j, const RiffDescriptor& o) {
    json cert;
    to_json(cert, o.certDescriptor);
    j = json{{"file", o.file},
             {"verified", o.verified},
             {"channels", o.channels},
             {"sampleCount", o.sampleCount},
             {"meta", o.meta},
             {"certPem", o.certPem},
             {"certDescriptor", std::move(cert)},
             {"signature", o.signature}};
}

}  // namespace ConfigurationObjects
