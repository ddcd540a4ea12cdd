// The flat API's certificate-store, encryption, certificate and signature
// calls. Each test runs in a fresh process: the library's store is the
// process's.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/crypto/CertStore.h"
#include "common/crypto/CryptoTestSupport.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "tessal/api/TessalApi.h"
#include "tessal/api/testing/ApiTestSupport.h"

namespace {

using ApiTestSupport::inFreshProcess;
using Bytes = std::vector<uint8_t>;

// A self-signed certificate and its key, as PEM texts.
struct SigningIdentity {
    std::string certificate;
    std::string key;
    std::string publicKey;
};

// Builds a fresh key and a self-signed certificate with a one-byte serial, then copies the
// certificate, private key and public key out as PEM texts. The OpenSSL objects are freed before
// returning, so the caller owns only strings.
SigningIdentity makeSigningIdentity(const std::string& commonName, unsigned char serial) {
    EVP_PKEY* key = CryptoTest::makeKey();
    X509* certificate = CryptoTest::makeCertificate({{"CN", commonName}}, {serial}, key);
    SigningIdentity out{CryptoTest::toPem(certificate), CryptoTest::toPem(key), {}};
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, key);
    char* data = nullptr;
    // The pointer aims into the BIO's own buffer and the text is not NUL-terminated, so it is
    // copied by length before BIO_free releases it.
    const long n = BIO_get_mem_data(b, &data);
    out.publicKey.assign(data, static_cast<size_t>(n));
    BIO_free(b);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return out;
}

// Gives the {"certificate","key"} JSON text that tessalSignDataUsingCertificate takes as its
// signing pair.
std::string signingPairJson(const SigningIdentity& id) {
    return nlohmann::json{{"certificate", id.certificate}, {"key", id.key}}.dump();
}

void writeSignatureFile(const std::string& path, const void* data, size_t size) {
    // The stream is a temporary, so the file is closed and flushed at the end of this statement,
    // before any tool reads it.
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// The sealed buffer is sized as the plain size plus 32, and the five plain bytes seal to exactly
// 32 bytes. Decrypting those 32 bytes gives back 5.
TEST(TessalApiCertStoreTest, EncryptionWithHexPasswords) {
    inFreshProcess([] {
        const Bytes plain{1, 2, 3, 4, 5};
        Bytes sealed(plain.size() + 32);
        ASSERT_EQ(tessalEncrypt(plain.data(), plain.size(), sealed.data(), "0A1B2C3D"), 32);
        Bytes opened(sealed.size());
        ASSERT_EQ(tessalDecrypt(sealed.data(), 32, opened.data(), "0A1B2C3D"), 5);
        opened.resize(5);
        EXPECT_EQ(opened, plain);

        // An odd digit count, an empty text, non-hex letters and a null pointer are each refused
        // with -4, both when sealing and when opening.
        for (const char* bad : {"ABC", "", "zz", static_cast<const char*>(nullptr)}) {
            EXPECT_EQ(tessalEncrypt(plain.data(), plain.size(), sealed.data(), bad), -4) << (bad ? bad : "null");
            EXPECT_EQ(tessalDecrypt(sealed.data(), 32, opened.data(), bad), -4) << (bad ? bad : "null");
        }
        // A null output buffer is refused with -4 as well, even with a well-formed password.
        EXPECT_EQ(tessalEncrypt(plain.data(), plain.size(), nullptr, "0A1B"), -4);
        // Another password does not give the plain text back.
        Bytes wrong(sealed.size());
        const int n = tessalDecrypt(sealed.data(), 32, wrong.data(), "0A1B2C3E");
        // A wrong password may fail with -4 or may yield bytes. Clamping n at 0 keeps the compared
        // range valid for any negative result.
        EXPECT_TRUE(n == -4 || Bytes(wrong.begin(), wrong.begin() + std::max(n, 0)) != plain);
    });
}

// Signs with a PEM pair, checks the result with the API and with the openssl tool, and then sends
// in tampered, foreign and unreadable inputs.
TEST(TessalApiCertStoreTest, SignaturesMadeAndChecked) {
    inFreshProcess([] {
        TestSupport::LogCapture capture;
        TestSupport::ScratchDirectory dir;
        const SigningIdentity signer = makeSigningIdentity("signer", 7);
        const Bytes data{'t', 'e', 's', 's', 'a', 'l', 0, 1, 2};

        // The result is a JSON text that carries the signer's certificate and the signature as
        // hex, and it is empty on failure.
        const std::string signature =
            tessalSignDataUsingCertificate(data.data(), data.size(), signingPairJson(signer).c_str());
        ASSERT_FALSE(signature.empty());
        const auto parsed = nlohmann::json::parse(signature);
        EXPECT_EQ(parsed["certificate"], signer.certificate);
        const std::string hex = parsed["signature"];
        // The hex uses upper-case digits only.
        EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        EXPECT_EQ(tessalVerifyDataSignature(data.data(), data.size(), signature.c_str()), 0);

        // The stock tool agrees, with nothing but the public key.
        Bytes raw(hex.size() / 2);
        // Two hex digits make one byte, so "1F" becomes 31 and a text of 2n digits becomes n
        // bytes.
        for (size_t i = 0; i < raw.size(); i++) {
            raw[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        }
        writeSignatureFile(dir.file("data.bin"), data.data(), data.size());
        writeSignatureFile(dir.file("sig.bin"), raw.data(), raw.size());
        writeSignatureFile(dir.file("pub.pem"), signer.publicKey.data(), signer.publicKey.size());
        std::string output;
        // The stock tool checks a SHA-256 signature over the data with the public key alone. Each
        // path is single-quoted for the shell.
        EXPECT_TRUE(CryptoTest::runOpenSslTool("dgst -sha256 -verify '" + dir.file("pub.pem") + "' -signature '" +
                                                   dir.file("sig.bin") + "' '" + dir.file("data.bin") + "'",
                                               output))
            << output;

        // One byte changed, a foreign certificate, unreadable texts.
        Bytes changed = data;
        // This flips the lowest bit of the fourth byte, which turns 's' into 'r'.
        changed[3] ^= 1;
        // A signature that fails its check gives -4, while an unreadable signature text gives -1
        // (below).
        EXPECT_EQ(tessalVerifyDataSignature(changed.data(), changed.size(), signature.c_str()), -4);
        nlohmann::json foreign = parsed;
        foreign["certificate"] = makeSigningIdentity("other", 8).certificate;
        EXPECT_EQ(tessalVerifyDataSignature(data.data(), data.size(), foreign.dump().c_str()), -4);
        // "{}" parses but names no certificate. It logs one error that quotes the text.
        EXPECT_EQ(tessalVerifyDataSignature(data.data(), data.size(), "{}"), -1);
        EXPECT_EQ(
            capture.count(ILogger::Error, "====TessalInterface====", "verifier cannot open certificate from '{}'"), 1u);
        EXPECT_EQ(tessalVerifyDataSignature(data.data(), data.size(), ""), -1);
        // Malformed JSON is also -1, and its log line quotes the text.
        EXPECT_EQ(tessalVerifyDataSignature(data.data(), data.size(), "{oops"), -1);
        EXPECT_EQ(capture.count(ILogger::Error, "====TessalInterface====", "cannot deserialize '{oops'"), 1u);

        // An unreadable certificate JSON that holds a key: only its length is
        // told.
        const std::string broken = signingPairJson(signer).substr(0, signingPairJson(signer).size() - 1);
        // Dropping the closing brace makes the pair unparsable. The call gives the empty text, and
        // the log line gives only the byte count: one less than the full pair text's length.
        EXPECT_STREQ(tessalSignDataUsingCertificate(data.data(), data.size(), broken.c_str()), "");
        EXPECT_EQ(capture.count(ILogger::Error, "====TessalInterface====",
                                "cannot deserialize certificate JSON of " + std::to_string(broken.size()) + " bytes"),
                  1u);
        // The key of another pair: the empty text, not a signature that the
        // certificate it comes with never verifies.
        const SigningIdentity stranger = makeSigningIdentity("stranger", 9);
        // The certificate comes from one identity and the key from another.
        const std::string mismatched =
            nlohmann::json{{"certificate", signer.certificate}, {"key", stranger.key}}.dump();
        EXPECT_STREQ(tessalSignDataUsingCertificate(data.data(), data.size(), mismatched.c_str()), "");
        // Across all the failures above, no log line may contain "PRIVATE KEY", so no key text
        // reaches the log.
        for (const auto& line : capture.lines()) {
            EXPECT_EQ(line.text.find("PRIVATE KEY"), std::string::npos) << line.text;
        }
    });
}

// Drives the library's process-wide store through create, set, reopen (from file and from memory),
// import and delete. It also reads a second store file directly.
TEST(TessalApiCertStoreTest, TheLibrarysStoreAndOtherStoreFiles) {
    inFreshProcess([] {
        TestSupport::ScratchDirectory dir;
        const SigningIdentity a = makeSigningIdentity("alpha", 1);
        const SigningIdentity b = makeSigningIdentity("beta", 2);

        // Before any open: the empty store's descriptor.
        const auto empty = nlohmann::json::parse(tessalGetCertStoreDescriptor());
        // Before any open, the descriptor has an empty id and file name, version 0 and no
        // certificates.
        EXPECT_EQ(empty["id"], "");
        EXPECT_EQ(empty["fileName"], "");
        EXPECT_EQ(empty["version"], 0);
        EXPECT_TRUE(empty["certificates"].empty());
        // An unknown id, or a store that is not open, gives the empty text.
        EXPECT_STREQ(tessalGetCertStoreCertificatePem("a"), "");

        const std::string file = dir.file("library.certstore");
        // Creating the store with password "00AA" makes it the library's store. Later reopens must
        // give the same password.
        ASSERT_EQ(tessalCreateCertStore(file.c_str(), "00AA"), 0);
        ASSERT_EQ(tessalSetCertStoreCertificatePem("a", a.certificate.c_str(), a.key.c_str(), "one two"), 0);
        // A certificate text that is not PEM is refused with -4.
        EXPECT_EQ(tessalSetCertStoreCertificatePem("bad", "not pem", a.key.c_str(), ""), -4);
        EXPECT_EQ(tessalGetCertStoreCertificatePem("a"), a.certificate);
        // Setting tags replaces them: "one two" becomes "three".
        ASSERT_EQ(tessalSetCertStoreCertificateTags("a", "three"), 0);
        auto descriptor = nlohmann::json::parse(tessalGetCertStoreDescriptor());
        ASSERT_EQ(descriptor["certificates"].size(), 1u);
        EXPECT_EQ(descriptor["certificates"][0]["tags"], "three");
        EXPECT_EQ(descriptor["certificates"][0]["hasPrivateKey"], true);
        EXPECT_EQ(descriptor["certificates"][0]["certificatePem"], a.certificate);
        EXPECT_EQ(descriptor["fileName"], file);

        // Reopened from the file and from memory.
        EXPECT_EQ(tessalCloseCertStore(), 0);
        // After the close, no element can be read.
        EXPECT_STREQ(tessalGetCertStoreCertificatePem("a"), "");
        EXPECT_EQ(tessalOpenCertStore(file.c_str(), "00AA"), 0);
        EXPECT_EQ(tessalGetCertStoreCertificatePem("a"), a.certificate);
        std::ifstream in(file, std::ios::binary);
        // The whole file is read into memory, so the same store image can be opened without the
        // file.
        const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(tessalOpenCertStoreFromMemory(image.data(), image.size(), "00AA"), 0);
        EXPECT_EQ(tessalGetCertStoreCertificatePem("a"), a.certificate);
        // The same image with a different password is refused with -4.
        EXPECT_EQ(tessalOpenCertStoreFromMemory(image.data(), image.size(), "00AB"), -4);
        // The store is opened from the file again before the import and delete steps.
        EXPECT_EQ(tessalOpenCertStore(file.c_str(), "00AA"), 0);

        // Another store file: queried, imported from.
        const std::string other = dir.file("other.certstore");
        {
            // The store object is destroyed at the end of the block, before the API reads the
            // file.
            CertStore store;
            ASSERT_TRUE(store.create(other.c_str(), ""));
            ASSERT_TRUE(store.setCertificate("b", b.certificate.c_str(), b.key.c_str(), "bee"));
            // An element is stored with an empty key, so it holds only a certificate.
            ASSERT_TRUE(store.setCertificate("certOnly", b.certificate.c_str(), "", ""));
        }
        // A null password lists both elements of the file.
        const auto queried = nlohmann::json::parse(tessalQueryCertStoreContents(other.c_str(), nullptr));
        EXPECT_EQ(queried["certificates"].size(), 2u);
        // A missing file gives the empty text.
        EXPECT_STREQ(tessalQueryCertStoreContents(dir.file("missing").c_str(), ""), "");

        const std::string before = tessalGetCertStoreDescriptor();
        // The element without a key is refused with -4, and so is a missing source file.
        EXPECT_EQ(tessalImportCertStoreElementFromCertStore("imported", "certOnly", other.c_str(), "", nullptr), -4);
        EXPECT_EQ(tessalImportCertStoreElementFromCertStore("imported", "b", dir.file("missing").c_str(), "", ""), -4);
        // Comparing the full descriptor text shows that neither refusal left a partial change.
        EXPECT_EQ(tessalGetCertStoreDescriptor(), before) << "nothing changed";
        ASSERT_EQ(tessalImportCertStoreElementFromCertStore("imported", "b", other.c_str(), "", nullptr), 0);
        EXPECT_EQ(tessalGetCertStoreCertificatePem("imported"), b.certificate);
        descriptor = nlohmann::json::parse(tessalGetCertStoreDescriptor());
        for (const auto& element : descriptor["certificates"]) {
            if (element["id"] == "imported") {
                // The imported element takes the source element's tags, "bee", not an empty tag
                // text.
                EXPECT_EQ(element["tags"], "bee") << "the source element's tags";
            }
        }

        // A reference to the library's store resolves in a signature.
        const Bytes data{9, 8, 7};
        const std::string byReference =
            nlohmann::json{{"certificate", "@certstore://a"}, {"key", "@certstore://a"}}.dump();
        const auto signature =
            nlohmann::json::parse(tessalSignDataUsingCertificate(data.data(), data.size(), byReference.c_str()));
        // The reference resolves to the stored PEM text, and that text is what the signature
        // carries.
        EXPECT_EQ(signature["certificate"], a.certificate);

        EXPECT_EQ(tessalDeleteCertStoreCertificate("imported"), 0);
        EXPECT_STREQ(tessalGetCertStoreCertificatePem("imported"), "");
        // Deleting an id that is not in the store gives -4.
        EXPECT_EQ(tessalDeleteCertStoreCertificate("never"), -4);
    });
}

// These descriptor calls need no open store.
TEST(TessalApiCertStoreTest, CertificateDescriptors) {
    inFreshProcess([] {
        const SigningIdentity a = makeSigningIdentity("alpha", 1);
        const SigningIdentity b = makeSigningIdentity("beta", 2);
        const auto one = nlohmann::json::parse(tessalGetCertificateDescriptorFromPem(a.certificate.c_str()));
        // The subject text contains the certificate's common name.
        EXPECT_NE(one["subject"].get<std::string>().find("alpha"), std::string::npos);
        EXPECT_EQ(one["certificatePem"], a.certificate);
        EXPECT_STREQ(tessalGetCertificateDescriptorFromPem("no certificate"), "");

        const auto two = nlohmann::json::parse(
            tessalGetArrayOfCertificateDescriptorsFromPem((a.certificate + b.certificate).c_str()));
        ASSERT_TRUE(two.is_array());
        ASSERT_EQ(two.size(), 2u);
        EXPECT_NE(two[1]["subject"].get<std::string>().find("beta"), std::string::npos);
        EXPECT_STREQ(tessalGetArrayOfCertificateDescriptorsFromPem("no certificate"), "");
        // Text with no certificate and a null pointer both give the empty text.
        EXPECT_STREQ(tessalGetArrayOfCertificateDescriptorsFromPem(nullptr), "");
    });
}

}  // namespace
