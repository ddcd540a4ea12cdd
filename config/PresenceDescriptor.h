#pragma once

// A node's presence descriptor: who the node is, where it is, which groups it
// belongs to and when its next descriptor is due. A presence group keeps one
// for its own node, writes it before every announcement and reads every
// descriptor it receives. Plain values; each belongs to one executor at a time.

#include "config/ConfigurationObject.h"
#include "config/Identity.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {

// One group the node announces, with the alias it uses there.
class PresenceDescriptorGroupItem : public ConfigurationObject<PresenceDescriptorGroupItem> {
public:
    // Sample values: "{123-456}", "MYALIAS", status 0.
    void makeExample() override;
    static const FieldTable<PresenceDescriptorGroupItem>& fields();

    std::string groupId;
    std::string alias;
    uint16_t status = 0;  // set by the application; carried only
};

// A position. Each number holds kNotSet until given; a position counts as
// given only when both latitude and longitude are.
//
// Written with "latitude" and "longitude" always; "ts" only when not 0 and the
// other three numbers only when given. The reader resets the position, reads
// "ts", then requires "latitude" and then "longitude" as numbers: when one is
// missing or mistyped reading stops there, leaving every later number not set.
// The other three are read afterwards.
class Location : public ConfigurationObject<Location> {
public:
    static constexpr double kNotSet = -999.999;

    // Sample values (a complete position taken at ts 123456).
    void makeExample() override;
    static const FieldTable<Location>& fields();

    // Both coordinates differ from kNotSet (a NaN coordinate counts as given).
    bool isSet() const { return latitude != kNotSet && longitude != kNotSet; }

    uint32_t ts = 0;  // when the position was taken, seconds since the epoch; 0: not given
    double latitude = kNotSet;
    double longitude = kNotSet;
    double altitude = kNotSet;
    double direction = kNotSet;
    double speed = kNotSet;
};

// The node's link quality; a type of 0 means none is given.
class Connectivity : public ConfigurationObject<Connectivity> {
public:
    // Sample values: type 1, strength 2, rating 3.
    void makeExample() override;
    static const FieldTable<Connectivity>& fields();

    int32_t type = 0;
    int32_t strength = 0;
    int32_t rating = 0;
};

// The node's power supply; counts as given only when all three are non-zero.
// It has no sample form: makeExample leaves everything as it is.
class Power : public ConfigurationObject<Power> {
public:
    static const FieldTable<Power>& fields();

    bool isSet() const { return source != 0 && state != 0 && level != 0; }

    int32_t source = 0;
    int32_t state = 0;
    int32_t level = 0;
};

// clear() puts every member to its default: texts and the group list emptied,
// the position not set, connectivity and power 0, both flags false.
//
// Written with every key; "location", "connectivity" and "power" are null
// unless given, and "self" appears only when true. The reader reads the
// document over the current members (deserialize resets first), each
// sub-document on its own: a failure inside one keeps what it had read and
// reading goes on.
class PresenceDescriptor : public ConfigurationObject<PresenceDescriptor> {
public:
    // Puts every member to its default, then fills a sample descriptor (one
    // group item, a sample position and connectivity; identity and power stay
    // empty). The example flag is left alone.
    void makeExample() override;

    static const FieldTable<PresenceDescriptor>& fields();

    bool self = false;        // only in the text a group hands its own engine; never sent
    uint32_t ts = 0;          // issued at, seconds since the epoch
    uint32_t nextUpdate = 0;  // next descriptor due by; not later than ts means the node left
    Identity identity;
    std::string comment;
    uint32_t disposition = 0;  // chosen by the application; carried only
    std::vector<PresenceDescriptorGroupItem> groupAliases;
    Location location;
    std::string custom;              // application text, carried unchanged
    bool announceOnReceive = false;  // a receiver brings its own next announcement forward
    Connectivity connectivity;
    Power power;
};

}  // namespace ConfigurationObjects
