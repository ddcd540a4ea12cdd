/*
 * Declares the key tables of the transmit options, the application transport and the ranger
 * packets. The TCP variant reuses the base table and then rereads "ttl" with its own fallback.
 */
#include "config/NetworkTxOptions.h"

namespace ConfigurationObjects {

const FieldTable<NetworkTxOptions>& NetworkTxOptions::fields() {
    using C = NetworkTxOptions;
    static const auto table = FieldTable<C>(ReadStart::afterReset, ExampleForm::unchanged)
                                  .field("priority", &C::priority)
                                  .field("ttl", &C::ttl);
    return table;
}

void TcpNetworkTxOptions::clear() {
    NetworkTxOptions::clear();
    // Without this, a reset would leave the base TTL of 1 instead of -1, which leaves the TTL to
    // the system.
    ttl = kDefaultTtl;
}

void from_json(const json& j, TcpNetworkTxOptions& o) {
    o.clear();
    NetworkTxOptions::fields().read(j, o);
    // Rereads "ttl" with -1 as the fallback, so "{}" or a non-object reads as TTL -1 where the
    // plain options give 1.
    getOptional("ttl", o.ttl, j, TcpNetworkTxOptions::kDefaultTtl);
}

const FieldTable<GroupAppTransport>& GroupAppTransport::fields() {
    using C = GroupAppTransport;
    static const auto table = FieldTable<C>(ReadStart::overCurrent).field("enabled", &C::enabled).field("id", &C::id);
    return table;
}

const FieldTable<RangerPackets>& RangerPackets::fields() {
    using C = RangerPackets;
    static const auto table = FieldTable<C>(ReadStart::afterReset, ExampleForm::unchanged)
                                  .field("hangTimerSecs", &C::hangTimerSecs, kDocumentDefaultHangTimerSecs)
                                  .field("count", &C::count);
    return table;
}

}  // namespace ConfigurationObjects
