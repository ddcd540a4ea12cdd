#pragma once

// Audio devices the engine is told about instead of finding them itself.
//
// AudioRegistry ("registry" inside the policy's "audio" section) lists the
// hardware devices that replace the platform's default device of each
// direction; EnginePolicyNamedAudioDevices ("namedAudioDevices" of the policy)
// lists devices the engine registers in addition to its hardware devices.
// Both hold their lists by value and read each list whole: anything but an
// array leaves it empty, and every array element gives one entry, an element
// that is not an object an entry at its reset values.

#include "config/ConfigurationObject.h"

#include <string>
#include <vector>

namespace ConfigurationObjects {

// One hardware device of the registry.
class AudioRegistryDevice : public ConfigurationObject<AudioRegistryDevice> {
public:
    // "hardwareId=..., isDefault=0|1, name=..., ..." cut to 2047 characters.
    std::string toString() override;

    static const FieldTable<AudioRegistryDevice>& fields();

    std::string hardwareId;  // how the platform opens the device; empty opens its default
    bool isDefault = false;  // the direction's fallback device
    std::string name;
    std::string manufacturer;
    std::string model;
    std::string serialNumber;
    std::string type;
    std::string extra;
};

class AudioRegistry : public ConfigurationObject<AudioRegistry> {
public:
    static const FieldTable<AudioRegistry>& fields();

    std::vector<AudioRegistryDevice> inputs;
    std::vector<AudioRegistryDevice> outputs;
};

// One named device. Its hardware identifier is "id", and isDefault comes last.
class NamedAudioDevice : public ConfigurationObject<NamedAudioDevice> {
public:
    static const FieldTable<NamedAudioDevice>& fields();

    std::string name;
    std::string manufacturer;
    std::string model;
    std::string id;
    std::string serialNumber;
    std::string type;
    std::string extra;
    bool isDefault = false;
};

class EnginePolicyNamedAudioDevices : public ConfigurationObject<EnginePolicyNamedAudioDevices> {
public:
    static const FieldTable<EnginePolicyNamedAudioDevices>& fields();

    std::vector<NamedAudioDevice> inputs;
    std::vector<NamedAudioDevice> outputs;
};

}  // namespace ConfigurationObjects
