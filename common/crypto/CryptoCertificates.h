#pragma once

// Certificates and keys as the rest of the system hands them around: as text
// that is either the PEM itself or a reference to it:
//   "@certstore://<id>"  an element of the process-wide certificate store
//   "@file://<path>"     a file
//   "@<path>"            a file
// Line endings are normalised to LF. Certificates and keys are the crypto
// library's objects; every function that hands one out transfers one
// reference, which the caller drops with releaseCertificate or
// releasePrivateKey. Nothing here keeps state; any thread may call.

#include "common/crypto/ByteArray.h"
#include "config/CertificateDescriptors.h"

#include <openssl/types.h>

#include <string>
#include <vector>

class CertStore;

namespace Crypto {

// Each entry owns one reference.
using CertificateList = std::vector<X509*>;

void releaseCertificate(X509* certificate);
void releasePrivateKey(EVP_PKEY* key);

// A heap cell holding one certificate; releases the certificate, then frees
// the cell. Null does nothing.
void deleteCertificateHolder(X509** holder);

// Replace a reference by the PEM it names (empty when it names nothing
// readable) and normalise line endings. Text that is no reference is only
// normalised; an unknown scheme ("@http://...") is left as it is.
void resolveCertificateReference(std::string& text);
void resolvePrivateKeyReference(std::string& text);

// The first certificate of a PEM text or reference; null for null or empty
// text or when none can be read.
X509* certificateFromPem(const char* text);

// Loads a certificate and, on request, its public key and a private key.
// publicKeyOut and privateKeyOut may be null (not requested); a null or empty
// private-key text loads no key. On failure every output is null and
// errorText names the failed step, except for an empty certificate text,
// which fails without touching errorText.
bool loadCertificateAndKey(const char* certificateText, const char* privateKeyText, X509** certificateOut,
                           EVP_PKEY** publicKeyOut, EVP_PKEY** privateKeyOut, std::string& errorText);

// Loading one certificate or private-key text with the reason it fails, for a
// log line that must name the text without showing it (it may be a key):
// source is "file '<path>'", "certificate store entry '<id>'", "reference
// '<scheme>://'" for a scheme no one resolves (path, id and scheme quoted as
// LimitedLog::Quoted does), or "inline text" for PEM given as it is and for
// any text that holds a line break or "-----BEGIN", whatever its first byte
// (it is still resolved as its form says); reason is empty when the text
// loads, else what went wrong ("unreadable (No such file or directory)", "no
// such entry in the certificate store", "no PEM certificate in it", ...). A
// store entry is looked up through the registered lookup, which may log a
// line of its own.
struct TextCheck {
    std::string source;
    std::string reason;
};

// The first certificate of the text (the caller releases it), or null with
// the reason in check.
X509* loadCertificateChecked(const std::string& text, TextCheck& check);

// Whether the text holds a private key that loads without a pass phrase; the
// key is released at once and the resolved text wiped.
bool checkPrivateKey(const std::string& text, TextCheck& check);

// The identity's certificate and key, loaded once as a policy is set so that
// one that leads nowhere is named then rather than only failing where it is
// used. The certificate comes back (null when it does not load; the caller
// releases it). When either fails, one error line under the caller's tag
// names what (as TextCheck::source does, never the text) and why. With a
// store, a "@certstore://" id it does not hold is named without the
// registered lookup's own line, and a store that is not open is said so.
X509* loadIdentity(const std::string& certificateText, const std::string& keyText, CertStore* store,
                   const char* logTag);

// Every certificate of a PEM bundle (text or reference), in order; blocks that
// do not parse are skipped. Null when none parses.
CertificateList* certificateListFromPem(const char* text);

// Release every certificate and empty the list; delete also frees the list.
// Both accept null.
void clearCertificateList(CertificateList* list);
void deleteCertificateList(CertificateList* list);

// PEM texts; empty for null or on failure. The private key is written
// unencrypted, so the text is as secret as the key.
std::string certificateToPem(X509* certificate);
std::string privateKeyToPem(EVP_PKEY* key);
std::string publicKeyToPem(EVP_PKEY* key);

// Reads a PKCS#12 blob. The certificate is the end-entity certificate, or
// when the blob has none the last of its CA certificates (null when it holds
// no certificate at all).
bool parsePkcs12(const ByteArray& blob, const char* password, X509** certificateOut, EVP_PKEY** privateKeyOut,
                 std::string& errorText);

// Fills a descriptor (which the caller has cleared); false only for null.
bool getCertificateDescriptor(X509* certificate, ConfigurationObjects::CertificateDescriptor& descriptor);

// Eight lines "subject..........: [...]" and so on, for log lines; "null
// certificate" for null.
std::string describeCertificate(X509* certificate);

// The description of the first certificate of a PEM text or reference, or the
// reason it could not be loaded (empty for empty text).
std::string describeCertificatePem(const char* text);

// Upper-case hex pairs, with the first character of separator between pairs
// when it is given and not empty. Empty for null or on failure; the serial
// number 0 is empty as well.
std::string getCertificateSerialNumber(X509* certificate, const char* separator);
std::string getCertificateFingerprint(X509* certificate, const char* separator);

// A certificate time as the crypto library prints it ("Jan  2 03:04:05 2026
// GMT"), at most 256 characters.
bool timeToString(const ASN1_TIME* time, std::string& textOut);

}  // namespace Crypto
