#pragma once

// Records the engine exchanges with the application as JSON text: audio
// devices of the engine's device registry, the machine's network interfaces,
// network devices the application provides and the self-description of an
// external codec module.
//
// Some travel one way only: network interfaces are only written, network
// devices and codec descriptions only read.

#include "config/ConfigurationObject.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {

// One audio device. Every audio object of the media pipeline also carries one
// as its own settings (direction, rate, channels, boost).
class AudioDeviceDescriptor : public ConfigurationObject<AudioDeviceDescriptor> {
public:
    enum Direction_t : uint32_t { dirUndefined = 0, dirInput = 1, dirOutput = 2 };

    // "deviceId=%d, ..., present=%d, extra=%s" cut to 2047 characters.
    std::string toString() override;

    static const FieldTable<AudioDeviceDescriptor>& fields();

    int32_t deviceId = 0;  // assigned by the engine's registry
    int32_t samplingRate = 0;
    int32_t channels = 0;
    Direction_t direction = dirUndefined;  // read from numbers only, stored unchecked
    int32_t boostPercentage = 0;
    bool isAdad = false;  // registered by the application rather than found in hardware
    std::string name;
    std::string manufacturer;
    std::string model;
    std::string hardwareId;
    std::string serialNumber;
    bool isDefault = false;
    std::string type;
    std::string extra;
    bool isPresent = false;  // found present at the last hardware refresh
};

// The engine's whole device list, in ascending deviceId. A "list" that is not
// an array reads as an empty list.
class ListOfAudioDeviceDescriptor : public ConfigurationObject<ListOfAudioDeviceDescriptor> {
public:
    static const FieldTable<ListOfAudioDeviceDescriptor>& fields();

    std::vector<AudioDeviceDescriptor> list;
};

// One address of one network interface; an interface with several addresses
// gives several entries of the same name. Written only.
class NetworkInterfaceDevice : public ConfigurationObject<NetworkInterfaceDevice> {
public:
    // Fills sample values, leaving the example flag alone.
    void makeExample() override;

    static const FieldTable<NetworkInterfaceDevice>& fields();

    std::string name;
    std::string friendlyName;
    std::string description;
    int32_t family = -1;  // the system's address family number; -1 when unset
    std::string address;  // numeric text; empty for a link-layer entry
    bool available = false;
    bool isLoopback = false;
    bool supportsMulticast = false;
    std::string hardwareAddress;
};

class ListOfNetworkInterfaceDevice : public ConfigurationObject<ListOfNetworkInterfaceDevice> {
public:
    static const FieldTable<ListOfNetworkInterfaceDevice>& fields();

    std::vector<NetworkInterfaceDevice> list;
};

// A network device the application provides; groups whose interface name
// matches `name` (ignoring case) send and receive through it. Read only.
class NetworkDeviceDescriptor : public ConfigurationObject<NetworkDeviceDescriptor> {
public:
    // "deviceId=%d, name=%s, ..." cut to 2047 characters.
    std::string toString() override;

    static const FieldTable<NetworkDeviceDescriptor>& fields();

    int32_t deviceId = 0;  // replaced by the id the engine assigns
    std::string name;
    std::string manufacturer;
    std::string model;
    std::string hardwareId;
    std::string serialNumber;
    std::string type;
    std::string extra;
};

// What an external codec module says of its codec. Read only.
class ExternalCodecDescriptor : public ConfigurationObject<ExternalCodecDescriptor> {
public:
    // All four members -1: unlike a new descriptor, a reset one has no
    // timestamp multiplier either.
    void clear();

    static const FieldTable<ExternalCodecDescriptor>& fields();

    int32_t rtpPayloadType = -1;
    int32_t samplingRate = -1;
    int32_t channels = -1;
    int32_t rtpTsMultiplier = 0;  // -1 once read without a value
};

}  // namespace ConfigurationObjects
