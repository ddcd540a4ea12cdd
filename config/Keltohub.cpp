/*
 * Maps a router entry and a cluster of entries to JSON, and provides the list readers a group
 * uses. Entries are read after a reset, with host required. The plain list reader raises on any
 * bad element, while getOptional catches that raise, so a bad "keltohubs" leaves the caller's list
 * alone. The cluster reads its own entries through the strictList member of its table.
 */
#include "config/Keltohub.h"

#include "config/ListReader.h"

namespace ConfigurationObjects {

// The host is required and read first. A read entry that leaves verifyPeer
// out verifies, while a new or reset one does not.
const FieldTable<Keltohub>& Keltohub::fields() {
    using C = Keltohub;
    // tcpTxOptions is a nested section read through its own table; every other member is a single
    // key.
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .required("host", &C::host)
                                  .field("certificate", &C::certificate)
                                  .field("certificateKey", &C::certificateKey)
                                  .field("verifyPeer", &C::verifyPeer, true)
                                  .field("allowSelfSignedCertificate", &C::allowSelfSignedCertificate)
                                  .field("caCertificates", &C::caCertificates)
                                  .field("transactionTimeoutMs", &C::transactionTimeoutMs)
                                  .field("disableMessageSigning", &C::disableMessageSigning)
                                  .field("connectionTimeoutSecs", &C::connectionTimeoutSecs)
                                  .section("tcpTxOptions", &C::tcpTxOptions)
                                  .field("sni", &C::sni)
                                  .field("protocol", &C::protocol)
                                  .field("path", &C::path)
                                  .field("additionalProtocols", &C::additionalProtocols);
    return table;
}

// Each entry is written as an object through writeObjectList.
void to_json(json& j, const std::vector<Keltohub>& list) {
    j = writeObjectList(list);
}

void from_json(const json& j, std::vector<Keltohub>& list) {
    readListStrict(j, list);
}

// readCaught turns the strict reader's raise into a no-op. The object check keeps find from
// running on an array or scalar container.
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

const FieldTable<KeltohubCluster>& KeltohubCluster::fields() {
    using C = KeltohubCluster;
    // keltohubs is registered with strictList rather than field. rolloverSecs and the two timeouts
    // are plain fields that keep the values they are given.
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .field("connectionStrategy", &C::connectionStrategy)
                                  .strictList("keltohubs", &C::keltohubs)
                                  .field("rolloverSecs", &C::rolloverSecs)
                                  .field("connectionTimeoutSecs", &C::connectionTimeoutSecs)
                                  .field("transactionTimeoutMs", &C::transactionTimeoutMs);
    return table;
}

}  // namespace ConfigurationObjects
