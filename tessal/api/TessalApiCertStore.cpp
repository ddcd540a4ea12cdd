// The flat API's certificate-store, encryption, certificate and signature
// calls. All run on the caller's thread and need no initialisation (an
// application may open its store before it initialises the engine, which then
// uses it). The library's store guards itself; other store files are opened
// for the one call.

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/base/Logging.h"
#include "common/base/UtilsText.h"
#include "common/crypto/CertStore.h"
#include "common/crypto/CryptoCertificates.h"
#include "common/crypto/Digester.h"
#include "common/crypto/Transformer.h"
#include "config/CertificateDescriptors.h"
#include "config/EnginePolicySecurity.h"
#include "tessal/api/TessalApi.h"
#include "tessal/api/TessalApiInternal.h"

using namespace ApiInternal;

namespace {

constexpr const char* kTessalApiCertStoreTag = "====TessalInterface====";
// AES-256-CBC with padding.
constexpr int32_t kCipherMode = 1;
// The key length in bits for AES-256.
constexpr size_t kKeyBits = 256;
// The IV and at most one block of padding.
constexpr size_t kEncryptionOverhead = 32;

// Lets every call pass null strings on as empty ones.
const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

int storeResult(bool ok) {
    return ok ? TESSAL_RESULT_OK : TESSAL_RESULT_GENERAL_FAILURE;
}

// The calling thread's result text, emptied, for a text call.
std::string& freshResultText() {
    std::string& text = threadResultText();
    text.clear();
    return text;
}

// A descriptor as compact JSON; "{}" when it cannot be written.
template <typename Descriptor>
std::string compactOrBraces(const Descriptor& descriptor) {
    std::string text = descriptor.serialize();
    return text.empty() ? std::string("{}") : text;
}

// The descriptor of one certificate; false when it cannot be made.
bool describeCertificate(X509* certificate, std::string& out) {
    ConfigurationObjects::CertificateDescriptor descriptor;
    if (!Crypto::getCertificateDescriptor(certificate, descriptor)) {
        return false;
    }
    out = compactOrBraces(descriptor);
    return true;
}

int transformWithPassword(bool encrypt, const uint8_t* input, size_t size, uint8_t* output, const char* password) {
    // Null input is allowed only for zero bytes, and sizes above INT_MAX minus the overhead are
    // refused, so the result fits the int return.
    if ((input == nullptr && size != 0) || output == nullptr || size > INT_MAX - kEncryptionOverhead) {
        return TESSAL_RESULT_GENERAL_FAILURE;
    }
    std::unique_ptr<uint8_t[]> key;
    // A password that cannot be turned into a key fails before any cipher is made.
    if (!Crypto::deriveKeyFromHexPassword(password, key)) {
        return TESSAL_RESULT_GENERAL_FAILURE;
    }
    // Encryption and decryption use the same mode and key length, so one password round-trips.
    std::unique_ptr<Crypto::Transformer> transformer = encrypt ? Crypto::newEncryptor(kCipherMode, key.get(), kKeyBits)
                                                               : Crypto::newDecryptor(kCipherMode, key.get(), kKeyBits);
    if (transformer == nullptr) {
        TESSAL_LOGE(kTessalApiCertStoreTag, "%s", encrypt ? "newEncryptor failed" : "newDecryptor failed");
        return TESSAL_RESULT_GENERAL_FAILURE;
    }
    const size_t written = transformer->transform(input, size, 0, output);
    // The result is the byte count written; zero bytes count as failure.
    return written > 0 ? static_cast<int>(written) : TESSAL_RESULT_GENERAL_FAILURE;
}

}  // namespace

// ---- Encryption ----

int tessalEncrypt(const uint8_t* input, size_t size, uint8_t* output, const char* passwordHexByteString) {
    return transformWithPassword(true, input, size, output, passwordHexByteString);
}

int tessalDecrypt(const uint8_t* input, size_t size, uint8_t* output, const char* passwordHexByteString) {
    return transformWithPassword(false, input, size, output, passwordHexByteString);
}

// ---- The library's certificate store ----

int tessalCreateCertStore(const char* fileName, const char* passwordHexByteString) {
    // A null file name or password reaches the store as an empty string.
    return storeResult(processCertStore().create(orEmpty(fileName), orEmpty(passwordHexByteString)));
}

int tessalOpenCertStore(const char* fileName, const char* passwordHexByteString) {
    return storeResult(processCertStore().load(orEmpty(fileName), orEmpty(passwordHexByteString)));
}

int tessalOpenCertStoreFromMemory(const uint8_t* image, size_t size, const char* passwordHexByteString) {
    return storeResult(processCertStore().loadFromMemory(image, size, orEmpty(passwordHexByteString)));
}

int tessalCloseCertStore(void) {
    // Closing always reports success.
    processCertStore().close();
    return TESSAL_RESULT_OK;
}

int tessalSetCertStoreCertificateTags(const char* id, const char* tags) {
    return storeResult(processCertStore().setCertificateTags(orEmpty(id), orEmpty(tags)));
}

int tessalSetCertStoreCertificatePem(const char* id, const char* certificatePem, const char* privateKeyPem,
                                     const char* tags) {
    return storeResult(
        processCertStore().setCertificate(orEmpty(id), orEmpty(certificatePem), orEmpty(privateKeyPem), orEmpty(tags)));
}

int tessalSetCertStoreCertificateP12(const char* id, const uint8_t* data, size_t size, const char* password,
                                     const char* tags) {
    return storeResult(
        processCertStore().setCertificateFromPkcs12(orEmpty(id), data, size, orEmpty(password), orEmpty(tags)));
}

int tessalDeleteCertStoreCertificate(const char* id) {
    return storeResult(processCertStore().deleteCertificate(orEmpty(id)));
}

const char* tessalGetCertStoreCertificatePem(const char* id) {
    std::string& text = freshResultText();
    // On failure the text is cleared, so the caller gets an empty string rather than partial
    // output.
    if (!processCertStore().getCertificatePemById(orEmpty(id), text)) {
        text.clear();
    }
    return text.c_str();
}

const char* tessalGetCertStoreDescriptor(void) {
    std::string& text = freshResultText();
    ConfigurationObjects::CertStoreDescriptor descriptor;
    // Without an open store the descriptor comes back cleared: that empty
    // store is the answer.
    (void)processCertStore().getDescriptor(descriptor, true);
    text = compactOrBraces(descriptor);
    return text.c_str();
}

// ---- Other store files ----

const char* tessalQueryCertStoreContents(const char* fileName, const char* passwordHexByteString) {
    // On failure to load, the empty text is returned and the file name is logged.
    std::string& text = freshResultText();
    CertStore store;
    if (!store.load(orEmpty(fileName), orEmpty(passwordHexByteString))) {
        TESSAL_LOGE(kTessalApiCertStoreTag, "cannot load certificate store '%s'", orEmpty(fileName));
        return text.c_str();
    }
    ConfigurationObjects::CertStoreDescriptor descriptor;
    if (!store.getDescriptor(descriptor, true)) {
        TESSAL_LOGE(kTessalApiCertStoreTag, "failed to obtain descriptor for certificate store '%s'",
                    orEmpty(fileName));
    } else {
        text = compactOrBraces(descriptor);
    }
    // The temporary store is closed before the text is returned.
    store.close();
    return text.c_str();
}

int tessalImportCertStoreElementFromCertStore(const char* newId, const char* sourceId, const char* sourceFileName,
                                              const char* sourcePasswordHexByteString, const char* tags) {
    CertStore source;
    if (!source.load(orEmpty(sourceFileName), orEmpty(sourcePasswordHexByteString))) {
        return TESSAL_RESULT_GENERAL_FAILURE;
    }
    std::string takenTags = orEmpty(tags);
    // Without caller-supplied tags, the tags of the source element with the same id are copied, if
    // found.
    if (takenTags.empty()) {
        ConfigurationObjects::CertStoreDescriptor descriptor;
        if (source.getDescriptor(descriptor, false)) {
            for (const auto& element : descriptor.certificates) {
                if (element.id == orEmpty(sourceId)) {
                    takenTags = element.tags;
                    break;
                }
            }
        }
    }
    std::string certificate;
    std::string key;
    // Both certificate and private key must be present and non-empty; the source is closed before
    // the library's store is written.
    const bool complete = source.getCertificatePemById(orEmpty(sourceId), certificate) &&
                          source.getPrivateKeyPemById(orEmpty(sourceId), key) && !certificate.empty() && !key.empty();
    source.close();
    if (!complete) {
        return TESSAL_RESULT_GENERAL_FAILURE;
    }
    return storeResult(
        processCertStore().setCertificate(orEmpty(newId), certificate.c_str(), key.c_str(), takenTags.c_str()));
}

// ---- Certificates and signatures ----

const char* tessalGetCertificateDescriptorFromPem(const char* pem) {
    std::string& text = freshResultText();
    // A certificate that parses is released whether or not it could be described.
    if (X509* certificate = Crypto::certificateFromPem(orEmpty(pem))) {
        if (!describeCertificate(certificate, text)) {
            text.clear();
        }
        Crypto::releaseCertificate(certificate);
    }
    return text.c_str();
}

const char* tessalGetArrayOfCertificateDescriptorsFromPem(const char* pem) {
    std::string& text = freshResultText();
    Crypto::CertificateList* list = Crypto::certificateListFromPem(orEmpty(pem));
    if (list == nullptr) {
        return text.c_str();
    }
    std::string array;
    // Certificates that cannot be described are skipped; for two certificates where only the
    // second fails, the text is "[" + first + "]", and when none succeed it stays empty rather
    // than "[]".
    for (X509* certificate : *list) {
        std::string one;
        if (describeCertificate(certificate, one)) {
            array += array.empty() ? "[" : ",";
            array += one;
        }
    }
    Crypto::deleteCertificateList(list);
    if (!array.empty()) {
        text = array + "]";
    }
    return text.c_str();
}

const char* tessalSignDataUsingCertificate(const uint8_t* data, size_t size, const char* certificateJson) {
    std::string& text = freshResultText();
    ConfigurationObjects::SecurityCertificate pair;
    const char* json = orEmpty(certificateJson);
    // An empty or unparsable text yields an empty result.
    if (*json == '\0' || !pair.deserialize(json)) {
        // The text carries a private key: never shown.
        TESSAL_LOGE(kTessalApiCertStoreTag, "cannot deserialize certificate JSON of %zu bytes", strlen(json));
        return text.c_str();
    }
    uint8_t* signature = nullptr;
    size_t signatureLength = 0;
    std::string error;
    if (!Crypto::signUsingCertificatePem(data, size, pair.certificate.c_str(), pair.key.c_str(), &signature,
                                         &signatureLength, error)) {
        return text.c_str();
    }
    ConfigurationObjects::SecureSignature result;
    result.certificate = pair.certificate;
    Crypto::resolveCertificateReference(result.certificate);
    // The signature is returned as hex next to the certificate.
    result.signature = Utils::bytesToHex(signature, signatureLength);
    delete[] signature;
    text = compactOrBraces(result);
    return text.c_str();
}

int tessalVerifyDataSignature(const uint8_t* data, size_t size, const char* signatureJson) {
    ConfigurationObjects::SecureSignature signature;
    const char* json = orEmpty(signatureJson);
    // Missing or unparsable JSON is reported as invalid parameters, not as a failed match.
    if (*json == '\0' || !signature.deserialize(json)) {
        TESSAL_LOGE(kTessalApiCertStoreTag, "cannot deserialize '%s'", json);
        return TESSAL_RESULT_INVALID_PARAMETERS;
    }
    Crypto::Verifier verifier;
    if (!verifier.initialize(signature.certificate.c_str())) {
        TESSAL_LOGE(kTessalApiCertStoreTag, "verifier cannot open certificate from '%s'", json);
        return TESSAL_RESULT_INVALID_PARAMETERS;
    }
    // Half the hex length plus one byte, so 512 hex characters get a 257-byte buffer; the decoded
    // length is passed on to verify.
    std::vector<uint8_t> bytes(signature.signature.size() / 2 + 1);
    const size_t length = Utils::hexToBytes(signature.signature.c_str(), bytes.data());
    // Null data counts only when size is 0; otherwise the signature is reported as not matching.
    const bool matches =
        (data != nullptr || size == 0) && verifier.update(data, size) && verifier.verify(bytes.data(), length);
    return matches ? TESSAL_RESULT_OK : TESSAL_RESULT_GENERAL_FAILURE;
}
