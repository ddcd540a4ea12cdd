#pragma once

// Router entries of a group reached through Keltohub routers, and the cluster
// that holds them in order of preference with the rules for moving between
// them. One entry written as a document of its own is also the daemon's
// Keltohub override file.

#include "config/ConfigurationObject.h"
#include "config/NetworkAddress.h"
#include "config/NetworkTxOptions.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {

// The reader resets the entry and reads it; it raises the JSON library's error
// when the value is not an object or has no "host". deserialize() returns
// false for an absent, empty or unparsable text (the entry is left as it was)
// and for a document that is not an object or has no "host" (the entry is left
// reset).
class Keltohub : public ConfigurationObject<Keltohub> {
public:
    // Transport of the link; a link refuses a cluster holding any other value.
    enum Protocol_t : int32_t {
        ptTcp = 0,   // TLS on TCP
        ptWss = 1,   // WebSocket over TLS
        ptQuic = 2,  // QUIC
    };

    // Host name, IP literal or "scheme://host[:port][/path]"; port 0 leaves the
    // link's default port for the transport.
    NetworkAddress host;
    // PEM text or a reference ("@certstore://id", "@file://path", "@path").
    std::string certificate;
    std::string certificateKey;
    // False as constructed; a read entry that leaves it out verifies.
    bool verifyPeer = false;
    bool allowSelfSignedCertificate = false;
    std::vector<std::string> caCertificates;  // PEM texts or references
    int32_t transactionTimeoutMs = 0;         // below 1: the cluster's
    bool disableMessageSigning = false;       // only decides whether links are shared
    int32_t connectionTimeoutSecs = 0;        // below 1: the cluster's
    TcpNetworkTxOptions tcpTxOptions;
    std::string sni;  // empty: no server name sent
    Protocol_t protocol = ptTcp;
    std::string path;                 // WebSocket upgrade path
    std::string additionalProtocols;  // appended to our WebSocket subprotocol

    static const FieldTable<Keltohub>& fields();
};

void to_json(json& j, const std::vector<Keltohub>& list);
// Raises when the value is not an array or an element cannot be read; the list
// is replaced only when every element was read.
void from_json(const json& j, std::vector<Keltohub>& list);

// Reads "keltohubs" of `container` into `list` when it is there; a list that
// cannot be read leaves `list` as it was. Never raises.
void getOptional(std::vector<Keltohub>& list, const json& container);

class KeltohubCluster : public ConfigurationObject<KeltohubCluster> {
public:
    // How a link to a cluster of routers picks among the cluster's entries, an
    // earlier entry having the higher priority. Carried in JSON as its number
    // and stored unchecked; the link treats any value above csStayOnCurrent as
    // csStayOnCurrent.
    enum ConnectionStrategy_t : uint32_t {
        // Moves on to the next entry (after the last, back to the first) each
        // time the rollover time passes without a connection.
        csRoundRobin = 0,
        // As csRoundRobin; while on an entry other than the first, also probes
        // the entries before it and switches to the first of them that answers.
        csRoundRobinFailback = 1,
        // Stays with the entry it has: no moving on and no switching back.
        csStayOnCurrent = 2,
    };

    ConnectionStrategy_t connectionStrategy = csRoundRobin;
    std::vector<Keltohub> keltohubs;  // in order of preference
    int32_t rolloverSecs = 10;        // time on one entry before moving on; below 1: 10
    // For entries whose own values are below 1; below 1 here too, the engine's
    // policy values apply.
    int32_t connectionTimeoutSecs = 5;
    int32_t transactionTimeoutMs = 10000;

    static const FieldTable<KeltohubCluster>& fields();
};

}  // namespace ConfigurationObjects
