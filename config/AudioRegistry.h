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

#include "config/ConfigurationObjectBase.h"
#include "config/FieldTable.h"

#include <string>
#include <vector>

namespace ConfigurationObjects {

// One hardware device of the registry.
class AudioRegistryDevice : public ConfigurationObjectBase {
public:
    AudioRegistryDevice() { clear(); }

    // Empties every text and clears isDefault.
    void clear();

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

void to_json(json& j, const AudioRegistryDevice& o);
void from_json(const json& j, AudioRegistryDevice& o);

class AudioRegistry : public ConfigurationObjectBase {
public:
    AudioRegistry() { clear(); }

    // Destroys the entries of both lists.
    void clear();

    static const FieldTable<AudioRegistry>& fields();

    std::vector<AudioRegistryDevice> inputs;
    std::vector<AudioRegistryDevice> outputs;
};

void to_json(json& j, const AudioRegistry& o);
void from_json(const json& j, AudioRegistry& o);

// One named device. Its hardware identifier is "id", and isDefault comes last.
class NamedAudioDevice : public ConfigurationObjectBase {
public:
    NamedAudioDevice() { clear(); }

    void clear();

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

void to_json(json& j, const NamedAudioDevice& o);
void from_json(const json& j, NamedAudioDevice& o);

class EnginePolicyNamedAudioDevices : public ConfigurationObjectBase {
public:
    EnginePolicyNamedAudioDevices() { clear(); }

    void clear();

    static const FieldTable<EnginePolicyNamedAudioDevices>& fields();

    std::vector<NamedAudioDevice> inputs;
    std::vector<NamedAudioDevice> outputs;
};

void to_json(json& j, const EnginePolicyNamedAudioDevices& o);
void from_json(const json& j, EnginePolicyNamedAudioDevices& o);

}  // namespace ConfigurationObjects
