#include "config/PresenceDescriptor.h"

#include <utility>

namespace ConfigurationObjects {

namespace {

// Runs one block of the descriptor reader; whatever goes wrong inside it ends
// that block only.
template <typename F>
void guarded(F&& block) {
    try {
        block();
    } catch (...) {
    }
}

const json* findKey(const json& j, const char* key) {
    if (!j.is_object()) {
        return nullptr;
    }
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

// A required coordinate: a JSON number (a boolean is refused).
bool readCoordinate(const json& j, const char* key, double& out) {
    const json* v = findKey(j, key);
    return v != nullptr && Json::convert(*v, out);
}

}  // namespace

// --- PresenceDescriptorGroupItem ------------------------------------------

const FieldTable<PresenceDescriptorGroupItem>& PresenceDescriptorGroupItem::fields() {
    using C = PresenceDescriptorGroupItem;
    static const auto table =
        FieldTable<C>().field("groupId", &C::groupId, "").field("alias", &C::alias, "").field("status", &C::status, 0);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(PresenceDescriptorGroupItem)

void PresenceDescriptorGroupItem::makeExample() {
    groupId = "{123-456}";
    alias = "MYALIAS";
    status = 0;
}

// --- Location --------------------------------------------------------------

void Location::clear() {
    ts = 0;
    latitude = kNotSet;
    longitude = kNotSet;
    altitude = kNotSet;
    direction = kNotSet;
    speed = kNotSet;
}

void Location::makeExample() {
    ts = 123456;
    latitude = 123.456;
    longitude = 456.789;
    altitude = 123;
    direction = 1;
    speed = 1234;
}

void to_json(json& j, const Location& o) {
    json out = json::object();
    out["latitude"] = o.latitude;
    out["longitude"] = o.longitude;
    if (o.ts != 0) {
        out["ts"] = o.ts;
    }
    if (o.altitude != Location::kNotSet) {
        out["altitude"] = o.altitude;
    }
    if (o.speed != Location::kNotSet) {
        out["speed"] = o.speed;
    }
    if (o.direction != Location::kNotSet) {
        out["direction"] = o.direction;
    }
    j = std::move(out);
}

void from_json(const json& j, Location& o) {
    o.clear();
    getOptional<uint32_t>("ts", o.ts, j, 0);
    if (!readCoordinate(j, "latitude", o.latitude) || !readCoordinate(j, "longitude", o.longitude)) {
        return;
    }
    getOptional<double>("altitude", o.altitude, j, Location::kNotSet);
    getOptional<double>("direction", o.direction, j, Location::kNotSet);
    getOptional<double>("speed", o.speed, j, Location::kNotSet);
}

// --- Connectivity and Power --------------------------------------------------

const FieldTable<Connectivity>& Connectivity::fields() {
    using C = Connectivity;
    static const auto table =
        FieldTable<C>().field("type", &C::type, 0).field("strength", &C::strength, 0).field("rating", &C::rating, 0);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(Connectivity)

void Connectivity::makeExample() {
    type = 1;
    strength = 2;
    rating = 3;
}

const FieldTable<Power>& Power::fields() {
    using C = Power;
    static const auto table =
        FieldTable<C>().field("source", &C::source, 0).field("state", &C::state, 0).field("level", &C::level, 0);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(Power)

// --- PresenceDescriptor ------------------------------------------------------

void PresenceDescriptor::clear() {
    self = false;
    ts = 0;
    nextUpdate = 0;
    identity.clear();
    comment.clear();
    disposition = 0;
    groupAliases.clear();
    location.clear();
    custom.clear();
    announceOnReceive = false;
    connectivity.clear();
    power.clear();
}

void PresenceDescriptor::makeExample() {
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
    connectivity.makeExample();
}

void to_json(json& j, const PresenceDescriptor& o) {
    json out = json::object();
    out["ts"] = o.ts;
    out["nextUpdate"] = o.nextUpdate;
    json identity;
    to_json(identity, o.identity);
    out["identity"] = std::move(identity);
    out["comment"] = o.comment;
    out["disposition"] = o.disposition;
    out["groupAliases"] = writeObjectList(o.groupAliases);
    out["location"] = nullptr;
    if (o.location.isSet()) {
        to_json(out["location"], o.location);
    }
    out["custom"] = o.custom;
    out["announceOnReceive"] = o.announceOnReceive;
    out["connectivity"] = nullptr;
    if (o.connectivity.type != 0) {
        to_json(out["connectivity"], o.connectivity);
    }
    out["power"] = nullptr;
    if (o.power.isSet()) {
        to_json(out["power"], o.power);
    }
    if (o.self) {
        out["self"] = true;
    }
    j = std::move(out);
}

void from_json(const json& j, PresenceDescriptor& o) {
    getOptional<bool>("self", o.self, j, false);
    getOptional<uint32_t>("ts", o.ts, j, 0);
    getOptional<uint32_t>("nextUpdate", o.nextUpdate, j, 0);
    guarded([&] { readSection(j, "identity", o.identity); });
    getOptional<std::string>("comment", o.comment, j, "");
    getOptional<uint32_t>("disposition", o.disposition, j, 0);
    guarded([&] {
        const json* v = findKey(j, "groupAliases");
        if (v == nullptr) {
            return;
        }
        std::vector<PresenceDescriptorGroupItem> items;
        if (v->is_array()) {
            items.reserve(v->size());
            for (const auto& e : *v) {
                PresenceDescriptorGroupItem item;
                from_json(e, item);
                items.push_back(std::move(item));
            }
        }
        o.groupAliases = std::move(items);
    });
    guarded([&] {
        if (const json* v = findKey(j, "location")) {
            from_json(*v, o.location);
        }
    });
    getOptional<std::string>("custom", o.custom, j, "");
    getOptional<bool>("announceOnReceive", o.announceOnReceive, j, false);
    guarded([&] { readSection(j, "connectivity", o.connectivity); });
    guarded([&] { readSection(j, "power", o.power); });
}

}  // namespace ConfigurationObjects
