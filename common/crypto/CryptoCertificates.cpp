/*
 * Turns certificate and private-key text into crypto library objects, and turns those objects back
 * into PEM text and readable descriptions. The text is either inline PEM or a reference starting
 * with '@': a certificate store id, a file path or another scheme. parseReference reads the form,
 * resolveReference swaps it for the PEM it names through the lookup functions or a file read, and
 * the PEM readers parse the result. The checked loaders record in a TextCheck where a text came
 * from and why it failed, and loadIdentity merges two such checks into one log line. Returned
 * objects belong to the caller, who frees them with the release and delete functions here.
 */
#include "common/crypto/CryptoCertificates.h"

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsFiles.h"
#include "common/base/UtilsText.h"
#include "common/crypto/CertStore.h"
#include "common/crypto/CryptoInit.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace Crypto {

namespace {

const char kCertStoreScheme[] = "@certstore://";
const char kFileScheme[] = "@file://";
const char kBeginCertificate[] = "-----BEGIN CERTIFICATE-----";
const char kEndCertificate[] = "-----END CERTIFICATE-----";
// Upper bound on printed certificate times kept by timeToString.
constexpr size_t kMaxTimeText = 256;

// What a certificate or key text is: PEM given as it is, or a reference and
// where its store id or path starts. The one reading of the reference forms,
// for resolving a text and for naming it.
struct Reference {
    enum Kind_t { rkInline, rkCertStore, rkFile, rkOtherScheme };
    Kind_t kind = rkInline;
    size_t at = 0;  // the store id or path; for another scheme, just past its "://"
};

// An empty text, or one not starting with '@', stays inline with at 0.
Reference parseReference(const std::string& text) {
    Reference reference;
    if (text.empty() || text[0] != '@') {
        return reference;
    }
    const size_t scheme = text.find("://");
    if (text.rfind(kCertStoreScheme, 0) == 0) {
        reference = {Reference::rkCertStore, sizeof(kCertStoreScheme) - 1};
    } else if (scheme == std::string::npos) {
        // An '@' text with no "://" is a bare file path, so "@/etc/key.pem" reads the path from
        // index 1.
        reference = {Reference::rkFile, 1};
    } else if (text.rfind(kFileScheme, 0) == 0) {
        reference = {Reference::rkFile, sizeof(kFileScheme) - 1};
    } else {
        reference = {Reference::rkOtherScheme, scheme + 3};
    }
    return reference;
}

// How a line names the text: the store id, the path or the scheme, quoted.
// A text that holds a line break or a PEM marker is "inline text" whatever
// its first byte: it is still resolved as its form says, but such a "path"
// is the text itself (key text given inline that happens to start with '@').
std::string sourceOf(const std::string& text, const Reference& reference) {
    if (reference.kind == Reference::rkInline || text.find_first_of("\r\n") != std::string::npos ||
        text.find("-----BEGIN") != std::string::npos) {
        return "inline text";
    }
    const LimitedLog::Quoted named(reference.kind == Reference::rkOtherScheme ? text.substr(0, reference.at)
                                                                               : text.substr(reference.at));
    switch (reference.kind) {
        case Reference::rkCertStore:
            return std::string("certificate store entry '") + named.c_str() + "'";
        case Reference::rkFile:
            return std::string("file '") + named.c_str() + "'";
        default:
            return std::string("reference '") + named.c_str() + "'";
    }
}

// Replaces a file reference (the path from pathAt on) with the file's text;
// with a check, says why it could not be read.
void readReferencedFile(std::string& text, size_t pathAt, TextCheck* check) {
    // The path is copied out first because text is overwritten on the next line.
    const std::string path = text.substr(pathAt);
    int error = 0;
    text = Utils::readTextFile(path.c_str(), error);
    // A reason is set only when the file read reports an error number; the text then holds
    // whatever readTextFile returned.
    if (check != nullptr && error != 0) {
        check->reason = "unreadable (" + std::generic_category().message(error) + ")";
    }
}

// Resolves a reference in place. With a check, also says what the text names
// and, when the reference leads nowhere, why; the check never receives any of
// the text's content beyond a quoted path, store id or scheme. With a store,
// an id it does not hold is named without asking the lookup (which logs a
// line of its own).
void resolveReference(std::string& text, PemLookup_t lookup, TextCheck* check = nullptr, CertStore* store = nullptr) {
    const Reference reference = parseReference(text);
    if (check != nullptr) {
        // The source is named before resolution, because resolution replaces the reference text.
        check->source = sourceOf(text, reference);
    }
    switch (reference.kind) {
        case Reference::rkCertStore: {
            const std::string id = text.substr(reference.at);
            std::string reason;
            // With a store, a missing id is rejected without calling the lookup. isValid separates
            // an unopened store from a store that simply lacks the entry.
            if (store != nullptr && !store->hasElement(id.c_str())) {
                reason = store->isValid() ? "no such entry in the certificate store" : "no certificate store is open";
            } else if (lookup == nullptr || !lookup(id.c_str(), text)) {
                reason = "no such entry in the certificate store";
            }
            if (!reason.empty()) {
                // A failed store reference leaves the text empty, so callers never parse the
                // reference itself as PEM.
                text.clear();
                if (check != nullptr) {
                    check->reason = reason;
                }
            }
            break;
        }
        case Reference::rkFile:
            readReferencedFile(text, reference.at, check);
            break;
        case Reference::rkOtherScheme:
            // Left as it is; only the scheme is named, the rest may be anything.
            if (check != nullptr) {
                check->reason = "unsupported scheme";
            }
            break;
        case Reference::rkInline:
            break;
    }
    // Runs for every form, including inline text and failed references.
    Utils::normalizeLineEndings(text);
}

// A read-only memory stream over the text; freed by the caller.
BIO* textStream(const std::string& text) {
    // BIO_new_mem_buf takes an int length. Longer texts yield no stream, which the PEM readers
    // turn into a null object.
    if (text.size() > INT_MAX) {
        return nullptr;
    }
    // The stream reads the string's own buffer, so the text must outlive the stream.
    return BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
}

std::string drainStream(BIO* stream) {
    char* data = nullptr;
    // The pointer refers into the stream's buffer and is copied into a string before the caller
    // frees the stream.
    long length = BIO_get_mem_data(stream, &data);
    if (data == nullptr || length <= 0) {
        return std::string();
    }
    return std::string(data, static_cast<size_t>(length));
}

std::string oneLineName(const X509_NAME* name) {
    if (name == nullptr) {
        return std::string();
    }
    // With a null buffer the library allocates the text, which is freed with OPENSSL_free after
    // copying.
    char* text = X509_NAME_oneline(name, nullptr, 0);
    if (text == nullptr) {
        return std::string();
    }
    std::string result(text);
    OPENSSL_free(text);
    return result;
}

// Only the first character of the separator is used; a null or empty separator gives '\0'.
char separatorOf(const char* separator) {
    return separator != nullptr ? separator[0] : '\0';
}

// Pass-phrase callback for keys read from PEM: supplies none, so an encrypted
// key fails to load like any unreadable one. Without it the crypto library
// would prompt on the terminal or read standard input, blocking the calling
// thread (and, under the console, eating what the operator types).
int refusePassPhrase(char*, int, int, void*) {
    return -1;
}

// The first certificate of PEM text already resolved, or null.
X509* readPemCertificate(const std::string& pem) {
    X509* certificate = nullptr;
    if (BIO* stream = textStream(pem)) {
        // Only the first certificate in the text is read; any later ones are ignored.
        certificate = PEM_read_bio_X509(stream, nullptr, nullptr, nullptr);
        BIO_free(stream);
    }
    // Clears the library's error queue so a failed parse leaves no stale errors for later code
    // that inspects it.
    ERR_clear_error();
    return certificate;
}

// The unencrypted private key of PEM text already resolved, or null.
EVP_PKEY* readPemPrivateKey(const std::string& pem) {
    EVP_PKEY* key = nullptr;
    if (BIO* stream = textStream(pem)) {
        key = PEM_read_bio_PrivateKey(stream, nullptr, &refusePassPhrase, nullptr);
        BIO_free(stream);
    }
    ERR_clear_error();
    return key;
}

}  // namespace

void releaseCertificate(X509* certificate) {
    X509_free(certificate);
}

void releasePrivateKey(EVP_PKEY* key) {
    EVP_PKEY_free(key);
}

// Frees the certificate and then the heap cell holding the pointer; a null holder does nothing.
void deleteCertificateHolder(X509** holder) {
    if (holder == nullptr) {
        return;
    }
    releaseCertificate(*holder);
    delete holder;
}

// Without a check or a store, a failed store lookup just leaves the text empty, and an unsupported
// scheme stays as it is.
void resolveCertificateReference(std::string& text) {
    resolveReference(text, certificateLookup());
}

void resolvePrivateKeyReference(std::string& text) {
    resolveReference(text, privateKeyLookup());
}

// Null or empty text gives null without attempting any resolution.
X509* certificateFromPem(const char* text) {
    if (text == nullptr || *text == '\0') {
        return nullptr;
    }
    std::string pem(text);
    resolveCertificateReference(pem);
    return readPemCertificate(pem);
}

bool loadCertificateAndKey(const char* certificateText, const char* privateKeyText, X509** certificateOut,
                           EVP_PKEY** publicKeyOut, EVP_PKEY** privateKeyOut, std::string& errorText) {
    // Every requested output is cleared first, so each failure path below leaves all outputs null.
    if (certificateOut != nullptr) {
        *certificateOut = nullptr;
    }
    if (publicKeyOut != nullptr) {
        *publicKeyOut = nullptr;
    }
    if (privateKeyOut != nullptr) {
        *privateKeyOut = nullptr;
    }
    // An empty certificate text fails without setting errorText.
    if (certificateText == nullptr || *certificateText == '\0') {
        return false;
    }

    X509* certificate = certificateFromPem(certificateText);
    if (certificate == nullptr) {
        errorText = "PEM_read_bio_X509() failed";
        return false;
    }

    EVP_PKEY* publicKey = nullptr;
    if (publicKeyOut != nullptr) {
        // The public key is extracted only when requested; it is a separate reference that must be
        // freed apart from the certificate.
        publicKey = X509_get_pubkey(certificate);
        if (publicKey == nullptr) {
            errorText = "X509_get_pubkey() failed";
            releaseCertificate(certificate);
            ERR_clear_error();
            return false;
        }
    }

    EVP_PKEY* privateKey = nullptr;
    // The key is optional: with no key output or no key text, the private key stays null and the
    // call still succeeds.
    if (privateKeyOut != nullptr && privateKeyText != nullptr && *privateKeyText != '\0') {
        std::string pem(privateKeyText);
        resolvePrivateKeyReference(pem);
        privateKey = readPemPrivateKey(pem);
        // Wipes the resolved key PEM before the string releases its memory.
        OPENSSL_cleanse(pem.data(), pem.size());
        if (privateKey == nullptr) {
            errorText = "PEM_read_bio_PrivateKey() failed";
            // Frees the public key, if one was taken; EVP_PKEY_free covers public and private keys
            // alike.
            releasePrivateKey(publicKey);
            releaseCertificate(certificate);
            return false;
        }
    }

    if (certificateOut != nullptr) {
        *certificateOut = certificate;
    } else {
        // When only keys were asked for, the certificate is freed here.
        releaseCertificate(certificate);
    }
    if (publicKeyOut != nullptr) {
        *publicKeyOut = publicKey;
    }
    if (privateKeyOut != nullptr) {
        *privateKeyOut = privateKey;
    }
    return true;
}

// A null text gives null, and the list is allocated only once a certificate parses, so a bundle
// with none also gives null.
CertificateList* certificateListFromPem(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    std::string bundle(text);
    resolveCertificateReference(bundle);

    CertificateList* list = nullptr;
    size_t position = 0;
    while (position < bundle.size()) {
        // Each block runs from a BEGIN marker to the next END marker; a BEGIN without a following
        // END stops the scan.
        size_t begin = bundle.find(kBeginCertificate, position);
        if (begin == std::string::npos) {
            break;
        }
        size_t end = bundle.find(kEndCertificate, begin);
        if (end == std::string::npos) {
            break;
        }
        // The END marker is 25 characters, so blockEnd is the first position past it.
        size_t blockEnd = end + sizeof(kEndCertificate) - 1;
        std::string block = bundle.substr(begin, blockEnd - begin);
        // The character after the end marker (normally the line feed) is
        // skipped; a marker that ends the text leaves nothing to skip.
        position = std::min(blockEnd + 1, bundle.size());

        // Each block starts with the BEGIN marker, so resolution treats it as inline PEM; blocks
        // that fail to parse are skipped silently.
        X509* certificate = certificateFromPem(block.c_str());
        if (certificate != nullptr) {
            if (list == nullptr) {
                list = new CertificateList();
            }
            list->push_back(certificate);
        }
    }
    return list;
}

// Frees every certificate but keeps the list object; deleteCertificateList also frees the list. A
// null list is ignored.
void clearCertificateList(CertificateList* list) {
    if (list == nullptr) {
        return;
    }
    for (X509* certificate : *list) {
        releaseCertificate(certificate);
    }
    list->clear();
}

void deleteCertificateList(CertificateList* list) {
    clearCertificateList(list);
    delete list;
}

std::string certificateToPem(X509* certificate) {
    if (certificate == nullptr) {
        return std::string();
    }
    BIO* stream = BIO_new(BIO_s_mem());
    std::string pem;
    if (stream != nullptr && PEM_write_bio_X509(stream, certificate) == 1) {
        pem = drainStream(stream);
    }
    BIO_free(stream);
    ERR_clear_error();
    return pem;
}

std::string privateKeyToPem(EVP_PKEY* key) {
    if (key == nullptr) {
        return std::string();
    }
    // Uses a secure-heap memory stream for the private key's PEM while it is written.
    BIO* stream = BIO_new(BIO_s_secmem());
    std::string pem;
    // Written with no cipher, so the PEM holds an unencrypted key.
    if (stream != nullptr && PEM_write_bio_PrivateKey(stream, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        pem = drainStream(stream);
    }
    BIO_free(stream);
    ERR_clear_error();
    return pem;
}

std::string publicKeyToPem(EVP_PKEY* key) {
    if (key == nullptr) {
        return std::string();
    }
    BIO* stream = BIO_new(BIO_s_mem());
    std::string pem;
    if (stream != nullptr && PEM_write_bio_PUBKEY(stream, key) == 1) {
        pem = drainStream(stream);
    }
    BIO_free(stream);
    ERR_clear_error();
    return pem;
}

bool parsePkcs12(const ByteArray& blob, const char* password, X509** certificateOut, EVP_PKEY** privateKeyOut,
                 std::string& errorText) {
    if (certificateOut != nullptr) {
        *certificateOut = nullptr;
    }
    if (privateKeyOut != nullptr) {
        *privateKeyOut = nullptr;
    }
    PKCS12* p12 = nullptr;
    // An empty blob, or one over INT_MAX bytes, is reported as the parse failure below.
    if (blob.length() > 0 && blob.length() <= INT_MAX) {
        BIO* stream = BIO_new_mem_buf(blob.data(), static_cast<int>(blob.length()));
        if (stream != nullptr) {
            p12 = d2i_PKCS12_bio(stream, nullptr);
            BIO_free(stream);
        }
    }
    if (p12 == nullptr) {
        errorText = "d2i_PKCS12_bio() failed";
        ERR_clear_error();
        return false;
    }

    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* cas = nullptr;
    // The PKCS#12 structure is freed whether or not parsing succeeded.
    bool parsed = PKCS12_parse(p12, password, &key, &certificate, &cas) == 1;
    PKCS12_free(p12);
    if (!parsed) {
        errorText = "PKCS12_parse() failed";
        ERR_clear_error();
        return false;
    }

    // Without an end-entity certificate the last CA certificate stands in.
    if (certificate == nullptr && cas != nullptr && sk_X509_num(cas) > 0) {
        // sk_X509_pop takes the last certificate of the stack.
        certificate = sk_X509_pop(cas);
    }
    // Frees the remaining CA certificates; these are never returned.
    sk_X509_pop_free(cas, X509_free);

    // On success the certificate or the key may still be null, when the container holds none.
    if (certificateOut != nullptr) {
        *certificateOut = certificate;
    } else {
        releaseCertificate(certificate);
    }
    if (privateKeyOut != nullptr) {
        *privateKeyOut = key;
    } else {
        releasePrivateKey(key);
    }
    return true;
}

bool timeToString(const ASN1_TIME* time, std::string& textOut) {
    // Cleared first so callers see an empty string on any failure.
    textOut.clear();
    if (time == nullptr) {
        return false;
    }
    BIO* stream = BIO_new(BIO_s_mem());
    if (stream == nullptr) {
        return false;
    }
    bool ok = ASN1_TIME_print(stream, time) == 1;
    if (ok) {
        textOut = drainStream(stream);
        if (textOut.size() > kMaxTimeText) {
            // Long printouts are cut to kMaxTimeText characters.
            textOut.resize(kMaxTimeText);
        }
    }
    BIO_free(stream);
    ERR_clear_error();
    return ok;
}

std::string getCertificateSerialNumber(X509* certificate, const char* separator) {
    if (certificate == nullptr) {
        return std::string();
    }
    // Through a big number, so a serial of any length is described whole.
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
    if (number == nullptr) {
        ERR_clear_error();
        return std::string();
    }
    // BN_bn2bin writes big-endian with no leading zero bytes, so serial 0x0102 gives bytes 01 02.
    std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    BN_free(number);
    return Utils::bytesToHexWithSeparator(bytes.data(), bytes.size(), separatorOf(separator));
}

std::string getCertificateFingerprint(X509* certificate, const char* separator) {
    if (certificate == nullptr) {
        return std::string();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // X509_digest hashes the certificate's DER encoding; SHA-1 gives 20 bytes.
    if (X509_digest(certificate, EVP_sha1(), digest, &length) != 1) {
        ERR_clear_error();
        return std::string();
    }
    return Utils::bytesToHexWithSeparator(digest, length, separatorOf(separator));
}

bool getCertificateDescriptor(X509* certificate, ConfigurationObjects::CertificateDescriptor& descriptor) {
    if (certificate == nullptr) {
        return false;
    }
    descriptor.subject = oneLineName(X509_get_subject_name(certificate));
    // Elements are appended, so a descriptor reused without clearing accumulates elements from
    // earlier calls.
    for (auto& e : ConfigurationObjects::splitDistinguishedName(descriptor.subject)) {
        descriptor.subjectElements.push_back(std::move(e));
    }
    descriptor.issuer = oneLineName(X509_get_issuer_name(certificate));
    for (auto& e : ConfigurationObjects::splitDistinguishedName(descriptor.issuer)) {
        descriptor.issuerElements.push_back(std::move(e));
    }
    // Self-signed means the certificate passes X509_check_issued as its own issuer.
    descriptor.selfSigned = X509_check_issued(certificate, certificate) == X509_V_OK;
    // The library stores the version zero-based, so a stored 2 is reported as version 3.
    descriptor.version = static_cast<int32_t>(X509_get_version(certificate) + 1);
    // Results are ignored; a time that cannot be printed leaves its field empty.
    timeToString(X509_get0_notBefore(certificate), descriptor.notBefore);
    timeToString(X509_get0_notAfter(certificate), descriptor.notAfter);
    descriptor.serial = getCertificateSerialNumber(certificate, ":");
    descriptor.fingerprint = getCertificateFingerprint(certificate, ":");
    descriptor.certificatePem = certificateToPem(certificate);
    // May be null, in which case publicKeyToPem gives an empty string and the free does nothing.
    EVP_PKEY* publicKey = X509_get_pubkey(certificate);
    descriptor.publicKeyPem = publicKeyToPem(publicKey);
    releasePrivateKey(publicKey);
    ERR_clear_error();
    return true;
}

// Prints the descriptor fields except the PEM texts, one bracketed value per line with no trailing
// newline.
std::string describeCertificate(X509* certificate) {
    if (certificate == nullptr) {
        return "null certificate";
    }
    ConfigurationObjects::CertificateDescriptor d;
    getCertificateDescriptor(certificate, d);
    std::string text;
    text += "subject..........: [" + d.subject + "]\n";
    text += "issuer...........: [" + d.issuer + "]\n";
    text += "selfSigned.......: [" + std::string(d.selfSigned ? "1" : "0") + "]\n";
    text += "version..........: [" + std::to_string(d.version) + "]\n";
    text += "notBefore........: [" + d.notBefore + "]\n";
    text += "notAfter.........: [" + d.notAfter + "]\n";
    text += "serial...........: [" + d.serial + "]\n";
    text += "fingerprint......: [" + d.fingerprint + "]";
    return text;
}

namespace {

X509* loadCertificateCheckedIn(const std::string& text, TextCheck& check, CertStore* store) {
    // Reset so no source or reason from an earlier use survives.
    check = TextCheck();
    std::string pem(text);
    resolveReference(pem, certificateLookup(), &check, store);
    // Any resolution failure ends the check before parsing.
    if (!check.reason.empty()) {
        return nullptr;
    }
    if (pem.empty()) {
        // Resolution succeeded but gave nothing, e.g. an empty file.
        check.reason = "empty";
        return nullptr;
    }
    X509* certificate = readPemCertificate(pem);
    // A key given where the certificate belongs is no less secret.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (certificate == nullptr) {
        check.reason = "no PEM certificate in it";
    }
    return certificate;
}

bool checkPrivateKeyIn(const std::string& text, TextCheck& check, CertStore* store) {
    check = TextCheck();
    std::string pem(text);
    resolveReference(pem, privateKeyLookup(), &check, store);
    // The key is parsed only when resolution succeeded and left some text.
    EVP_PKEY* key = check.reason.empty() && !pem.empty() ? readPemPrivateKey(pem) : nullptr;
    // Wiped on every path, before any return; the string keeps its size, so the empty test below
    // still works.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!check.reason.empty()) {
        return false;
    }
    if (key == nullptr) {
        // A store element without a key resolves to nothing, as an empty file does.
        check.reason = pem.empty() ? "no private key in it" : "no unencrypted PEM private key in it";
        return false;
    }
    // Only proves the key parses; the key itself is discarded.
    releasePrivateKey(key);
    return true;
}

}  // namespace

// Without a store, store ids are checked only through the lookup.
X509* loadCertificateChecked(const std::string& text, TextCheck& check) {
    return loadCertificateCheckedIn(text, check, nullptr);
}

// Without a store, store ids are checked only through the lookup.
bool checkPrivateKey(const std::string& text, TextCheck& check) {
    return checkPrivateKeyIn(text, check, nullptr);
}

X509* loadIdentity(const std::string& certificateText, const std::string& keyText, CertStore* store,
                   const char* logTag) {
    TextCheck certificateCheck;
    X509* certificate = loadCertificateCheckedIn(certificateText, certificateCheck, store);
    TextCheck keyCheck;
    // The key is checked even when the certificate failed, so both problems are reported together.
    const bool keyLoads = checkPrivateKeyIn(keyText, keyCheck, store);
    std::string problem;
    // When both fail from the same source for the same reason, e.g. one unreadable file, a single
    // combined message names it once.
    if (certificate == nullptr && !keyLoads && certificateCheck.source == keyCheck.source &&
        certificateCheck.reason == keyCheck.reason) {
        problem = "default identity certificate and key cannot be loaded from " + certificateCheck.source + ": " +
                  certificateCheck.reason;
    } else if (certificate == nullptr || !keyLoads) {
        problem = "default identity";
        if (certificate == nullptr) {
            problem += " certificate cannot be loaded from " + certificateCheck.source + ": " + certificateCheck.reason;
        }
        if (!keyLoads) {
            // A ';' separates the two parts when both fail: "default identity certificate cannot
            // be loaded from X: empty; key cannot be loaded from Y: ...".
            problem += std::string(certificate == nullptr ? ";" : "") + " key cannot be loaded from " +
                       keyCheck.source + ": " + keyCheck.reason;
        }
    }
    if (!problem.empty()) {
        TESSAL_LOGE(logTag, "%s", problem.c_str());
    }
    // The caller owns the certificate, which is null when it failed; a failing key alone is only
    // logged.
    return certificate;
}

std::string describeCertificatePem(const char* text) {
    X509* certificate = nullptr;
    std::string errorText;
    // An empty text fails without setting errorText, so this returns an empty string for it.
    if (!loadCertificateAndKey(text, nullptr, &certificate, nullptr, nullptr, errorText)) {
        return errorText;
    }
    std::string description = describeCertificate(certificate);
    releaseCertificate(certificate);
    return description;
}

}  // namespace Crypto
