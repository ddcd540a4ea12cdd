/*
 * Creates TLS contexts, applying the FIPS restrictions when FIPS mode is on, and installs a
 * certificate, key and chain into them. Root CA certificates are loaded from the trusted-root
 * locations into one process-wide cached store. That store is guarded by its mutex, rebuilt once
 * it is older than kCaCacheLifetimeMs, and copied into callers' stores.
 * setTrustedRootCertificateLocations only changes which locations the next rebuild reads.
 * checkCertificateValidityPeriod compares a certificate's dates with the current time.
 */
#include "common/crypto/SslContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/CryptoInit.h"
#include "common/crypto/PlatformCaLocations.h"

namespace Crypto {

SSL_CTX* newSslContext(const SSL_METHOD* method) {
    SSL_CTX* context = method != nullptr ? SSL_CTX_new(method) : nullptr;
    // Outside FIPS mode the context is returned as the library made it. The error queue is cleared
    // here as well, also after a failed SSL_CTX_new, so stale errors do not appear in later
    // reports.
    if (context == nullptr || !isFipsEnabled()) {
        ERR_clear_error();
        return context;
    }
    const char* failure = nullptr;
    // The three restrictions are applied in order and the first failure stops the chain. A partly
    // restricted context is freed rather than returned, so in FIPS mode callers get either a fully
    // restricted context or null.
    if (SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) != 1) {
        failure = "SSL_CTX_set_min_proto_version failed";
    } else if (SSL_CTX_set1_curves_list(context, getFipsTlsGroups().c_str()) != 1) {
        failure = "SSL_CTX_set1_curves_list failed";
    } else if (SSL_CTX_set_ciphersuites(context, getFipsTlsCipherSuites().c_str()) != 1) {
        failure = "SSL_CTX_set_ciphersuites failed";
    }
    if (failure != nullptr) {
        TESSAL_LOGE(kLogTag, "%s", failure);
        ERR_clear_error();
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

void setTrustedRootCertificateLocations(const std::vector<std::string>* paths) {
    // Null before the crypto layer is initialised; then nothing changes.
    std::vector<std::string>* locations = trustedRootLocations();
    if (locations == nullptr) {
        return;
    }
    if (paths != nullptr) {
        *locations = *paths;
    } else {
        // Cleared first because PlatformGetCaLocations appends to the vector rather than replacing
        // it.
        locations->clear();
        PlatformGetCaLocations(*locations);
    }
}

void appendCachedCaCertificates(X509_STORE* store) {
    if (store == nullptr) {
        return;
    }
    CachedCaStore& cache = cachedCaStore();
    std::lock_guard<std::mutex> guard(cache.lock);
    int64_t now = Utils::steadyNowMs();
    // Expiry needs more than kCaCacheLifetimeMs: a store built at 1000 ms expires for any now
    // above 61000 ms.
    if (cache.store != nullptr && now - cache.builtAtMs > kCaCacheLifetimeMs) {
        TESSAL_LOGD(kLogTag, "appendCachedCaCertificates cache expired - will rebuild");
        X509_STORE_free(cache.store);
        cache.store = nullptr;
    } else if (cache.store != nullptr) {
        TESSAL_LOGD(kLogTag, "appendCachedCaCertificates using cached store");
    }

    if (cache.store == nullptr) {
        // If loading fails below, the store stays null, so the next call rebuilds whatever the
        // recorded time.
        cache.builtAtMs = now;
        TESSAL_LOGD(kLogTag, "appendCachedCaCertificates rebuilding cache");
        X509_STORE* fresh = X509_STORE_new();
        if (fresh == nullptr) {
            TESSAL_LOGE(kLogTag, "appendCachedCaCertificates: X509_STORE_new failed");
            return;
        }
        // Loading runs with the lock held, so concurrent callers wait for one rebuild instead of
        // each reading the bundles.
        int loaded = PlatformLoadCaLocations(fresh, trustedRootLocations());
        if (loaded == 0) {
            TESSAL_LOGW(kLogTag, "appendCachedCaCertificates failed to cache any root CA certificates");
            X509_STORE_free(fresh);
            return;
        }
        TESSAL_LOGD(kLogTag, "appendCachedCaCertificates cached %d root CA certificates/bundles", loaded);
        // A store is kept only when at least one location loaded.
        cache.store = fresh;
    }

    // Each certificate stays owned by the cache; X509_STORE_add_cert gives the target store its
    // own reference.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(cache.store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (certificate != nullptr) {
            // A certificate the target already holds is refused; that is fine.
            X509_STORE_add_cert(store, certificate);
        }
    }
    // Clears the errors left by duplicate adds, which are expected.
    ERR_clear_error();
}

void getCachedCaCertificates(CertificateList& list) {
    // The certificates are gathered through a temporary store, so the cache lock is held only for
    // the append.
    X509_STORE* temporary = X509_STORE_new();
    if (temporary == nullptr) {
        return;
    }
    appendCachedCaCertificates(temporary);
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(temporary);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        // Each list entry gets its own reference so it outlives the temporary store. A certificate
        // whose reference cannot be taken is skipped.
        if (certificate != nullptr && X509_up_ref(certificate) == 1) {
            list.push_back(certificate);
        }
    }
    X509_STORE_free(temporary);
}

bool useCertificateAndKey(SSL_CTX* context, const char* certificatePem, const char* privateKeyPem,
                          std::string& errorText) {
    if (context == nullptr) {
        errorText = "no TLS context";
        return false;
    }
    X509* certificate = nullptr;
    EVP_PKEY* privateKey = nullptr;
    // An empty key text counts as no key: privateKey stays null, so only the certificate is
    // installed and no key check runs.
    bool wantKey = privateKeyPem != nullptr && *privateKeyPem != '\0';
    if (!loadCertificateAndKey(certificatePem, wantKey ? privateKeyPem : nullptr, &certificate, nullptr,
                               wantKey ? &privateKey : nullptr, errorText)) {
        // The loader may fail without setting text; the generic message keeps errorText non-empty
        // for callers.
        if (errorText.empty()) {
            errorText = "no certificate";
        }
        return false;
    }

    bool ok = false;
    if (SSL_CTX_use_certificate(context, certificate) != 1) {
        errorText = "SSL_CTX_use_certificate() failed";
    } else if (privateKey != nullptr && X509_check_private_key(certificate, privateKey) != 1) {
        // Checked before installing: the library refuses to install a key
        // that does not match the certificate, which would hide the reason.
        errorText = "SSL_CTX_check_private_key() failed";
    } else if (privateKey != nullptr && SSL_CTX_use_PrivateKey(context, privateKey) != 1) {
        errorText = "SSL_CTX_use_PrivateKey() failed";
    } else if (privateKey != nullptr && SSL_CTX_check_private_key(context) != 1) {
        errorText = "SSL_CTX_check_private_key() failed";
    } else {
        ok = true;
        // The text is parsed again for the chain. Entry 0 is the leaf already installed, so the
        // loop starts at 1; leaf+CA+CA gives two extra chain certificates.
        CertificateList* chain = certificateListFromPem(certificatePem);
        if (chain != nullptr) {
            for (size_t i = 1; i < chain->size(); ++i) {
                X509* link = (*chain)[i];
                // The context takes over the reference on success.
                if (X509_up_ref(link) != 1) {
                    errorText = "SSL_CTX_add_extra_chain_cert() failed";
                    ok = false;
                    break;
                }
                if (SSL_CTX_add_extra_chain_cert(context, link) != 1) {
                    // The context did not take the certificate, so the extra reference is dropped
                    // here.
                    X509_free(link);
                    errorText = "SSL_CTX_add_extra_chain_cert() failed";
                    ok = false;
                    break;
                }
            }
            deleteCertificateList(chain);
        }
    }
    // The local references are released on every path; the context holds its own.
    ERR_clear_error();
    releasePrivateKey(privateKey);
    releaseCertificate(certificate);
    return ok;
}

int checkCertificateValidityPeriod(X509* certificate) {
    if (certificate == nullptr) {
        return 1;
    }
    time_t now = time(nullptr);
    // X509_cmp_time returns 0 on error, a negative value when the time is at or before now, and a
    // positive value when it is later. So only a negative result means the period has begun.
    int start = X509_cmp_time(X509_get0_notBefore(certificate), &now);
    if (start == 0 || start > 0) {
        return 1;
    }
    int end = X509_cmp_time(X509_get0_notAfter(certificate), &now);
    // A negative result means the end lies at or before now; 0 means it could not be compared.
    // Both give 2.
    if (end == 0 || end < 0) {
        return 2;
    }
    return 0;
}

}  // namespace Crypto
