#include "common/crypto/CryptoCertificates.h"

#include "common/crypto/CryptoTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/pkcs12.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <utility>

#include <string>
#include <vector>

namespace {

std::string withCrLf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

ByteArray pkcs12Blob(const char* password, EVP_PKEY* key, X509* cert, const std::vector<X509*>& cas) {
    STACK_OF(X509)* stack = sk_X509_new_null();
    for (X509* ca : cas) {
        sk_X509_push(stack, ca);
    }
    PKCS12* p12 = PKCS12_create(password, "entry", key, cert, stack, 0, 0, 0, 0, 0);
    sk_X509_free(stack);
    unsigned char* der = nullptr;
    int n = i2d_PKCS12(p12, &der);
    PKCS12_free(p12);
    ByteArray blob(der, n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(der);
    return blob;
}

// A root and a leaf it issued, made once for the whole suite.
class CryptoCertificatesTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(CryptoTest::initialize());
        rootKey = CryptoTest::makeKey();
        root = CryptoTest::makeCertificate({{"C", "US"}, {"O", "Tessal Test"}, {"CN", "Test Root"}}, {0x01}, rootKey);
        leafKey = CryptoTest::makeKey();
        leaf = CryptoTest::makeCertificate({{"CN", "leaf.example"}}, {0x0A, 0x0B, 0x0C}, leafKey, root, rootKey);
        rootPem = CryptoTest::toPem(root);
        leafPem = CryptoTest::toPem(leaf);
        leafKeyPem = CryptoTest::toPem(leafKey);
        rootFile = CryptoTest::writeTempFile(withCrLf(rootPem));
        CryptoTest::storeCertificates()["leaf-id"] = leafPem;
        CryptoTest::storeKeys()["leaf-id"] = leafKeyPem;
    }
    void SetUp() override { ASSERT_TRUE(CryptoTest::initialize()); }
    void TearDown() override { Crypto::deinitialize(); }
    static void TearDownTestSuite() {
        unlink(rootFile.c_str());
        X509_free(root);
        X509_free(leaf);
        EVP_PKEY_free(rootKey);
        EVP_PKEY_free(leafKey);
    }

    static inline EVP_PKEY* rootKey = nullptr;
    static inline EVP_PKEY* leafKey = nullptr;
    static inline X509* root = nullptr;
    static inline X509* leaf = nullptr;
    static inline std::string rootPem;
    static inline std::string leafPem;
    static inline std::string leafKeyPem;
    static inline std::string rootFile;
};

TEST_F(CryptoCertificatesTest, CertificateReferences) {
    struct Case {
        std::string text;
        bool loads;
        const char* error;
        const char* commonName;  // expected subject's CN when it loads
    };
    for (const auto& c : std::vector<Case>{
             {rootPem, true, "", "Test Root"},
             {withCrLf(rootPem), true, "", "Test Root"},
             {"@" + rootFile, true, "", "Test Root"},
             {"@file://" + rootFile, true, "", "Test Root"},
             {"@certstore://leaf-id", true, "", "leaf.example"},
             {"@certstore://missing", false, "PEM_read_bio_X509() failed", nullptr},
             {"@http://" + rootFile, false, "PEM_read_bio_X509() failed", nullptr},
             {"@/nonexistent/tessal.pem", false, "PEM_read_bio_X509() failed", nullptr},
             {"garbage", false, "PEM_read_bio_X509() failed", nullptr},
         }) {
        SCOPED_TRACE(c.text.substr(0, 40));
        X509* cert = nullptr;
        EVP_PKEY* publicKey = nullptr;
        std::string error;
        ASSERT_EQ(Crypto::loadCertificateAndKey(c.text.c_str(), nullptr, &cert, &publicKey, nullptr, error), c.loads);
        EXPECT_EQ(error, c.error);
        if (c.loads) {
            ASSERT_NE(cert, nullptr);
            EXPECT_NE(publicKey, nullptr);
            ConfigurationObjects::CertificateDescriptor d;
            ASSERT_TRUE(Crypto::getCertificateDescriptor(cert, d));
            EXPECT_EQ(d.subjectElements.back().value, c.commonName);
        } else {
            EXPECT_EQ(cert, nullptr);
            EXPECT_EQ(publicKey, nullptr);
        }
        Crypto::releaseCertificate(cert);
        Crypto::releasePrivateKey(publicKey);
    }
}

TEST_F(CryptoCertificatesTest, ResolvedTextsAreNormalised) {
    std::string text = "@" + rootFile;
    Crypto::resolveCertificateReference(text);
    EXPECT_EQ(text, rootPem);

    std::string unknownScheme = "@https://example.invalid/x";
    Crypto::resolveCertificateReference(unknownScheme);
    EXPECT_EQ(unknownScheme, "@https://example.invalid/x");

    std::string key = "@certstore://leaf-id";
    Crypto::resolvePrivateKeyReference(key);
    EXPECT_EQ(key, leafKeyPem);
    std::string missing = "@certstore://nothing";
    Crypto::resolvePrivateKeyReference(missing);
    EXPECT_EQ(missing, "");
}

TEST_F(CryptoCertificatesTest, CertificateAndKeyLoadTogether) {
    struct Case {
        std::string keyText;
        bool loads;
        const char* error;
        bool keyOut;
    };
    for (const auto& c : std::vector<Case>{
             {leafKeyPem, true, "", true},
             {withCrLf(leafKeyPem), true, "", true},
             {"@certstore://leaf-id", true, "", true},
             {"", true, "", false},
             {"@certstore://missing", false, "PEM_read_bio_PrivateKey() failed", false},
             {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", false,
              "PEM_read_bio_PrivateKey() failed", false},
         }) {
        SCOPED_TRACE(c.keyText.substr(0, 30));
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
        std::string error;
        ASSERT_EQ(Crypto::loadCertificateAndKey(leafPem.c_str(), c.keyText.c_str(), &cert, nullptr, &key, error),
                  c.loads);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(cert != nullptr, c.loads);
        EXPECT_EQ(key != nullptr, c.keyOut);
        if (key != nullptr) {
            EXPECT_EQ(X509_check_private_key(cert, key), 1);
        }
        Crypto::releaseCertificate(cert);
        Crypto::releasePrivateKey(key);
    }

    std::string untouched = "kept";
    X509* cert = reinterpret_cast<X509*>(this);
    EXPECT_FALSE(Crypto::loadCertificateAndKey("", nullptr, &cert, nullptr, nullptr, untouched));
    EXPECT_EQ(untouched, "kept");
    EXPECT_EQ(cert, nullptr);
}

// An encrypted key is refused like an unreadable one: nothing asks for its
// pass phrase. Standard input is a pipe held open meanwhile, so a prompt would
// block the load (the test then closes the pipe and fails).
TEST_F(CryptoCertificatesTest, EncryptedKeyFailsWithoutAskingForAPassPhrase) {
    auto encryptedPem = [](bool pkcs8) {
        BIO* b = BIO_new(BIO_s_mem());
        const char* passPhrase = "secret";
        if (pkcs8) {
            PEM_write_bio_PKCS8PrivateKey(b, leafKey, EVP_aes_256_cbc(), passPhrase, 6, nullptr, nullptr);
        } else {
            PEM_write_bio_PrivateKey_traditional(
                b, leafKey, EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(passPhrase), 6, nullptr, nullptr);
        }
        char* data = nullptr;
        long n = BIO_get_mem_data(b, &data);
        std::string pem(data, static_cast<size_t>(n));
        BIO_free(b);
        return pem;
    };
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const int savedStdin = dup(STDIN_FILENO);
    ASSERT_GE(savedStdin, 0);
    ASSERT_EQ(dup2(pipeEnds[0], STDIN_FILENO), STDIN_FILENO);
    for (bool pkcs8 : {true, false}) {
        SCOPED_TRACE(pkcs8 ? "PKCS#8" : "traditional");
        const std::string keyPem = encryptedPem(pkcs8);
        ASSERT_NE(keyPem.find("ENCRYPTED"), std::string::npos);
        auto load = std::async(std::launch::async, [&keyPem] {
            X509* cert = nullptr;
            EVP_PKEY* key = nullptr;
            std::string error;
            const bool loaded =
                Crypto::loadCertificateAndKey(leafPem.c_str(), keyPem.c_str(), &cert, nullptr, &key, error);
            Crypto::releaseCertificate(cert);
            Crypto::releasePrivateKey(key);
            return std::make_pair(loaded, error);
        });
        if (load.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            close(pipeEnds[1]);  // end the prompt's read
            pipeEnds[1] = -1;
            ADD_FAILURE() << "the load waited for a pass phrase";
        }
        const auto [loaded, error] = load.get();
        EXPECT_FALSE(loaded);
        EXPECT_EQ(error, "PEM_read_bio_PrivateKey() failed");
        if (pipeEnds[1] < 0) {
            break;
        }
    }
    dup2(savedStdin, STDIN_FILENO);
    close(savedStdin);
    close(pipeEnds[0]);
    if (pipeEnds[1] >= 0) {
        close(pipeEnds[1]);
    }
}

TEST_F(CryptoCertificatesTest, RootDescriptor) {
    ConfigurationObjects::CertificateDescriptor d;
    ASSERT_TRUE(Crypto::getCertificateDescriptor(root, d));
    EXPECT_EQ(d.subject, "/C=US/O=Tessal Test/CN=Test Root");
    EXPECT_EQ(d.issuer, d.subject);
    ASSERT_EQ(d.subjectElements.size(), 3u);
    EXPECT_EQ(d.subjectElements[0].name, "C");
    EXPECT_EQ(d.subjectElements[0].value, "US");
    EXPECT_EQ(d.subjectElements[1].name, "O");
    EXPECT_EQ(d.subjectElements[1].value, "Tessal Test");
    EXPECT_EQ(d.subjectElements[2].name, "CN");
    EXPECT_EQ(d.subjectElements[2].value, "Test Root");
    EXPECT_EQ(d.issuerElements.size(), 3u);
    EXPECT_TRUE(d.selfSigned);
    EXPECT_EQ(d.version, 3);
    EXPECT_EQ(d.serial, "01");
    EXPECT_EQ(d.certificatePem, rootPem);
    EXPECT_EQ(d.publicKeyPem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    EXPECT_TRUE(std::regex_match(d.notBefore, std::regex("[A-Z][a-z]{2} [ 1-3][0-9] [0-9:]{8} [0-9]{4} GMT")))
        << d.notBefore;

    // The fingerprint as the command-line tool prints it.
    ASSERT_EQ(d.fingerprint.size(), 59u);
    std::string output;
    ASSERT_TRUE(CryptoTest::runOpenSslTool("x509 -noout -fingerprint -sha1 -in " + rootFile, output));
    EXPECT_NE(output.find("=" + d.fingerprint + "\n"), std::string::npos) << output;
    EXPECT_EQ(Crypto::getCertificateFingerprint(root, ""), Crypto::getCertificateFingerprint(root, nullptr));
    EXPECT_EQ(Crypto::getCertificateFingerprint(root, "").size(), 40u);
}

TEST_F(CryptoCertificatesTest, SerialNumbers) {
    EVP_PKEY* key = CryptoTest::makeKey();
    struct Case {
        std::vector<unsigned char> serial;
        const char* separator;
        const char* expected;
    };
    std::vector<unsigned char> longSerial(300, 0xAB);  // longer than any real serial
    for (const auto& c : std::vector<Case>{
             {{0x00}, ":", ""},
             {{0x01}, ":", "01"},
             {{0x0A, 0x0B, 0x0C}, ":", "0A:0B:0C"},
             {{0x0A, 0x0B, 0x0C}, "", "0A0B0C"},
             {{0x0A, 0x0B, 0x0C}, "-", "0A-0B-0C"},
         }) {
        X509* cert = CryptoTest::makeCertificate({{"CN", "s"}}, c.serial, key);
        EXPECT_EQ(Crypto::getCertificateSerialNumber(cert, c.separator), c.expected);
        X509_free(cert);
    }
    X509* big = CryptoTest::makeCertificate({{"CN", "s"}}, longSerial, key);
    EXPECT_EQ(Crypto::getCertificateSerialNumber(big, ":").size(), 300u * 3 - 1);
    X509_free(big);
    EVP_PKEY_free(key);
    EXPECT_EQ(Crypto::getCertificateSerialNumber(nullptr, ":"), "");
    EXPECT_EQ(Crypto::getCertificateFingerprint(nullptr, ":"), "");
}

TEST_F(CryptoCertificatesTest, LeafDescriptionText) {
    ConfigurationObjects::CertificateDescriptor d;
    ASSERT_TRUE(Crypto::getCertificateDescriptor(leaf, d));
    EXPECT_FALSE(d.selfSigned);
    EXPECT_EQ(d.issuer, "/C=US/O=Tessal Test/CN=Test Root");
    std::string text = Crypto::describeCertificate(leaf);
    EXPECT_EQ(text,
              "subject..........: [/CN=leaf.example]\n"
              "issuer...........: [/C=US/O=Tessal Test/CN=Test Root]\n"
              "selfSigned.......: [0]\n"
              "version..........: [3]\n"
              "notBefore........: [" +
                  d.notBefore +
                  "]\n"
                  "notAfter.........: [" +
                  d.notAfter +
                  "]\n"
                  "serial...........: [0A:0B:0C]\n"
                  "fingerprint......: [" +
                  d.fingerprint + "]");
    EXPECT_NE(Crypto::describeCertificate(root).find("\nselfSigned.......: [1]\n"), std::string::npos);
    EXPECT_EQ(Crypto::describeCertificate(nullptr), "null certificate");
    EXPECT_EQ(Crypto::describeCertificatePem(leafPem.c_str()), text);
    EXPECT_EQ(Crypto::describeCertificatePem(""), "");
    EXPECT_EQ(Crypto::describeCertificatePem("@certstore://missing"), "PEM_read_bio_X509() failed");
    EXPECT_FALSE(Crypto::getCertificateDescriptor(nullptr, d));
}

TEST_F(CryptoCertificatesTest, BundlesSplitIntoLists) {
    const std::string third = CryptoTest::toPem(leaf);
    struct Case {
        std::string text;
        size_t count;  // 0: no list
    };
    std::string noFinalNewline = rootPem.substr(0, rootPem.size() - 1);
    for (const auto& c : std::vector<Case>{
             {leafPem + "garbage between\n" + rootPem + "\n\n more garbage " + third, 3},
             {withCrLf(leafPem + rootPem), 2},
             {leafPem + noFinalNewline, 2},
             {noFinalNewline, 1},
             {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + rootPem, 1},
             {leafPem + "-----BEGIN CERTIFICATE-----\nMIIB", 1},
             {"no certificates at all", 0},
             {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----", 0},
             {"", 0},
         }) {
        SCOPED_TRACE(c.text.substr(0, 30));
        Crypto::CertificateList* list = Crypto::certificateListFromPem(c.text.c_str());
        if (c.count == 0) {
            EXPECT_EQ(list, nullptr);
        } else {
            ASSERT_NE(list, nullptr);
            EXPECT_EQ(list->size(), c.count);
        }
        Crypto::deleteCertificateList(list);
    }

    Crypto::CertificateList* list = Crypto::certificateListFromPem(("@" + rootFile).c_str());
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(X509_cmp(list->front(), root), 0);
    Crypto::clearCertificateList(list);
    EXPECT_TRUE(list->empty());
    Crypto::deleteCertificateList(list);
    Crypto::deleteCertificateList(nullptr);
    EXPECT_EQ(Crypto::certificateListFromPem(nullptr), nullptr);
}

TEST_F(CryptoCertificatesTest, PemConversionsRoundTrip) {
    EXPECT_EQ(Crypto::certificateToPem(leaf), leafPem);
    std::string keyPem = Crypto::privateKeyToPem(leafKey);
    EXPECT_EQ(keyPem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    std::string error;
    ASSERT_TRUE(Crypto::loadCertificateAndKey(leafPem.c_str(), keyPem.c_str(), &cert, nullptr, &key, error));
    EXPECT_EQ(EVP_PKEY_eq(key, leafKey), 1);
    EXPECT_EQ(Crypto::publicKeyToPem(leafKey), Crypto::publicKeyToPem(key));
    Crypto::releaseCertificate(cert);
    Crypto::releasePrivateKey(key);
    EXPECT_EQ(Crypto::certificateToPem(nullptr), "");
    EXPECT_EQ(Crypto::privateKeyToPem(nullptr), "");
    EXPECT_EQ(Crypto::publicKeyToPem(nullptr), "");

    X509** holder = new X509*(X509_dup(leaf));
    Crypto::deleteCertificateHolder(holder);  // leak-checked under the sanitizer
}

TEST_F(CryptoCertificatesTest, Pkcs12Blobs) {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    std::string error;

    ByteArray full = pkcs12Blob("secret", leafKey, leaf, {root});
    ASSERT_TRUE(Crypto::parsePkcs12(full, "secret", &cert, &key, error));
    EXPECT_EQ(X509_cmp(cert, leaf), 0);
    EXPECT_EQ(EVP_PKEY_eq(key, leafKey), 1);
    Crypto::releaseCertificate(cert);
    Crypto::releasePrivateKey(key);

    // Only CA certificates: the last one stands in for the certificate.
    ByteArray casOnly = pkcs12Blob("secret", nullptr, nullptr, {leaf, root});
    ASSERT_TRUE(Crypto::parsePkcs12(casOnly, "secret", &cert, &key, error));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_cmp(cert, root), 0);
    EXPECT_EQ(key, nullptr);
    Crypto::releaseCertificate(cert);

    EXPECT_FALSE(Crypto::parsePkcs12(full, "wrong", &cert, &key, error));
    EXPECT_EQ(error, "PKCS12_parse() failed");
    EXPECT_EQ(cert, nullptr);
    EXPECT_EQ(key, nullptr);

    ByteArray garbage("not pkcs12", 10);
    EXPECT_FALSE(Crypto::parsePkcs12(garbage, "secret", &cert, &key, error));
    EXPECT_EQ(error, "d2i_PKCS12_bio() failed");
}

TEST(ByteArrayTest, GrowsToExactSize) {
    ByteArray a;
    EXPECT_EQ(a.capacity(), 0u);
    a.append("abc", 3);
    EXPECT_EQ(a.capacity(), 3u);
    a.append("de", 2);
    EXPECT_EQ(a.capacity(), 5u);
    EXPECT_EQ(a.length(), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.data()), a.length()), "abcde");
    a.append(nullptr, 4);
    EXPECT_EQ(a.length(), 5u);
    ByteArray b(std::move(a));
    EXPECT_EQ(a.length(), 0u);
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(b.length(), 5u);
    b.reset();
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(b.data(), nullptr);
}

}  // namespace
