#include "bridge/config/NsmConfiguration.h"

namespace ConfigurationObjects {

// A "networking" value of any kind resets the wire first, so one that is not
// an object gives these defaults with the well-known port.
const FieldTable<NsmNetworking>& NsmNetworking::fields() {
    using C = NsmNetworking;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .keep("address", &C::address)
                                  .field("port", &C::port, kDocumentDefaultPort)
                                  .field("ttl", &C::ttl)
                                  .number("priority", &C::priority)
                                  .field("txOversend", &C::txOversend)
                                  .section("rxImpairment", &C::rxImpairment)
                                  .section("txImpairment", &C::txImpairment)
                                  .field("cryptoPassword", &C::cryptoPassword)
                                  .field("maxUdpPayloadBytes", &C::maxUdpPayloadBytes);
    return table;
}

const FieldTable<NsmNodeResource>& NsmNodeResource::fields() {
    using C = NsmNodeResource;
    static const auto table = FieldTable<C>(ReadStart::afterReset).keep("id", &C::id).field("priority", &C::priority);
    return table;
}

// Anything but an array under "resources" gives no resources; readJson then
// drops the entries without an id (an element that is not an object reads as
// one).
const FieldTable<NsmConfiguration>& NsmConfiguration::fields() {
    using C = NsmConfiguration;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .keep("id", &C::id)
                                  .field("favorUptime", &C::favorUptime)
                                  .section("networking", &C::networking)
                                  .list("resources", &C::resources)
                                  .field("tokenStart", &C::tokenStart)
                                  .field("tokenEnd", &C::tokenEnd)
                                  .field("intervalSecs", &C::intervalSecs)
                                  .field("transitionSecsFactor", &C::transitionSecsFactor)
                                  .field("internalMultiplier", &C::internalMultiplier)
                                  .field("goingActiveRandomDelayMs", &C::goingActiveRandomDelayMs)
                                  .field("logCommandOutput", &C::logCommandOutput);
    return table;
}

void NsmConfiguration::readJson(const json& j, NsmConfiguration& o) {
    fields().read(j, o);
    std::erase_if(o.resources, [](const NsmNodeResource& r) { return r.id.empty(); });
}

}  // namespace ConfigurationObjects
