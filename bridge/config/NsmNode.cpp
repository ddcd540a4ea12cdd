/*
 * Reads an election node from JSON and handles the shapes a node can take in a document. The field
 * table resets a node and then reads its sections, its state machine and its lists. readJson adds
 * one fallback: when no domainId was read, "domainName" fills it. The list reader runs
 * readListStrict on one key inside readCaught. isWholeNodeObject decides whether a single node
 * object is a full node or a short form holding only the state machine, and readSingleNodeObject
 * clears the node and reads it in the chosen way.
 */
#include "bridge/config/NsmNode.h"

#include "config/ListReader.h"

#include <initializer_list>

namespace ConfigurationObjects {

const FieldTable<NsmNode>& NsmNode::fields() {
    using C = NsmNode;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .section("fipsCrypto", &C::fipsCrypto)
                                  .section("watchdog", &C::watchdog)
                                  .keep("id", &C::id)
                                  .keep("name", &C::name)
                                  .keep("domainId", &C::domainId)
                                  .keep("multicastInterfaceName", &C::multicastInterfaceName)
                                  .section("stateMachine", &C::stateMachine)
                                  .field("defaultPriority", &C::defaultPriority)
                                  .field("fixedToken", &C::fixedToken)
                                  .field("dashboardToken", &C::dashboardToken)
                                  .section("scripts", &C::scripts)
                                  .section("logging", &C::logging)
                                  .section("cot", &C::cot)
                                  .list("periodics", &C::periodics)
                                  .section("electionGate", &C::electionGate)
                                  .section("activeHealthCheck", &C::activeHealthCheck)
                                  .section("statusReport", &C::statusReport)
                                  .section("statusUpload", &C::statusUpload)
                                  .field("configurationCheckSignalName", &C::configurationCheckSignalName)
                                  .section("rxCapture", &C::rxCapture)
                                  .section("txCapture", &C::txCapture)
                                  .section("tuning", &C::tuning)
                                  .field("ipFamily", &C::ipFamily);
    return table;
}

void NsmNode::readJson(const json& j, NsmNode& o) {
    fields().read(j, o);
    // The fallback applies only after the table left domainId empty. A non-empty "domainId"
    // therefore beats "domainName", while an empty string falls back to it.
    if (o.domainId.empty()) {
        getOptional("domainName", o.domainId, j);
    }
}

void getOptional(const char* key, std::vector<NsmNode>& list, const json& container) {
    readCaught([&] {
        // If the container is not an object or lacks the key, the list is left exactly as it was.
        if (container.is_object()) {
            auto it = container.find(key);
            if (it != container.end()) {
                readListStrict(*it, list);
            }
        }
    });
}

bool isWholeNodeObject(const json& value) {
    if (!value.is_object()) {
        return false;
    }
    // Any one of these keys marks a full node. "id", "name" and "networking" do not, so
    // {"id":"sm","networking":{...}} is read as a short form.
    for (const char* key : {"stateMachine", "cot", "scripts", "periodics", "electionGate", "activeHealthCheck",
                            "statusReport", "multicastInterfaceName"}) {
        if (value.contains(key)) {
            return true;
        }
    }
    return false;
}

void readSingleNodeObject(const json& value, NsmNode& node) {
    // Clearing first means a short form leaves every member outside stateMachine, including the
    // node's id, at its default.
    node.clear();
    if (isWholeNodeObject(value)) {
        from_json(value, node);
    } else {
        from_json(value, node.stateMachine);
    }
}

}  // namespace ConfigurationObjects
