#pragma once

// What the discovery manager learns from the network or the platform: services
// that offer talk-group configurations, groups other nodes advertise, and talk
// groups held as complete group configurations. Plain values; the discovery
// manager guards the maps it keeps them in.

#include "config/ConfigurationObject.h"
#include "config/Group.h"
#include "config/NetworkAddress.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

// A service offering talk-group configurations, found by SSDP or reported by
// the application.
// deserialize() returns false for a null, empty or unparsable text, the
// service then unchanged; otherwise the service is reset and read and the
// result is true.
class PlatformDiscoveredService : public ConfigurationObject<PlatformDiscoveredService> {
public:
    static const FieldTable<PlatformDiscoveredService>& fields();

    std::string id;    // services are keyed by it
    std::string type;  // DNS-SD style service name; decides how the configuration is fetched
    std::string name;
    NetworkAddress address;             // where to fetch the configuration from
    std::string uri;                    // the configuration's location
    uint32_t configurationVersion = 0;  // a higher value is a newer configuration
};

// A group another node advertises.
class TessalDiscoveredGroup : public ConfigurationObject<TessalDiscoveredGroup> {
public:
    static const FieldTable<TessalDiscoveredGroup>& fields();

    std::string id;
    int32_t type = 0;  // the group document's type number
    NetworkAddress rx;
    NetworkAddress tx;
};

// A talk group learned from a service or a radio gateway, held as a complete
// group configuration. It travels as its group's document; it has none of its
// own.
class TalkgroupAsset : public ConfigurationObjectBase {
public:
    // The device or service the talk group was learned from; the group's own
    // id for an asset that stands alone.
    std::string hostId;
    Group group;
};

}  // namespace ConfigurationObjects
