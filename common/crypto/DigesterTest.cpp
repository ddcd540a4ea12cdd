/*
 * Tests the hashing and signing code. MD5 and SHA-256 are checked against fixed digests. Streaming
 * signatures made with EC and RSA keys are checked by the Verifier, by one-shot signing and by the
 * command-line tool. Signing also runs through stored references, and failures must leave every
 * output cleared. The fixture initialises the crypto layer before each test and deinitialises it
 * afterwards, so every test starts from a fresh state.
 */
#include "common/crypto/Digester.h"

#include <gtest/gtest.h>

#include <openssl/rsa.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/base/UtilsText.h"
#include "common/crypto/CryptoCertificates.h"
#include "common/crypto/CryptoTestSupport.h"

namespace {

// A certificate and its private key as PEM texts, the form Signer, Verifier and the one-shot
// functions accept.
struct DigesterIdentity {
    std::string certificatePem;
    std::string privateKeyPem;
};

// Wraps the key in a certificate with subject CN "signer" and returns both as PEM. It frees key,
// so callers pass a fresh key and must not free it again.
DigesterIdentity makeIdentity(EVP_PKEY* key) {
    X509* cert = CryptoTest::makeCertificate({{"CN", "signer"}}, {0x01}, key);
    DigesterIdentity id{CryptoTest::toPem(cert), CryptoTest::toPem(key)};
    // The PEM texts are already held as strings, so the OpenSSL objects can be freed before
    // returning.
    X509_free(cert);
    EVP_PKEY_free(key);
    return id;
}

class DigesterTest : public ::testing::Test {
protected:
    // An assertion in SetUp stops the test at once when the crypto layer cannot start.
    void SetUp() override { ASSERT_TRUE(CryptoTest::initialize()); }
    void TearDown() override { Crypto::deinitialize(); }
};

// The byte count streamed on failure tells which case failed without printing long inputs.
TEST_F(DigesterTest, Md5KnownDigests) {
    struct Case {
        std::string data;
        std::string hex;
    };
    // The 80-digit case is longer than one block: 80 bytes plus the 0x80 byte and the 8-byte
    // length is 89 bytes, which pads to 128, so two 64-byte blocks are hashed.
    const std::vector<Case> cases = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        // 55, 56 and 64 bytes: the padding boundaries.
        {std::string(55, 'a'), "EF1772B6DFF9A122358552954AD0DF65"},
        {std::string(56, 'a'), "3B0C8AC703F828B04C6C197006D17218"},
        {std::string(64, 'a'), "014842D480B571495A4A0363793F7367"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Crypto::md5Hex(c.data.data(), c.data.size()), c.hex) << c.data.size();
    }
}

// A finalize straight after initialize, with no update, must still give the full 32-byte digest of
// the empty input.
TEST_F(DigesterTest, Sha256InOneAndManyPieces) {
    Crypto::Digester d;
    ASSERT_TRUE(d.initialize());
    ASSERT_TRUE(d.finalize());
    EXPECT_EQ(d.getDigestSize(), 32U);
    EXPECT_EQ(d.getDigestHex(), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");

    // Reusable after reset; updates in chunks give the digest of the whole.
    d.reset();
    // The header says reset keeps the hex text, so only the size and the digest pointer are
    // checked here.
    EXPECT_EQ(d.getDigestSize(), 0U);
    EXPECT_EQ(d.getDigest(), nullptr);
    ASSERT_TRUE(d.initialize());
    // Feeding "a" and then "bc" must give the digest of "abc" in one piece, which shows that
    // update calls are concatenated.
    ASSERT_TRUE(d.update("a", 1));
    ASSERT_TRUE(d.update("bc", 2));
    ASSERT_TRUE(d.finalize());
    EXPECT_EQ(d.getDigestHex(), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    // The hex text is the upper-case hex of the raw digest bytes, which Utils::bytesToHex
    // reproduces.
    EXPECT_EQ(Utils::bytesToHex(d.getDigest(), d.getDigestSize()), d.getDigestHex());

    // A Digester that was never initialised has no context, so update and finalize return false
    // instead of hashing.
    Crypto::Digester fresh;
    EXPECT_FALSE(fresh.update("a", 1));
    EXPECT_FALSE(fresh.finalize());
}

// Runs the same round trip for an EC and an RSA identity. Each signature is verified in-process,
// rejected for changed data, matched by one-shot signing, and accepted by the command-line tool.
TEST_F(DigesterTest, SignAndVerifyWithRsaAndEcKeys) {
    const std::string data = "the quick brown fox jumps over the lazy dog";
    std::vector<std::pair<std::string, DigesterIdentity>> identities;
    identities.emplace_back("EC", makeIdentity(CryptoTest::makeKey()));
    identities.emplace_back("RSA", makeIdentity(EVP_RSA_gen(2048)));

    for (const auto& [kind, id] : identities) {
        // Failures inside the loop are labelled with the key kind.
        SCOPED_TRACE(kind);
        Crypto::Signer signer;
        ASSERT_TRUE(signer.initialize(id.certificatePem.c_str(), id.privateKeyPem.c_str()));
        // The split at byte 10 makes the signature cover two updates, while the verifier gets the
        // whole text in one call; a match shows the split does not change what is signed.
        ASSERT_TRUE(signer.update(data.data(), 10));
        ASSERT_TRUE(signer.update(data.data() + 10, data.size() - 10));
        ASSERT_TRUE(signer.finalize());
        EXPECT_EQ(signer.getCertificatePem(), id.certificatePem);
        // Copies the signature bytes into a vector, which is later used for verification and for
        // the file given to the tool.
        std::vector<uint8_t> signature(signer.getSignature(), signer.getSignature() + signer.getSignatureLength());
        EXPECT_EQ(Utils::bytesToHex(signature.data(), signature.size()), signer.getSignatureHex());

        Crypto::Verifier verifier;
        ASSERT_TRUE(verifier.initialize(id.certificatePem.c_str()));
        ASSERT_TRUE(verifier.update(data.data(), data.size()));
        EXPECT_TRUE(verifier.verify(signature.data(), signature.size()));

        std::string changed = data;
        // Flipping the low bit of byte 5 changes one character, so the earlier signature must no
        // longer verify.
        changed[5] ^= 0x01;
        // Calling initialize again restarts the verifier with new data; there is no reset call
        // between rounds.
        ASSERT_TRUE(verifier.initialize(id.certificatePem.c_str()));
        ASSERT_TRUE(verifier.update(changed.data(), changed.size()));
        EXPECT_FALSE(verifier.verify(signature.data(), signature.size()));

        // One-shot signing verifies with the same verifier.
        uint8_t* oneShot = nullptr;
        size_t oneShotLength = 0;
        std::string error;
        ASSERT_TRUE(Crypto::signUsingCertificatePem(data.data(), data.size(), id.certificatePem.c_str(),
                                                    id.privateKeyPem.c_str(), &oneShot, &oneShotLength, error))
            << error;
        // The unique_ptr takes the array so that delete[] runs, as the header requires, even when
        // a later assertion leaves the loop early.
        std::unique_ptr<uint8_t[]> owned(oneShot);
        ASSERT_TRUE(verifier.initialize(id.certificatePem.c_str()));
        ASSERT_TRUE(verifier.update(data.data(), data.size()));
        EXPECT_TRUE(verifier.verify(oneShot, oneShotLength));

        // The command-line tool accepts the signature too.
        std::string pubPath, sigPath, dataPath, out;
        {
            // The tool needs the public key on its own, so it is taken out of the certificate and
            // written as PEM.
            X509* cert = Crypto::certificateFromPem(id.certificatePem.c_str());
            EVP_PKEY* pub = X509_get_pubkey(cert);
            std::string pubPem = Crypto::publicKeyToPem(pub);
            EVP_PKEY_free(pub);
            X509_free(cert);
            pubPath = CryptoTest::writeTempFile(pubPem);
            // The signature file holds the raw bytes, not hex.
            sigPath = CryptoTest::writeTempFile(std::string(signature.begin(), signature.end()));
            dataPath = CryptoTest::writeTempFile(data);
        }
        // The paths are single-quoted because the command goes through a shell.
        EXPECT_TRUE(CryptoTest::runOpenSslTool(
            "dgst -sha256 -verify '" + pubPath + "' -signature '" + sigPath + "' '" + dataPath + "'", out))
            << out;
        EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
        std::remove(pubPath.c_str());
        std::remove(sigPath.c_str());
        std::remove(dataPath.c_str());
    }
}

// Registers the identity under "digester-ref" in both the certificate store and the key store of
// the tests, so references to that name resolve to these texts.
TEST_F(DigesterTest, SignerAndVerifierReferences) {
    DigesterIdentity id = makeIdentity(CryptoTest::makeKey());
    CryptoTest::storeCertificates()["digester-ref"] = id.certificatePem;
    CryptoTest::storeKeys()["digester-ref"] = id.privateKeyPem;

    Crypto::Signer signer;
    ASSERT_TRUE(signer.initialize("@certstore://digester-ref", "@certstore://digester-ref"));
    ASSERT_TRUE(signer.update("x", 1));
    ASSERT_TRUE(signer.finalize());
    // getCertificatePem returns the resolved PEM, not the reference text that was passed in.
    EXPECT_EQ(signer.getCertificatePem(), id.certificatePem);

    Crypto::Verifier verifier;
    ASSERT_TRUE(verifier.initialize("@certstore://digester-ref"));
    ASSERT_TRUE(verifier.update("x", 1));
    EXPECT_TRUE(verifier.verify(signer.getSignature(), signer.getSignatureLength()));
}

TEST_F(DigesterTest, FailuresLeaveNothingBehind) {
    Crypto::Verifier broken;
    // A failed initialize leaves no context, so update and verify also fail instead of using
    // half-set state.
    EXPECT_FALSE(broken.initialize("not a certificate"));
    EXPECT_FALSE(broken.update("x", 1));
    EXPECT_FALSE(broken.verify("x", 1));

    DigesterIdentity id = makeIdentity(CryptoTest::makeKey());
    Crypto::Signer signer;
    EXPECT_FALSE(signer.initialize(id.certificatePem.c_str(), nullptr));  // no key, nothing to sign with
    EXPECT_FALSE(signer.update("x", 1));
    EXPECT_FALSE(signer.finalize());
    // A key of another pair would sign what the certificate never verifies.
    DigesterIdentity other = makeIdentity(CryptoTest::makeKey());
    // This initialize fails too, and update is still refused afterwards.
    EXPECT_FALSE(signer.initialize(id.certificatePem.c_str(), other.privateKeyPem.c_str()));
    EXPECT_FALSE(signer.update("x", 1));

    // The outputs start as a non-null dummy pointer and 99. The checks below then show that the
    // function clears them itself rather than leaving them untouched.
    uint8_t* signature = reinterpret_cast<uint8_t*>(1);
    size_t length = 99;
    std::string error;
    EXPECT_FALSE(Crypto::signUsingCertificate("x", 1, nullptr, nullptr, &signature, &length, error));
    EXPECT_EQ(error, "signUsingCertificate(): cert or privateKey is nullptr");
    EXPECT_EQ(signature, nullptr);
    EXPECT_EQ(length, 0U);

    error.clear();
    // "garbage" cannot be loaded as a certificate. The test expects some error text and a null
    // signature, but no exact wording.
    EXPECT_FALSE(
        Crypto::signUsingCertificatePem("x", 1, "garbage", id.privateKeyPem.c_str(), &signature, &length, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(signature, nullptr);

    // The key of another pair: refused, not a signature no one can verify.
    signature = reinterpret_cast<uint8_t*>(1);
    length = 99;
    error.clear();
    EXPECT_FALSE(Crypto::signUsingCertificatePem("x", 1, id.certificatePem.c_str(), other.privateKeyPem.c_str(),
                                                 &signature, &length, error));
    EXPECT_EQ(error, "signUsingCertificate(): privateKey does not match cert");
    EXPECT_EQ(signature, nullptr);
    EXPECT_EQ(length, 0U);
}

}  // namespace
