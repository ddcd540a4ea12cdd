#pragma once

// The "discovery" section of the engine policy: which discovery protocols the
// engine runs and how. Every protocol is off by default.
//
// The SSDP and SAP addresses fall back to the protocols' well-known group and
// port only while they are read from JSON: a section that was never read writes
// an empty address and port 0. The engine fills empty interface names and the
// Orrelan identity from the rest of the policy before it hands the section to
// its discovery manager.

#include "config/ConfigurationObjectBase.h"
#include "config/EnginePolicySecurity.h"
#include "config/FieldTable.h"
#include "config/NetworkAddress.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {

// Advertising of the engine's groups on SSDP or SAP (key "advertising").
class Advertising : public ConfigurationObjectBase {
public:
    bool enabled;
    int32_t intervalMs;  // between two advertisements of a group; 0 or less: none periodic
    // SAP: when false, another node's advertisement of one of our groups puts
    // our next one off by a fresh interval. Carried without use on SSDP.
    bool alwaysAdvertise;

    Advertising() { clear(); }
    void clear();
    std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }
    bool deserialize(const char* text) { return deserializeObject(*this, text); }
    static const FieldTable<Advertising>& fields();
};
void to_json(json& j, const Advertising& o);
void from_json(const json& j, Advertising& o);

class DiscoveryOrrelan : public ConfigurationObjectBase {
public:
    bool enabled;
    std::string interfaceName;
    SecurityCertificate security;  // client identity for fetching a device's configuration
    Tls tls;                       // verification of the devices' HTTPS servers

    DiscoveryOrrelan() { clear(); }
    void clear();
    std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }
    bool deserialize(const char* text) { return deserializeObject(*this, text); }
    static const FieldTable<DiscoveryOrrelan>& fields();
};
void to_json(json& j, const DiscoveryOrrelan& o);
void from_json(const json& j, DiscoveryOrrelan& o);

class DiscoverySsdp : public ConfigurationObjectBase {
public:
    static constexpr const char* kDefaultAddress = "255.255.255.255";
    static constexpr int32_t kDefaultPort = 1900;

    bool enabled;
    std::string interfaceName;
    NetworkAddress address;                // where announcements are received
    std::vector<std::string> searchTerms;  // carried; nothing consults it
    int32_t ageTimeoutMs;                  // carried; unused for SSDP
    Advertising advertising;

    DiscoverySsdp() { clear(); }
    void clear();
    std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }
    bool deserialize(const char* text) { return deserializeObject(*this, text); }
    static const FieldTable<DiscoverySsdp>& fields();
};
void to_json(json& j, const DiscoverySsdp& o);
void from_json(const json& j, DiscoverySsdp& o);

class DiscoverySap : public ConfigurationObjectBase {
public:
    static constexpr const char* kDefaultAddress = "224.2.127.254";
    static constexpr int32_t kDefaultPort = 9875;

    bool enabled;
    std::string interfaceName;
    NetworkAddress address;  // where announcements are sent and received
    int32_t ageTimeoutMs;    // how long a learnt group outlives its last announcement
    Advertising advertising;

    DiscoverySap() { clear(); }
    void clear();
    std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }
    bool deserialize(const char* text) { return deserializeObject(*this, text); }
    static const FieldTable<DiscoverySap>& fields();
};
void to_json(json& j, const DiscoverySap& o);
void from_json(const json& j, DiscoverySap& o);

class DiscoveryCistech : public ConfigurationObjectBase {
public:
    bool enabled;
    std::string interfaceName;
    NetworkAddress address;  // where packets are received; no fallback
    int32_t ageTimeoutMs;    // how long an asset outlives its last packet

    DiscoveryCistech() { clear(); }
    void clear();
    std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }
    bool deserialize(const char* text) { return deserializeObject(*this, text); }
    static const FieldTable<DiscoveryCistech>& fields();
};
void to_json(json& j, const DiscoveryCistech& o);
void from_json(const json& j, DiscoveryCistech& o);

class DiscoveryTrellisware : public ConfigurationObjectBase {
public:
    bool enabled;
    SecurityCertificate security;  // client identity for fetching a device's configuration

    DiscoveryTrellisware() { clear(); }
    void clear();
    std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }
    bool deserialize(const char* text) { return deserializeObject(*this, text); }
    static const FieldTable<DiscoveryTrellisware>& fields();
};
void to_json(json& j, const DiscoveryTrellisware& o);
void from_json(const json& j, DiscoveryTrellisware& o);

class DiscoveryConfiguration : public ConfigurationObjectBase {
public:
    DiscoveryOrrelan orrelan;
    DiscoverySsdp ssdp;
    DiscoverySap sap;
    DiscoveryCistech cistech;
    DiscoveryTrellisware trellisware;

    DiscoveryConfiguration() { clear(); }
    void clear();
    std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }
    bool deserialize(const char* text) { return deserializeObject(*this, text); }
    static const FieldTable<DiscoveryConfiguration>& fields();
};
void to_json(json& j, const DiscoveryConfiguration& o);
void from_json(const json& j, DiscoveryConfiguration& o);

}  // namespace ConfigurationObjects
