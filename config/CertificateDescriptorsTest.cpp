/*
 * Tests the certificate-related records: splitting of one-line distinguished names into elements,
 * the full written forms of the certificate and store descriptors, reading of key/value pairs and
 * signatures, and the members a recording descriptor carries. Written records list every member
 * with keys in name order, and a member that is not valid UTF-8 makes the whole text "{}". Reading
 * takes a member only when it is a text.
 */
#include "config/CertificateDescriptors.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Turns elements into plain pairs so that whole expected lists compare in one check.
Pairs pairsOf(const std::vector<CertificateSubjectElement>& elements) {
    Pairs out;
    for (const auto& e : elements) {
        out.emplace_back(e.name, e.value);
    }
    return out;
}

TEST(CertificateDescriptorsTest, SplittingOneLineNames) {
    struct Case {
        const char* text;
        Pairs expected;
    };
    for (const auto& c : std::vector<Case>{
             {"/C=US/O=A/B/CN=x", {{"C", "US"}, {"O", "A"}, {"B", ""}, {"CN", "x"}}},
             {"/C=US/O=Org/CN=host", {{"C", "US"}, {"O", "Org"}, {"CN", "host"}}},
             {"/CN=", {{"CN", ""}}},
             {"/CN=a=b+OU=c", {{"CN", "a=b+OU=c"}}},
             {"//CN=x//", {{"CN", "x"}}},
             {"/==CN=x", {{"CN", "x"}}},
             {"/=", {{"", ""}}},
             {"CN=x", {{"CN", "x"}}},
             {"", {}},
             {"/", {}},
         }) {
        EXPECT_EQ(pairsOf(splitDistinguishedName(c.text)), c.expected) << c.text;
    }
}

TEST(CertificateDescriptorsTest, CertificateDescriptorForms) {
    CertificateDescriptor d;
    // Every member is present even when empty, with keys in name order.
    EXPECT_EQ(d.serialize(),
              R"({"certificatePem":"","fingerprint":"","issuer":"","issuerElements":[],"notAfter":"","notBefore":"",)"
              R"("publicKeyPem":"","selfSigned":false,"serial":"","subject":"","subjectElements":[],"version":0})");

    d.subject = "/C=US/CN=x";
    d.subjectElements = splitDistinguishedName(d.subject);
    d.version = 3;
    d.selfSigned = true;
    json j = json::parse(d.serialize());
    EXPECT_EQ(j["subjectElements"], json::parse(R"([{"name":"C","value":"US"},{"name":"CN","value":"x"}])"));
    // The version is written as a JSON integer, not as text.
    EXPECT_TRUE(j["version"].is_number_integer());

    // clear() brings every member back to its default, including both element lists.
    d.clear();
    EXPECT_EQ(d.serialize(), CertificateDescriptor().serialize());
    d.notAfter = "\xff";
    // One invalid UTF-8 member makes the whole text "{}".
    EXPECT_EQ(d.serialize(), "{}");
}

TEST(CertificateDescriptorsTest, CertStoreDescriptorForms) {
    CertStoreDescriptor s;
    EXPECT_EQ(s.serialize(), R"({"certificates":[],"fileName":"","flags":0,"id":"","kvp":[],"version":0})");

    s.id = "store";
    s.version = 1;
    CertStoreCertificateElement withoutPem;
    withoutPem.id = "a";
    withoutPem.tags = "x,y";
    CertStoreCertificateElement withPem = withoutPem;
    withPem.id = "b";
    withPem.hasPrivateKey = true;
    withPem.certificatePem = "-----BEGIN CERTIFICATE-----\n";
    s.certificates = {withoutPem, withPem};
    s.kvp = {KvPair("k", "v")};
    json j = json::parse(s.serialize());
    // With an empty PEM the element is written without a "certificatePem" key.
    EXPECT_EQ(j["certificates"][0], json::parse(R"({"id":"a","hasPrivateKey":false,"tags":"x,y"})"));
    // Setting the PEM adds that key, giving four members in all.
    EXPECT_EQ(j["certificates"][1].size(), 4u);
    EXPECT_EQ(j["certificates"][1]["certificatePem"], "-----BEGIN CERTIFICATE-----\n");
    EXPECT_EQ(j["kvp"], json::parse(R"([{"key":"k","value":"v"}])"));

    s.clear();
    EXPECT_EQ(s.serialize(), CertStoreDescriptor().serialize());

    KvPair p;
    // A number for "value" leaves it empty while "key" is still read.
    from_json(json::parse(R"({"key":"k","value":5})"), p);
    EXPECT_EQ(p.key, "k");
    EXPECT_EQ(p.value, "");
}

TEST(CertificateDescriptorsTest, SecureSignatureReadsTextsOnly) {
    SecureSignature s;
    s.certificate = "old";
    s.signature = "AB";
    // A numeric signature reads as the empty text; the certificate may be a reference rather than
    // PEM text.
    ASSERT_TRUE(s.deserialize(R"({"certificate":"@certstore://me","signature":12})"));
    EXPECT_EQ(s.certificate, "@certstore://me");
    EXPECT_EQ(s.signature, "");
    // A key missing from the text leaves its member empty, even though it held a value before.
    ASSERT_TRUE(s.deserialize("{}"));
    EXPECT_EQ(s.certificate, "");
    EXPECT_FALSE(s.deserialize("{"));

    s.certificate = "PEM";
    s.signature = "0A1B";
    SecureSignature back;
    // A written signature reads back with both texts intact.
    ASSERT_TRUE(back.deserialize(s.serialize().c_str()));
    EXPECT_EQ(back.certificate, "PEM");
    EXPECT_EQ(back.signature, "0A1B");
}

TEST(CertificateDescriptorsTest, RiffDescriptorAlwaysCarriesTheCertificateDescriptor) {
    RiffDescriptor r;
    r.file = "/no/such.wav";
    json j = json::parse(r.serialize());
    // All eight members are written for a recording that was never filled.
    EXPECT_EQ(j.size(), 8u);
    EXPECT_EQ(j["file"], "/no/such.wav");
    EXPECT_EQ(j["verified"], false);
    EXPECT_EQ(j["channels"], 0);
    EXPECT_EQ(j["sampleCount"], 0);
    // The nested certificate descriptor is written in full even when it holds only defaults.
    EXPECT_EQ(j["certDescriptor"], json::parse(CertificateDescriptor().serialize()));
}

}  // namespace
}  // namespace ConfigurationObjects
