#include "config/Keltohub.h"

#include "config/FieldTable.h"
#include "config/ListReader.h"

namespace ConfigurationObjects {

// host, verifyPeer and protocol are handled by hand: the host is required,
// verifyPeer defaults differently when read than when constructed, and the
// protocol is written as a signed number.
const FieldTable<Keltohub>& Keltohub::fields() {
    using C = Keltohub;
    static const auto table = FieldTable<C>()
                                  .field("certificate", &C::certificate, "")
                                  .field("certificateKey", &C::certificateKey, "")
                                  .field("allowSelfSignedCertificate", &C::allowSelfSignedCertificate, false)
                                  .field("caCertificates", &C::caCertificates, {})
                                  .field("transactionTimeoutMs", &C::transactionTimeoutMs, 0)
                                  .field("disableMessageSigning", &C::disableMessageSigning, false)
                                  .field("connectionTimeoutSecs", &C::connectionTimeoutSecs, 0)
                                  .section("tcpTxOptions", &C::tcpTxOptions)
                                  .field("sni", &C::sni, "")
                                  .field("path", &C::path, "")
                                  .field("additionalProtocols", &C::additionalProtocols, "");
    return table;
}

void Keltohub::clear() {
    fields().clear(*this);
    host.clear();
    verifyPeer = false;
    protocol = ptTcp;
}

bool Keltohub::deserialize(const char* text) {
    json j;
    if (!parseJsonText(text, j)) {
        return false;
    }
    try {
        from_json(j, *this);
        return true;
    } catch (...) {
        return false;
    }
}

void to_json(json& j, const Keltohub& o) {
    Keltohub::fields().write(j, o);
    to_json(j["host"], o.host);
    j["verifyPeer"] = o.verifyPeer;
    j["protocol"] = static_cast<int64_t>(o.protocol);
}

void from_json(const json& j, Keltohub& o) {
    o.clear();
    // The one required key: at() raises for a value that is not an object or
    // lacks it.
    from_json(j.at("host"), o.host);
    Keltohub::fields().read(j, o);
    getOptional("verifyPeer", o.verifyPeer, j, true);
    getOptional("protocol", o.protocol, j, Keltohub::ptTcp);
}

void to_json(json& j, const std::vector<Keltohub>& list) {
    j = writeObjectList(list);
}

void from_json(const json& j, std::vector<Keltohub>& list) {
    readListStrict(j, list);
}

void getOptional(std::vector<Keltohub>& list, const json& container) {
    readCaught([&] {
        if (container.is_object()) {
            auto it = container.find("keltohubs");
            if (it != container.end()) {
                from_json(*it, list);
            }
        }
    });
}

void KeltohubCluster::clear() {
    connectionStrategy = csRoundRobin;
    keltohubs.clear();
    rolloverSecs = 10;
    connectionTimeoutSecs = 5;
    transactionTimeoutMs = 10000;
}

void to_json(json& j, const KeltohubCluster& o) {
    j = json::object();
    j["connectionStrategy"] = Json::toJson(o.connectionStrategy);
    to_json(j["keltohubs"], o.keltohubs);
    j["rolloverSecs"] = Json::toJson(o.rolloverSecs);
    j["connectionTimeoutSecs"] = Json::toJson(o.connectionTimeoutSecs);
    j["transactionTimeoutMs"] = Json::toJson(o.transactionTimeoutMs);
}

void from_json(const json& j, KeltohubCluster& o) {
    o.clear();
    getOptional("connectionStrategy", o.connectionStrategy, j, KeltohubCluster::csRoundRobin);
    getOptional(o.keltohubs, j);
    getOptional("rolloverSecs", o.rolloverSecs, j, 10);
    getOptional("connectionTimeoutSecs", o.connectionTimeoutSecs, j, 5);
    getOptional("transactionTimeoutMs", o.transactionTimeoutMs, j, 10000);
}

}  // namespace ConfigurationObjects
