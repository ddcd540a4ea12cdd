/*
 * Declares key tables and sample values for a presence descriptor and its parts: a group item, a
 * position, connectivity and power. The descriptor's table embeds each part as its own section, so
 * a failure inside one part does not stop the rest. On writing, the predicates attached with
 * writtenIf and nullUnless decide which keys appear and which sections become null. makeExample on
 * the descriptor clears it first and then fills each part's sample.
 */
#include "config/PresenceDescriptor.h"

#include <utility>

namespace ConfigurationObjects {

// --- PresenceDescriptorGroupItem ------------------------------------------

const FieldTable<PresenceDescriptorGroupItem>& PresenceDescriptorGroupItem::fields() {
    using C = PresenceDescriptorGroupItem;
    static const auto table = FieldTable<C>(ReadStart::overCurrent)
                                  .field("groupId", &C::groupId)
                                  .field("alias", &C::alias)
                                  .field("status", &C::status);
    return table;
}

void PresenceDescriptorGroupItem::makeExample() {
    groupId = "{123-456}";
    alias = "MYALIAS";
    status = 0;
}

// --- Location --------------------------------------------------------------

// The coordinates are numbers only (a double member refuses a boolean).
const FieldTable<Location>& Location::fields() {
    using C = Location;
    // Builds a writtenIf predicate per optional number: the key is written only when its value
    // differs from kNotSet, so 0 is written.
    auto given = [](double C::*member) { return [member](const C& o) { return o.*member != kNotSet; }; };
    // The order is load-bearing. "ts" comes before the gates and is read even when a coordinate is
    // missing. The three optional numbers come after the gates, so they are dropped whenever a
    // coordinate is missing or mistyped.
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .field("ts", &C::ts)
                                  .writtenIf([](const C& o) { return o.ts != 0; })
                                  .gate("latitude", &C::latitude)
                                  .gate("longitude", &C::longitude)
                                  .field("altitude", &C::altitude)
                                  .writtenIf(given(&C::altitude))
                                  .field("direction", &C::direction)
                                  .writtenIf(given(&C::direction))
                                  .field("speed", &C::speed)
                                  .writtenIf(given(&C::speed));
    return table;
}

void Location::makeExample() {
    // All six values are given, so every key of the position is written.
    ts = 123456;
    latitude = 123.456;
    longitude = 456.789;
    altitude = 123;
    direction = 1;
    speed = 1234;
}

// --- Connectivity and Power --------------------------------------------------

const FieldTable<Connectivity>& Connectivity::fields() {
    using C = Connectivity;
    static const auto table = FieldTable<C>(ReadStart::overCurrent)
                                  .field("type", &C::type)
                                  .field("strength", &C::strength)
                                  .field("rating", &C::rating);
    return table;
}

void Connectivity::makeExample() {
    type = 1;
    strength = 2;
    rating = 3;
}

const FieldTable<Power>& Power::fields() {
    using C = Power;
    static const auto table = FieldTable<C>(ReadStart::overCurrent, ExampleForm::unchanged)
                                  .field("source", &C::source)
                                  .field("state", &C::state)
                                  .field("level", &C::level);
    return table;
}

// --- PresenceDescriptor ------------------------------------------------------

const FieldTable<PresenceDescriptor>& PresenceDescriptor::fields() {
    using C = PresenceDescriptor;
    // self is written only when true. location needs both coordinates to be written, connectivity
    // needs a non-zero type (strength alone is not enough), and power needs all three values
    // non-zero; otherwise each of these sections is written as null.
    static const auto table = FieldTable<C>(ReadStart::overCurrent)
                                  .field("self", &C::self)
                                  .writtenIf([](const C& o) { return o.self; })
                                  .field("ts", &C::ts)
                                  .field("nextUpdate", &C::nextUpdate)
                                  .section("identity", &C::identity)
                                  .field("comment", &C::comment)
                                  .field("disposition", &C::disposition)
                                  .list("groupAliases", &C::groupAliases)
                                  .section("location", &C::location)
                                  .nullUnless([](const C& o) { return o.location.isSet(); })
                                  .field("custom", &C::custom)
                                  .field("announceOnReceive", &C::announceOnReceive)
                                  .section("connectivity", &C::connectivity)
                                  .nullUnless([](const C& o) { return o.connectivity.type != 0; })
                                  .section("power", &C::power)
                                  .nullUnless([](const C& o) { return o.power.isSet(); });
    return table;
}

void PresenceDescriptor::makeExample() {
    // Clearing first discards any earlier group items, power and identity; without it, the sample
    // item would be appended to an existing list.
    clear();
    self = true;
    ts = 123;
    nextUpdate = 0;
    comment = "This is a comment";
    disposition = 123;
    PresenceDescriptorGroupItem item;
    item.makeExample();
    groupAliases.push_back(std::move(item));
    location.makeExample();
    custom = "{}";
    announceOnReceive = true;
    // Power is left cleared, so the sample writes "power" as null.
    connectivity.makeExample();
}

}  // namespace ConfigurationObjects
