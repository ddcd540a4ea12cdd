#pragma once

// The "discovery" section of the engine policy: which discovery protocols the
// engine runs and how. Every protocol is off by default.
//
// The SSDP and SAP addresses fall back to the protocols' well-known group and
// port only while they are read from JSON: a section that was never read writes
// an empty address and port 0. The engine fills empty interface names and the
// Orrelan identity from the rest of the policy before it hands the section to
// its discovery manager.

#include "config/ConfigurationObject.h"
#include "config/EnginePolicySecurity.h"
#include "config/NetworkAddress.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {

// Advertising of the engine's groups on SSDP or SAP (key "advertising").
class Advertising : public ConfigurationObject<Advertising> {
public:
    bool enabled = false;
    int32_t intervalMs = 20000;  // between two advertisements of a group; 0 or less: none periodic
    // SAP: when false, another node's advertisement of one of our groups puts
    // our next one off by a fresh interval. Carried without use on SSDP.
    bool alwaysAdvertise = false;

    static const FieldTable<Advertising>& fields();
};

class DiscoveryOrrelan : public ConfigurationObject<DiscoveryOrrelan> {
public:
    bool enabled = false;
    std::string interfaceName;
    SecurityCertificate security;  // client identity for fetching a device's configuration
    Tls tls;                       // verification of the devices' HTTPS servers

    static const FieldTable<DiscoveryOrrelan>& fields();
};

class DiscoverySsdp : public ConfigurationObject<DiscoverySsdp> {
public:
    static constexpr const char* kDefaultAddress = "255.255.255.255";
    static constexpr int32_t kDefaultPort = 1900;

    bool enabled = false;
    std::string interfaceName;
    NetworkAddress address;                // where announcements are received
    std::vector<std::string> searchTerms;  // carried; nothing consults it
    int32_t ageTimeoutMs = 30000;          // carried; unused for SSDP
    Advertising advertising;

    static const FieldTable<DiscoverySsdp>& fields();
    static void readJson(const json& j, DiscoverySsdp& o);
};

class DiscoverySap : public ConfigurationObject<DiscoverySap> {
public:
    static constexpr const char* kDefaultAddress = "224.2.127.254";
    static constexpr int32_t kDefaultPort = 9875;

    bool enabled = false;
    std::string interfaceName;
    NetworkAddress address;        // where announcements are sent and received
    int32_t ageTimeoutMs = 30000;  // how long a learnt group outlives its last announcement
    Advertising advertising;

    static const FieldTable<DiscoverySap>& fields();
    static void readJson(const json& j, DiscoverySap& o);
};

class DiscoveryCistech : public ConfigurationObject<DiscoveryCistech> {
public:
    bool enabled = false;
    std::string interfaceName;
    NetworkAddress address;        // where packets are received; no fallback
    int32_t ageTimeoutMs = 30000;  // how long an asset outlives its last packet

    static const FieldTable<DiscoveryCistech>& fields();
};

class DiscoveryTrellisware : public ConfigurationObject<DiscoveryTrellisware> {
public:
    bool enabled = false;
    SecurityCertificate security;  // client identity for fetching a device's configuration

    static const FieldTable<DiscoveryTrellisware>& fields();
};

class DiscoveryConfiguration : public ConfigurationObject<DiscoveryConfiguration> {
public:
    DiscoveryOrrelan orrelan;
    DiscoverySsdp ssdp;
    DiscoverySap sap;
    DiscoveryCistech cistech;
    DiscoveryTrellisware trellisware;

    static const FieldTable<DiscoveryConfiguration>& fields();
};

}  // namespace ConfigurationObjects
