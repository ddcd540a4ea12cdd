/*
 * Checks the test PKI against OpenSSL's own certificate verification, using a store that holds
 * only one root and a host name or IP address to match. Each server variant is shown to fail
 * exactly the check it was made for. The tests also check that the files on disk hold the same PEM
 * text as the object and carry owner-only modes on keys. They then check that a kept directory
 * hands its CA and client on to the next object, and that a partial or mismatched directory is
 * refused and left untouched.
 */
#include "tessal/transport/testing/TestPki.h"

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/testing/ScratchDirectoryForTests.h"

namespace {

using TestSupport::TestPki;

// Returns null when the text holds no readable certificate. The caller owns the result and frees
// it with X509_free.
X509* pemCertificate(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return certificate;
}

// The verification result of a certificate against one root, with a host
// name or an IP address to match (one of them empty).
int verify(const std::string& pem, const std::string& rootPem, const std::string& host, const std::string& ip) {
    X509* certificate = pemCertificate(pem);
    X509* root = pemCertificate(rootPem);
    X509_STORE* store = X509_STORE_new();
    // The store takes its own reference to the root, so freeing `root` below does not empty it.
    X509_STORE_add_cert(store, root);
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, store, certificate, nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
    if (!host.empty()) {
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
    if (!ip.empty()) {
        X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str());
    }
    // A failed verification reports the context's first error code. Success is folded into
    // X509_V_OK, so each case compares against one value.
    const int result = X509_verify_cert(context) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(context);
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    X509_free(root);
    X509_free(certificate);
    return result;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(TestPkiTest, EachServerVariantFailsTheCheckItIsMadeFor) {
    const TestPki& pki = TestPki::shared();
    ASSERT_TRUE(pki.valid());
    struct Case {
        TestPki::Server_t which;
        std::string host;
        std::string ip;
        int expected;
    };
    const Case cases[] = {
        {TestPki::spGood, "localhost", "", X509_V_OK},
        {TestPki::spGood, "", "127.0.0.1", X509_V_OK},
        {TestPki::spGood, "", "::1", X509_V_OK},
        {TestPki::spGood, "router.other.test", "", X509_V_ERR_HOSTNAME_MISMATCH},
        {TestPki::spOtherName, "router.other.test", "", X509_V_OK},
        {TestPki::spOtherName, "localhost", "", X509_V_ERR_HOSTNAME_MISMATCH},
        {TestPki::spOtherName, "", "127.0.0.1", X509_V_ERR_IP_ADDRESS_MISMATCH},
        {TestPki::spUnknownCa, "localhost", "", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {TestPki::spExpired, "localhost", "", X509_V_ERR_CERT_HAS_EXPIRED},
        {TestPki::spSelfSigned, "localhost", "", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.which) + " " + c.host + c.ip);
        EXPECT_EQ(verify(pki.server(c.which).certificatePem, pki.caPem(), c.host, c.ip), c.expected);
    }
    // Against its own root the unknown-CA variant verifies, so its only fault against the test CA
    // is the issuer.
    EXPECT_EQ(verify(pki.server(TestPki::spUnknownCa).certificatePem, pki.unknownCaPem(), "localhost", ""), X509_V_OK);
    // With no host and no IP set, only the chain is checked: the client certificate needs no name.
    EXPECT_EQ(verify(pki.client().certificatePem, pki.caPem(), "", ""), X509_V_OK);
}

TEST(TestPkiTest, FilesHoldThePemTexts) {
    const TestPki& pki = TestPki::shared();
    ASSERT_TRUE(pki.valid());
    EXPECT_EQ(fileText(pki.caFile()), pki.caPem());
    EXPECT_EQ(fileText(pki.unknownCaFile()), pki.unknownCaPem());
    for (int i = 0; i <= TestPki::spSelfSigned; ++i) {
        const auto& credential = pki.server(static_cast<TestPki::Server_t>(i));
        EXPECT_EQ(fileText(credential.certificateFile), credential.certificatePem);
        EXPECT_EQ(fileText(credential.keyFile), credential.keyPem);
        // rfind with start 0 only matches at position 0, so this checks that every file lies under
        // directory().
        EXPECT_EQ(credential.certificateFile.rfind(pki.directory(), 0), 0u);
    }
    EXPECT_NE(pki.client().keyPem.find("PRIVATE KEY"), std::string::npos);
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
// A failed stat gives 0, which no expected mode equals.
mode_t fileMode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A kept directory: made once with keys its owner's only, then the CA and the
// client taken again by the next object, whose new server certificate the
// first CA still verifies.
TEST(TestPkiTest, AKeptDirectoryKeepsItsCaAndClient) {
    TestSupport::ScratchDirectory scratch;
    const std::string directory = scratch.file("pki");
    std::string caPem;
    std::string clientPem;
    {
        const TestPki first(directory);
        ASSERT_TRUE(first.valid()) << first.error();
        EXPECT_FALSE(first.reused());
        EXPECT_EQ(fileMode(directory), 0700u);
        for (const auto* credential : {&first.client(), &first.server()}) {
            EXPECT_EQ(fileMode(credential->keyFile), 0600u) << credential->keyFile;
            EXPECT_EQ(fileMode(credential->certificateFile), 0644u);
        }
        EXPECT_EQ(fileMode(directory + "/ca.key"), 0600u);
        caPem = first.caPem();
        clientPem = first.client().certificatePem;
    }
    // A key file loosened by hand is put back to 0600 when it is written again.
    ::chmod((directory + "/server.key").c_str(), 0644);
    const TestPki second(directory);
    ASSERT_TRUE(second.valid()) << second.error();
    EXPECT_TRUE(second.reused());
    EXPECT_EQ(fileText(directory + "/ca.crt"), caPem);
    EXPECT_EQ(second.caPem(), caPem);
    EXPECT_EQ(second.client().certificatePem, clientPem);
    EXPECT_EQ(fileMode(directory + "/server.key"), 0600u);
    // The second object's server.crt is newly made, and verifying it against the first CA's text
    // shows it was signed by the reused CA.
    EXPECT_EQ(verify(fileText(directory + "/server.crt"), caPem, "localhost", ""), X509_V_OK);
}

// A directory holding part of a set, or a set whose parts do not belong
// together, is left alone and gives no PKI.
TEST(TestPkiTest, AnIncompleteOrMismatchedKeptDirectoryIsRefused) {
    TestSupport::ScratchDirectory scratch;
    const std::string partial = scratch.file("partial");
    std::filesystem::create_directories(partial);
    // A lone ca.crt is one of the four files without the rest, so the constructor must refuse the
    // directory and must not overwrite it.
    std::ofstream(partial + "/ca.crt") << "something of the operator's";
    const TestPki refused(partial);
    EXPECT_FALSE(refused.valid());
    EXPECT_NE(refused.error().find("part of a test PKI"), std::string::npos) << refused.error();
    EXPECT_EQ(fileText(partial + "/ca.crt"), "something of the operator's");

    const std::string mixed = scratch.file("mixed");
    { ASSERT_TRUE(TestPki(mixed).valid()); }
    // The directory already holds ca.crt, so the copy needs overwrite_existing. The copied CA does
    // not match the kept ca.key.
    std::filesystem::copy_file(TestPki::shared().caFile(), mixed + "/ca.crt",
                               std::filesystem::copy_options::overwrite_existing);
    const TestPki mismatched(mixed);
    EXPECT_FALSE(mismatched.valid());
    EXPECT_FALSE(mismatched.error().empty());
}

}  // namespace
