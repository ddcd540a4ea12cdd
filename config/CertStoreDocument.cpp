#include "config/CertStoreDocument.h"

namespace ConfigurationObjects {

void CertStoreCertificate::clear() {
    id.clear();
    certificatePem.clear();
    privateKeyPem.clear();
    loadedCertificate = nullptr;
    tags.clear();
}

void to_json(json& j, const CertStoreCertificate& o) {
    j = json::object();
    j["certificatePem"] = o.certificatePem;
    j["id"] = o.id;
    j["privateKeyPem"] = o.privateKeyPem;
    j["tags"] = o.tags;
}

namespace {

// An element needs its id and certificate as texts; false makes the whole
// certificate list unreadable.
bool readCertificate(const json& j, CertStoreCertificate& o) {
    o.clear();
    if (!j.is_object()) {
        return false;
    }
    auto id = j.find("id");
    auto pem = j.find("certificatePem");
    if (id == j.end() || !id->is_string() || pem == j.end() || !pem->is_string()) {
        return false;
    }
    o.id = id->get<std::string>();
    o.certificatePem = pem->get<std::string>();
    getOptional<std::string>("privateKeyPem", o.privateKeyPem, j, "");
    getOptional<std::string>("tags", o.tags, j, "");
    return true;
}

}  // namespace

void CertStore::clear() {
    id.clear();
    certificates.clear();
    kvp.clear();
}

void to_json(json& j, const CertStore& o) {
    j = json::object();
    j["certificates"] = writeObjectList(o.certificates);
    j["id"] = o.id;
    j["kvp"] = writeObjectList(o.kvp);
}

void from_json(const json& j, CertStore& o) {
    o.clear();
    getOptional<std::string>("id", o.id, j, "");
    if (!j.is_object()) {
        return;
    }
    auto certs = j.find("certificates");
    if (certs != j.end() && certs->is_array()) {
        std::vector<CertStoreCertificate> list;
        list.reserve(certs->size());
        bool readable = true;
        for (const auto& e : *certs) {
            CertStoreCertificate c;
            if (!readCertificate(e, c)) {
                readable = false;
                break;
            }
            list.push_back(std::move(c));
        }
        if (readable) {
            o.certificates = std::move(list);
        }
    }
    readObjectList(j, "kvp", o.kvp);
}

bool CertStore::deserialize(const char* text) {
    clear();
    return deserializeObject(*this, text);
}

std::string CertStore::serialize() const {
    try {
        json j;
        to_json(j, *this);
        return j.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (...) {
        return std::string();
    }
}

}  // namespace ConfigurationObjects
