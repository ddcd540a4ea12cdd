#include "config/EnginePolicySecurity.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

TEST(EnginePolicySecurityTest, CertificateReaders) {
    SecurityCertificate bare;
    ASSERT_TRUE(bare.deserialize(R"({"certificate":"C","key":5})"));
    EXPECT_EQ(bare.certificate, "C");
    EXPECT_EQ(bare.key, "");

    SecurityCertificate keyed;
    keyed.certificate = "old";
    readSection(json::parse(R"({"other":{}})"), "security", keyed);
    EXPECT_EQ(keyed.certificate, "old");
    readSection(json::parse(R"({"security":"text"})"), "security", keyed);
    EXPECT_EQ(keyed.certificate, "");
    EXPECT_EQ(SecurityCertificate().serialize(), R"({"certificate":"","key":""})");
}

TEST(EnginePolicySecurityTest, SecuritySection) {
    EnginePolicySecurity s;
    s.caCertificates = {"old"};
    s.certificate.key = "old";
    from_json(json::parse(R"({"certificate":"text","caCertificates":["a",5]})"), s);
    EXPECT_EQ(s.certificate.certificate, "");
    EXPECT_EQ(s.certificate.key, "");
    EXPECT_TRUE(s.caCertificates.empty());

    from_json(json::parse(R"({"certificate":{"certificate":"C","key":"K"},"caCertificates":["a","b"]})"), s);
    EXPECT_EQ(s.certificate.certificate, "C");
    EXPECT_EQ(s.certificate.key, "K");
    EXPECT_EQ(s.caCertificates, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.serialize(), R"({"caCertificates":["a","b"],"certificate":{"certificate":"C","key":"K"}})");
}

TEST(EnginePolicySecurityTest, TlsKeyedReader) {
    Tls t;
    t.verifyPeers = false;
    t.caCertificates = {"x"};
    // Without "tls" the previous values stay.
    readSection(json::parse(R"({"other":1})"), "tls", t);
    EXPECT_FALSE(t.verifyPeers);
    EXPECT_EQ(t.caCertificates.size(), 1u);

    struct Case {
        const char* tls;
        bool verifyPeers;
        size_t caCount;
    };
    for (const auto& c : std::vector<Case>{{"{}", true, 0},
                                           {R"({"verifyPeers":0})", true, 0},
                                           {R"({"verifyPeers":false,"caCertificates":["a"]})", false, 1},
                                           {R"({"caCertificates":["a",5]})", true, 0},
                                           {R"({"caCertificates":"a"})", true, 0},
                                           {"7", true, 0}}) {
        Tls r = t;
        readSection(json::parse(std::string(R"({"tls":)") + c.tls + "}"), "tls", r);
        EXPECT_EQ(r.verifyPeers, c.verifyPeers) << c.tls;
        EXPECT_FALSE(r.allowSelfSignedCertificates) << c.tls;
        EXPECT_EQ(r.caCertificates.size(), c.caCount) << c.tls;
        EXPECT_TRUE(r.crlSerials.empty()) << c.tls;
        EXPECT_TRUE(r.subjectRestrictions.elements.empty()) << c.tls;
    }
}

TEST(EnginePolicySecurityTest, RestrictionKinds) {
    struct Case {
        const char* list;
        uint32_t type;
    };
    for (const auto& c : std::vector<Case>{{R"({"type":2.7})", 2},
                                           {R"({"type":"1"})", 0},
                                           {R"({"type":true})", 0},
                                           {R"({"type":-1})", 4294967295u},
                                           {"{}", 0}}) {
        Tls t;
        t.subjectRestrictions.type = static_cast<StringRestrictionList::RestrictionType_t>(9);
        readSection(json::parse(std::string(R"({"tls":{"subjectRestrictions":)") + c.list + "}}"), "tls", t);
        EXPECT_EQ(static_cast<uint32_t>(t.subjectRestrictions.type), c.type) << c.list;
    }
    Tls t;
    readSection(json::parse(R"({"tls":{"issuerRestrictions":{"type":-1,"elements":["e"]}}})"), "tls", t);
    json j;
    to_json(j, t);
    EXPECT_TRUE(j["issuerRestrictions"]["type"].is_number_unsigned());
    EXPECT_EQ(j["issuerRestrictions"]["type"].get<uint64_t>(), 4294967295u);
    EXPECT_EQ(j["issuerRestrictions"]["elements"], json::array({"e"}));

    // The reset empties the elements but keeps the kinds.
    t.clear();
    EXPECT_TRUE(t.issuerRestrictions.elements.empty());
    EXPECT_EQ(static_cast<uint32_t>(t.issuerRestrictions.type), 4294967295u);
}

TEST(EnginePolicySecurityTest, TlsWritesEveryKey) {
    EXPECT_EQ(Tls().serialize(),
              R"({"allowSelfSignedCertificates":false,"caCertificates":[],"crlSerials":[],)"
              R"("issuerRestrictions":{"elements":[],"elementsType":0,"type":0},)"
              R"("subjectRestrictions":{"elements":[],"elementsType":0,"type":0},"verifyPeers":true})");
}

TEST(EnginePolicySecurityTest, FipsSettings) {
    FipsCryptoSettings f;
    f.enabled = true;
    f.ciphers = "old";
    readSection(json::parse(R"({"fipsCrypto":{"path":"/opt/fips","enabled":"true"}})"), "fipsCrypto", f);
    EXPECT_EQ(f.path, "/opt/fips");
    EXPECT_FALSE(f.enabled);
    EXPECT_FALSE(f.debug);
    EXPECT_EQ(f.ciphers, "");
    EXPECT_EQ(f.serialize(), R"({"ciphers":"","curves":"","debug":false,"enabled":false,"path":"/opt/fips"})");

    // The document read on its own.
    ASSERT_TRUE(f.deserialize(R"({"enabled":true,"curves":"P-256"})"));
    EXPECT_TRUE(f.enabled);
    EXPECT_EQ(f.curves, "P-256");
    EXPECT_EQ(f.path, "");

    f.makeExample();
    EXPECT_FALSE(f.enabled);
    EXPECT_FALSE(f.isExample());
}

TEST(EnginePolicySecurityTest, LogTextMasksPrivateKeysOnly) {
    EnginePolicySecurity s;
    s.certificate.certificate = "-----BEGIN CERTIFICATE-----";
    s.certificate.key = "-----BEGIN PRIVATE KEY-----secret";
    s.caCertificates = {"key"};
    std::string logged = serializeForLog(s);
    EXPECT_EQ(logged.find("secret"), std::string::npos);
    EXPECT_EQ(logged, R"({"caCertificates":["key"],"certificate":{"certificate":"-----BEGIN CERTIFICATE-----",)"
                      R"("key":"********"}})");
    // The ordinary writer stays complete.
    EXPECT_NE(s.serialize().find("secret"), std::string::npos);

    // Nested anywhere, inside arrays too; an empty key stays empty, and a
    // "key" outside a certificate object is left alone.
    json j = json::parse(R"({"a":[{"x":{"certificate":"c","key":"k"}}],"b":{"certificate":"c","key":""},)"
                         R"("c":{"key":"plain"}})");
    maskPrivateKeys(j);
    EXPECT_EQ(j["a"][0]["x"]["key"], kMaskedSecret);
    EXPECT_EQ(j["b"]["key"], "");
    EXPECT_EQ(j["c"]["key"], "plain");
}

}  // namespace
}  // namespace ConfigurationObjects
