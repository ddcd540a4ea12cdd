#include "config/NetworkTxOptions.h"

namespace ConfigurationObjects {

namespace {

void readTxOptions(const json& j, NetworkTxOptions& o, int32_t defaultTtl) {
    getOptional("priority", o.priority, j, NetworkTxOptions::kDefaultPriority);
    getOptional("ttl", o.ttl, j, defaultTtl);
}

void writeTxOptions(json& j, const NetworkTxOptions& o) {
    j = json::object();
    j["priority"] = Json::toJson(o.priority);
    j["ttl"] = Json::toJson(o.ttl);
}

}  // namespace

void NetworkTxOptions::clear() {
    priority = kDefaultPriority;
    ttl = kDefaultTtl;
}

void to_json(json& j, const NetworkTxOptions& o) {
    writeTxOptions(j, o);
}

void from_json(const json& j, NetworkTxOptions& o) {
    o.clear();
    readTxOptions(j, o, NetworkTxOptions::kDefaultTtl);
}

void TcpNetworkTxOptions::clear() {
    priority = kDefaultPriority;
    ttl = kDefaultTtl;
}

void to_json(json& j, const TcpNetworkTxOptions& o) {
    writeTxOptions(j, o);
}

void from_json(const json& j, TcpNetworkTxOptions& o) {
    o.clear();
    readTxOptions(j, o, TcpNetworkTxOptions::kDefaultTtl);
}

const FieldTable<GroupAppTransport>& GroupAppTransport::fields() {
    static const auto table = FieldTable<GroupAppTransport>()
                                  .field("enabled", &GroupAppTransport::enabled, false)
                                  .field("id", &GroupAppTransport::id, "");
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(GroupAppTransport)

void RangerPackets::clear() {
    hangTimerSecs = -1;
    count = 5;
}

void to_json(json& j, const RangerPackets& o) {
    j = json::object();
    j["hangTimerSecs"] = Json::toJson(o.hangTimerSecs);
    j["count"] = Json::toJson(o.count);
}

void from_json(const json& j, RangerPackets& o) {
    o.clear();
    getOptional("hangTimerSecs", o.hangTimerSecs, j, RangerPackets::kDocumentDefaultHangTimerSecs);
    getOptional("count", o.count, j, 5);
}

}  // namespace ConfigurationObjects
