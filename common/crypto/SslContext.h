#pragma once

// TLS contexts for the system's TLS clients (router links over TCP, WebSocket
// and QUIC, the HTTP client): creation with the FIPS-mode restrictions,
// installation of the system's own certificate, key and chain, the trusted
// root locations, and a shared store of the system's root CA certificates.
//
// Loading the system CA bundles is slow (hundreds of certificates), so the
// parsed store is kept for up to kCaCacheLifetimeMs and shared by every
// caller; one mutex guards it, held while certificates are copied out. Any
// thread may call these functions. Log lines carry the tag "Crypto".

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/crypto/CryptoCertificates.h"

namespace Crypto {

inline constexpr int64_t kCaCacheLifetimeMs = 60000;

// A new context for the method, or null. In FIPS mode the context accepts
// TLS 1.3 only, with the FIPS groups and cipher suites; a failure to apply
// them logs and returns null.
SSL_CTX* newSslContext(const SSL_METHOD* method);

// Replaces the trusted-root locations by a copy of paths, or, for null, by
// the platform's default CA locations. Needs initialize to have run; takes
// effect at the next rebuild of the cached store.
void setTrustedRootCertificateLocations(const std::vector<std::string>* paths);

// Adds every root CA certificate of the cached system store to the store (a
// context's verification store, or a temporary one); null does nothing.
void appendCachedCaCertificates(X509_STORE* store);

// Appends a copy of every cached root CA certificate to the list; the caller
// owns the copies.
void getCachedCaCertificates(CertificateList& list);

// Installs the certificate (first of the text), the private key when one is
// given, and the further certificates of the text as the chain. Both texts may
// be PEM or references. On failure errorText names the failed step; the
// context may already hold the certificate.
bool useCertificateAndKey(SSL_CTX* context, const char* certificatePem, const char* privateKeyPem,
                          std::string& errorText);

// 0 when now lies within the certificate's validity period, 1 when it has
// not begun (or its start cannot be compared), 2 when it has ended (or its
// end cannot be compared).
int checkCertificateValidityPeriod(X509* certificate);

}  // namespace Crypto
