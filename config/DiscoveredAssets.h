#pragma once

// What the discovery manager learns from the network or the platform: services
// that offer talk-group configurations, groups other nodes advertise, and talk
// groups held as complete group configurations. Plain values; the discovery
// manager guards the maps it keeps them in.

#include "config/ConfigurationObjectBase.h"
#include "config/FieldTable.h"
#include "config/Group.h"
#include "config/NetworkAddress.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

// A service offering talk-group configurations, found by SSDP or reported by
// the application.
class PlatformDiscoveredService : public ConfigurationObjectBase {
public:
    PlatformDiscoveredService() { clear(); }
    void clear();
    static const FieldTable<PlatformDiscoveredService>& fields();

    std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }

    // False for a null, empty or unparsable text, the service then unchanged;
    // otherwise the service is reset and read and the result is true.
    bool deserialize(const char* text) { return deserializeObject(*this, text); }

    std::string id;    // services are keyed by it
    std::string type;  // DNS-SD style service name; decides how the configuration is fetched
    std::string name;
    NetworkAddress address;         // where to fetch the configuration from
    std::string uri;                // the configuration's location
    uint32_t configurationVersion;  // a higher value is a newer configuration
};

void to_json(json& j, const PlatformDiscoveredService& o);
void from_json(const json& j, PlatformDiscoveredService& o);

// A group another node advertises.
class TessalDiscoveredGroup : public ConfigurationObjectBase {
public:
    TessalDiscoveredGroup() { clear(); }
    void clear();
    static const FieldTable<TessalDiscoveredGroup>& fields();

    std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }

    std::string id;
    int32_t type;  // the group document's type number
    NetworkAddress rx;
    NetworkAddress tx;
};

void to_json(json& j, const TessalDiscoveredGroup& o);
void from_json(const json& j, TessalDiscoveredGroup& o);

// A talk group learned from a service or a radio gateway, held as a complete
// group configuration. It travels as its group's document; it has none of its
// own.
class TalkgroupAsset : public ConfigurationObjectBase {
public:
    TalkgroupAsset() { group.clear(); }

    // The device or service the talk group was learned from; the group's own
    // id for an asset that stands alone.
    std::string hostId;
    Group group;
};

}  // namespace ConfigurationObjects
