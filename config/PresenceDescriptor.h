#pragma once

// A node's presence descriptor: who the node is, where it is, which groups it
// takes part in and when its next descriptor is due. A presence group keeps one
// for its own node, writes it before every announcement and reads every
// descriptor it receives. Plain values; each belongs to one executor at a time.

#include "config/ConfigurationObjectBase.h"
#include "config/FieldTable.h"
#include "config/Identity.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {

// One group the node announces, with the alias it uses there.
class PresenceDescriptorGroupItem : public ConfigurationObjectBase {
public:
    PresenceDescriptorGroupItem() { clear(); }
    void clear();
    // Sample values: "{123-456}", "MYALIAS", status 0.
    void makeExample() override;
    static const FieldTable<PresenceDescriptorGroupItem>& fields();

    std::string groupId;
    std::string alias;
    uint16_t status;  // set by the application; carried only
};

void to_json(json& j, const PresenceDescriptorGroupItem& o);
void from_json(const json& j, PresenceDescriptorGroupItem& o);

// A position. Each number holds kNotSet until given; a position counts as
// given only when both latitude and longitude are.
class Location : public ConfigurationObjectBase {
public:
    static constexpr double kNotSet = -999.999;

    Location() { clear(); }
    void clear();
    // Sample values (a complete position taken at ts 123456).
    void makeExample() override;

    // Both coordinates differ from kNotSet (a NaN coordinate counts as given).
    bool isSet() const { return latitude != kNotSet && longitude != kNotSet; }

    uint32_t ts;  // when the position was taken, seconds since the epoch; 0: not given
    double latitude;
    double longitude;
    double altitude;
    double direction;
    double speed;
};

// Writes "latitude" and "longitude" always; "ts" only when not 0 and the other
// three numbers only when given.
void to_json(json& j, const Location& o);
// Resets the position, reads "ts", then requires "latitude" and then
// "longitude" as numbers: when one is missing or mistyped reading stops there,
// leaving every later number not set. The other three are read afterwards.
void from_json(const json& j, Location& o);

// The node's link quality; a type of 0 means none is given.
class Connectivity : public ConfigurationObjectBase {
public:
    Connectivity() { clear(); }
    void clear();
    // Sample values: type 1, strength 2, rating 3.
    void makeExample() override;
    static const FieldTable<Connectivity>& fields();

    int32_t type;
    int32_t strength;
    int32_t rating;
};

void to_json(json& j, const Connectivity& o);
void from_json(const json& j, Connectivity& o);

// The node's power supply; counts as given only when all three are non-zero.
class Power : public ConfigurationObjectBase {
public:
    Power() { clear(); }
    void clear();
    // Power has no sample form: this leaves everything as it is.
    void makeExample() override {}
    static const FieldTable<Power>& fields();

    bool isSet() const { return source != 0 && state != 0 && level != 0; }

    int32_t source;
    int32_t state;
    int32_t level;
};

void to_json(json& j, const Power& o);
void from_json(const json& j, Power& o);

class PresenceDescriptor : public ConfigurationObjectBase {
public:
    PresenceDescriptor() { clear(); }

    // Every member to its default: texts and the group list emptied, the
    // position not set, connectivity and power 0, both flags false.
    void clear();

    // Puts every member to its default, then fills a sample descriptor (one
    // group item, a sample position and connectivity; identity and power stay
    // empty). The example flag is left alone.
    void makeExample() override;

    // Compact text of the document; "{}" when a text member is not valid UTF-8.
    std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }

    // False for a null, empty or unparsable text, the descriptor then
    // unchanged. Otherwise the descriptor is reset and read from the document,
    // each sub-document on its own (a failure inside one keeps what it had
    // read and reading goes on), and the result is true.
    bool deserialize(const char* text) { return deserializeObject(*this, text); }

    bool self;            // only in the text a group hands its own engine; never sent
    uint32_t ts;          // issued at, seconds since the epoch
    uint32_t nextUpdate;  // next descriptor due by; not later than ts means the node left
    Identity identity;
    std::string comment;
    uint32_t disposition;  // chosen by the application; carried only
    std::vector<PresenceDescriptorGroupItem> groupAliases;
    Location location;
    std::string custom;      // application text, carried unchanged
    bool announceOnReceive;  // a receiver brings its own next announcement forward
    Connectivity connectivity;
    Power power;
};

// Writes every key; "location", "connectivity" and "power" are null unless
// given, and "self" appears only when true.
void to_json(json& j, const PresenceDescriptor& o);
// Reads the document over the current members (deserialize resets first).
void from_json(const json& j, PresenceDescriptor& o);

}  // namespace ConfigurationObjects
