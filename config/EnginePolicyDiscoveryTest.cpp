/*
 * Tests the discovery section's reader and writer. readDiscovery fills a fresh object with
 * non-default values before reading, so each check also shows that nothing earlier survives the
 * read. expectResetState compares against a default object and checks the empty SSDP address, SAP
 * port 0 and the Trellisware flag by name. The cases cover unusable input, when the SSDP and SAP
 * address fallbacks apply, Cistech having none, advertising values, the Orrelan and Trellisware
 * identities, and a full write and read back.
 */
#include "config/EnginePolicyDiscovery.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

// Reads the section into an object that held other values before.
DiscoveryConfiguration readDiscovery(const char* text) {
    // Each of these values is off its default, so any that survived a read would fail the
    // comparison.
    DiscoveryConfiguration d;
    d.trellisware.enabled = true;
    d.ssdp.address.address = "old";
    d.sap.advertising.intervalMs = 1;
    d.orrelan.tls.verifyPeers = false;
    d.orrelan.tls.caCertificates = {"old"};
    d.cistech.ageTimeoutMs = 1;
    from_json(json::parse(text), d);
    return d;
}

void expectResetState(const DiscoveryConfiguration& d, const char* text) {
    // The whole serialized text is compared, so any member still holding an earlier value shows
    // up.
    EXPECT_EQ(d.serialize(), DiscoveryConfiguration().serialize()) << text;
    EXPECT_EQ(d.ssdp.address.address, "") << text;
    EXPECT_EQ(d.sap.address.port, 0) << text;
    EXPECT_FALSE(d.trellisware.enabled) << text;
}

TEST(EnginePolicyDiscoveryTest, UnusableOrEmptySectionGivesTheResetState) {
    // An empty object, a string, null and an array all reset the section. None of them names SSDP
    // or SAP, so their fallbacks never run.
    for (const char* text : {"{}", R"("off")", "null", "[]"}) {
        expectResetState(readDiscovery(text), text);
    }
}

TEST(EnginePolicyDiscoveryTest, AddressFallbacksApplyOnlyWhileReading) {
    struct Case {
        const char* text;
        const char* ssdpAddress;
        int32_t ssdpPort;
        const char* sapAddress;
        int32_t sapPort;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"ssdp":{}})", "255.255.255.255", 1900, "", 0},
             {R"({"ssdp":5})", "255.255.255.255", 1900, "", 0},
             {R"({"ssdp":{"address":{"address":"239.255.255.250","port":0}}})", "239.255.255.250", 1900, "", 0},
             {R"({"ssdp":{"address":{"port":1901}}})", "255.255.255.255", 1901, "", 0},
             {R"({"sap":{"address":{"port":-5}}})", "", 0, "224.2.127.254", 9875},
             {R"({"sap":{"address":{"address":"239.1.1.1","port":"9"}}})", "", 0, "239.1.1.1", 9875},
             {R"({"sap":{"address":{"address":"239.1.1.1","port":9}}})", "", 0, "239.1.1.1", 9},
         }) {
        DiscoveryConfiguration d = readDiscovery(c.text);
        EXPECT_EQ(d.ssdp.address.address, c.ssdpAddress) << c.text;
        EXPECT_EQ(d.ssdp.address.port, c.ssdpPort) << c.text;
        EXPECT_EQ(d.sap.address.address, c.sapAddress) << c.text;
        EXPECT_EQ(d.sap.address.port, c.sapPort) << c.text;
    }

    DiscoveryConfiguration d = readDiscovery(R"({"ssdp":{}})");
    EXPECT_FALSE(d.ssdp.enabled);
    EXPECT_EQ(d.ssdp.ageTimeoutMs, 30000);
    EXPECT_FALSE(d.ssdp.advertising.enabled);
    EXPECT_EQ(d.ssdp.advertising.intervalMs, 20000);

    // Never read: the writer shows the empty address.
    json j;
    // A default object, never read, writes its address exactly as held.
    to_json(j, DiscoveryConfiguration());
    EXPECT_EQ(j["ssdp"]["address"], json::parse(R"({"address":"","port":0})"));
}

TEST(EnginePolicyDiscoveryTest, CistechHasNoFallback) {
    // Only enabled is given. The address stays empty and the port stays 0 because Cistech reads
    // through its plain table.
    DiscoveryConfiguration d = readDiscovery(R"({"cistech":{"enabled":true}})");
    EXPECT_TRUE(d.cistech.enabled);
    EXPECT_EQ(d.cistech.address.address, "");
    EXPECT_EQ(d.cistech.address.port, 0);
    EXPECT_EQ(d.cistech.ageTimeoutMs, 30000);
}

TEST(EnginePolicyDiscoveryTest, Advertising) {
    struct Case {
        const char* advertising;
        bool enabled;
        int32_t intervalMs;
        bool alwaysAdvertise;
    };
    // Traces: a string interval is refused and leaves 20000; 5000.5 truncates to 5000; 0 is kept;
    // a non-object advertising value gives all defaults.
    for (const auto& c : std::vector<Case>{{R"({"intervalMs":"5000"})", false, 20000, false},
                                           {R"({"intervalMs":5000.5,"enabled":true})", true, 5000, false},
                                           {R"({"alwaysAdvertise":true,"intervalMs":0})", false, 0, true},
                                           {"7", false, 20000, false}}) {
        DiscoveryConfiguration d =
            readDiscovery((std::string(R"({"sap":{"advertising":)") + c.advertising + "}}").c_str());
        EXPECT_EQ(d.sap.advertising.enabled, c.enabled) << c.advertising;
        EXPECT_EQ(d.sap.advertising.intervalMs, c.intervalMs) << c.advertising;
        EXPECT_EQ(d.sap.advertising.alwaysAdvertise, c.alwaysAdvertise) << c.advertising;
    }
}

TEST(EnginePolicyDiscoveryTest, OrrelanIdentityAndTls) {
    // Without "tls" the section's Tls is back at its defaults.
    DiscoveryConfiguration d = readDiscovery(R"({"orrelan":{"enabled":true,"interfaceName":"eth0"}})");
    EXPECT_TRUE(d.orrelan.enabled);
    EXPECT_EQ(d.orrelan.interfaceName, "eth0");
    EXPECT_TRUE(d.orrelan.tls.verifyPeers);
    // readDiscovery had put {"old"} here before the read.
    EXPECT_TRUE(d.orrelan.tls.caCertificates.empty());

    d = readDiscovery(
        R"({"orrelan":{"security":{"certificate":"C","key":"K"},"tls":{"allowSelfSignedCertificates":true}},)"
        R"("trellisware":{"enabled":true,"security":{"certificate":"T"}}})");
    EXPECT_EQ(d.orrelan.security.certificate, "C");
    EXPECT_EQ(d.orrelan.security.key, "K");
    EXPECT_TRUE(d.orrelan.tls.allowSelfSignedCertificates);
    EXPECT_TRUE(d.trellisware.enabled);
    EXPECT_EQ(d.trellisware.security.certificate, "T");
    // Trellisware is given no key, so its key reads as empty.
    EXPECT_EQ(d.trellisware.security.key, "");

    // Both identities' keys are masked in log text.
    std::string logged = serializeForLog(d);
    EXPECT_EQ(logged.find(R"("key":"K")"), std::string::npos);
    EXPECT_NE(logged.find(R"("key":"********")"), std::string::npos);
}

TEST(EnginePolicyDiscoveryTest, WritesEveryMemberAndReadsItBack) {
    DiscoveryConfiguration d;
    d.ssdp.enabled = true;
    d.ssdp.searchTerms = {"urn:a", "urn:b"};
    d.ssdp.address.address = "239.255.255.250";
    d.ssdp.address.port = 1900;
    d.sap.address.address = "224.2.127.254";
    d.sap.address.port = 9875;
    d.sap.advertising.alwaysAdvertise = true;
    d.cistech.address.port = 4000;
    d.orrelan.tls.crlSerials = {"01"};
    json j;
    to_json(j, d);
    // The counts match each table's entries: five sections, advertising's three members, and
    // searchTerms included among SSDP's six.
    EXPECT_EQ(j.size(), 5u);
    EXPECT_EQ(j["orrelan"].size(), 4u);
    EXPECT_EQ(j["ssdp"].size(), 6u);
    EXPECT_EQ(j["sap"].size(), 5u);
    EXPECT_EQ(j["cistech"].size(), 4u);
    EXPECT_EQ(j["trellisware"].size(), 2u);
    EXPECT_EQ(j["sap"]["advertising"].size(), 3u);

    DiscoveryConfiguration back;
    // deserialize reports success, and writing the read-back object must give the same text.
    ASSERT_TRUE(back.deserialize(d.serialize().c_str()));
    EXPECT_EQ(back.serialize(), d.serialize());
}

}  // namespace
}  // namespace ConfigurationObjects
