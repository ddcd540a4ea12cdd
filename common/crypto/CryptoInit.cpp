#include "common/crypto/CryptoInit.h"

#include "common/base/Logging.h"

#include "FipsModuleMac.h"

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

namespace Crypto {

namespace {

// Variables through which an outside configuration, module directory or
// certificate location could reach the crypto library.
const char* const kScrubbedEnvironment[] = {
    "OPENSSL_CONF", "OPENSSL_CONF_INCLUDE", "OPENSSL_MODULES", "OPENSSL_ENGINES", "SSL_CERT_FILE",
    "SSL_CERT_DIR", "OPENSSL_ia32cap",      "RANDFILE",        "QLOGDIR",         "OSSL_QFILTER",
};

const char* const kModulePlaceholder = "@ZVK_FIPS_MODULE@";

struct LayerState {
    bool initAttempted = false;
    bool initSucceeded = false;
    bool fipsAttempted = false;  // set by the first switch after initialize, never cleared
    bool fipsEnabled = false;
    std::string fipsDirectory;
    std::string fipsGroups = kDefaultFipsTlsGroups;
    std::string fipsSuites = kDefaultFipsTlsCipherSuites;
    PemLookup_t certificateLookup = nullptr;
    PemLookup_t privateKeyLookup = nullptr;
    std::unique_ptr<std::vector<std::string>> trustedRoots;
};

LayerState& state() {
    static LayerState s;
    return s;
}

// The shared error-text buffer of logOpenSslError.
std::mutex g_errorTextLock;
char g_errorText[1024];  // guarded by g_errorTextLock

void freeCachedCaStore() {
    CachedCaStore& cache = cachedCaStore();
    std::lock_guard<std::mutex> guard(cache.lock);
    X509_STORE_free(cache.store);
    cache.store = nullptr;
    cache.builtAtMs = 0;
}

}  // namespace

bool initialize(PemLookup_t certificateLookup, PemLookup_t privateKeyLookup) {
    LayerState& s = state();
    if (s.initAttempted) {
        return s.initSucceeded;
    }

    for (const char* name : kScrubbedEnvironment) {
        unsetenv(name);
    }

    // The configuration file is never read: what the library does is decided
    // by this process alone.
    bool started = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;

    s.initAttempted = true;
    s.initSucceeded = false;
    s.fipsEnabled = false;
    freeCachedCaStore();
    s.trustedRoots = std::make_unique<std::vector<std::string>>();
    s.certificateLookup = certificateLookup;
    s.privateKeyLookup = privateKeyLookup;
    s.initSucceeded = started;
    return s.initSucceeded;
}

bool isInitialized() {
    return state().initSucceeded;
}

std::string getOpenSslVersion() {
    const char* text = OpenSSL_version(OPENSSL_VERSION);
    if (text == nullptr || *text == '\0') {
        return "unknown";
    }
    return text;
}

std::string fipsModulePath(const char* directory) {
    std::string path = directory != nullptr ? directory : "";
    path += "/";
    path += kFipsModuleFileName;
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    return path;
}

std::string fipsConfigurationText(const std::string& modulePath) {
    std::string text =
        "openssl_conf = openssl_init\n"
        "config_diagnostics = 1\n"
        "[openssl_init]\n"
        "providers = provider_sect\n"
        "[provider_sect]\n"
        "fips = fips_sect\n"
        "[fips_sect]\n"
        "activate = 1\n"
        "conditional-errors = 1\n"
        "security-checks = 1\n"
        "module = @ZVK_FIPS_MODULE@\n"
        "module-mac = " TESSAL_FIPS_MODULE_MAC "\n";
    std::string::size_type at = text.find(kModulePlaceholder);
    if (at != std::string::npos) {
        text.replace(at, std::char_traits<char>::length(kModulePlaceholder), modulePath);
    }
    return text;
}

bool enableFipsMode(const char* directory, const char* groups, const char* suites) {
    LayerState& s = state();
    if (!s.initSucceeded || s.fipsAttempted) {
        return false;
    }
    s.fipsAttempted = true;

    s.fipsDirectory = directory != nullptr ? directory : "";
    if (s.fipsDirectory.size() > kMaxFipsDirectoryLength) {
        s.fipsDirectory.resize(kMaxFipsDirectoryLength);
    }
    s.fipsGroups = (groups != nullptr && *groups != '\0') ? groups : kDefaultFipsTlsGroups;
    s.fipsSuites = (suites != nullptr && *suites != '\0') ? suites : kDefaultFipsTlsCipherSuites;
    s.fipsEnabled = false;

    const std::string modulePath = fipsModulePath(s.fipsDirectory.c_str());
    const std::string configuration = fipsConfigurationText(modulePath);
    TESSAL_LOGI(kLogTag, "loading fips module '%s'\n%s", modulePath.c_str(), configuration.c_str());

    BIO* stream = BIO_new(BIO_s_mem());
    if (stream == nullptr) {
        TESSAL_LOGF(kLogTag, "BIO_new failed\n");
        return false;
    }

    do {
        if (BIO_puts(stream, configuration.c_str()) <= 0) {
            TESSAL_LOGF(kLogTag, "BIO_puts failed\n");
            break;
        }
        CONF* conf = NCONF_new(nullptr);
        long errorLine = 0;
        if (conf == nullptr || NCONF_load_bio(conf, stream, &errorLine) <= 0) {
            NCONF_free(conf);
            break;
        }
        int loaded = CONF_modules_load(conf, nullptr, 0);
        NCONF_free(conf);
        if (loaded <= 0) {
            TESSAL_LOGF(kLogTag, "CONF_modules_load failed");
            break;
        }
        if (OSSL_PROVIDER_load(nullptr, "fips") == nullptr) {
            TESSAL_LOGF(kLogTag, "OSSL_PROVIDER_load (fips) failed");
            break;
        }
        if (OSSL_PROVIDER_load(nullptr, "base") == nullptr) {
            TESSAL_LOGF(kLogTag, "OSSL_PROVIDER_load (base) failed");
            break;
        }
        // The null provider keeps the library from falling back to its
        // default provider. It goes in only now: loaded before a failure above
        // it would leave the process with no working algorithms at all.
        OSSL_PROVIDER_load(nullptr, "null");
        if (EVP_default_properties_enable_fips(nullptr, 1) != 1) {
            TESSAL_LOGF(kLogTag, "EVP_default_properties_enable_fips failed");
            break;
        }
        s.fipsEnabled = true;
    } while (false);

    if (!s.fipsEnabled && !OSSL_PROVIDER_available(nullptr, "default")) {
        // Reading a provider section turns off the library's fallback to its
        // default provider, so after a failure the process would be left with
        // no algorithms unless the default provider is loaded by hand.
        OSSL_PROVIDER_load(nullptr, "default");
    }
    ERR_clear_error();
    BIO_free(stream);
    return s.fipsEnabled;
}

bool isFipsEnabled() {
    return state().fipsEnabled;
}

std::string getFipsModuleDirectory() {
    return state().fipsDirectory;
}
std::string getFipsTlsGroups() {
    return state().fipsGroups;
}
std::string getFipsTlsCipherSuites() {
    return state().fipsSuites;
}

void deinitialize() {
    LayerState& s = state();
    s.initAttempted = false;
    s.initSucceeded = false;
    s.fipsEnabled = false;
    s.trustedRoots.reset();
    freeCachedCaStore();
}

void logOpenSslError(unsigned long errorCode) {
    std::lock_guard<std::mutex> guard(g_errorTextLock);
    ERR_error_string_n(errorCode, g_errorText, sizeof(g_errorText));
    TESSAL_LOGE(kLogTag, "%s", g_errorText);
}

std::vector<std::string> getOpenSslErrors() {
    std::vector<std::string> errors;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char text[1024] = {};
        ERR_error_string_n(code, text, sizeof(text));
        errors.emplace_back(text);
    }
    return errors;
}

PemLookup_t certificateLookup() {
    return state().certificateLookup;
}
PemLookup_t privateKeyLookup() {
    return state().privateKeyLookup;
}

std::vector<std::string>* trustedRootLocations() {
    return state().trustedRoots.get();
}

CachedCaStore& cachedCaStore() {
    static CachedCaStore cache;
    return cache;
}

}  // namespace Crypto
