#pragma once

// Process-wide state of the crypto layer: its one-time start-up, the switch to
// the FIPS provider, the version query, the reporting of the crypto library's
// own errors, and the teardown at library unload.
//
// initialize, enableFipsMode and deinitialize run once each, on the thread that
// starts or unloads the library, before or after every other use of the layer;
// their flags are plain values. Everything else may be called from any thread.

#include <openssl/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Crypto {

// Resolves an element id of the process-wide certificate store to its PEM
// text; true when the store holds the element.
using PemLookup_t = bool (*)(const char* id, std::string& pem);

// Tag of the crypto layer's log lines.
inline constexpr const char* kLogTag = "Crypto";

// Name of the FIPS provider module file inside the configured directory.
inline constexpr const char* kFipsModuleFileName = "zvk-fips.so";
inline constexpr const char* kDefaultFipsTlsGroups = "secp521r1:secp384r1:secp256r1";
inline constexpr const char* kDefaultFipsTlsCipherSuites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256";
// Longest FIPS module directory kept; a longer one is cut.
inline constexpr size_t kMaxFipsDirectoryLength = 4096;

// Scrubs the crypto library's environment variables from the process, starts
// the library without its configuration file and records the certificate-store
// lookups used by "@certstore://" references. Only the first call does
// anything; later calls return its result.
bool initialize(PemLookup_t certificateLookup, PemLookup_t privateKeyLookup);
bool isInitialized();

// The crypto library's version text, or "unknown".
std::string getOpenSslVersion();

// Switches the process to the FIPS provider found as "zvk-fips.so" in
// `directory`. One attempt per process: a later call returns false whatever
// the first gave, as does a call before initialize (which does not count as
// the attempt). Null or empty groups and suites select the defaults above.
// On failure the process keeps its ordinary providers.
bool enableFipsMode(const char* directory, const char* groups, const char* suites);
bool isFipsEnabled();

// Settings of the FIPS switch as kept by its attempt, read when TLS contexts
// are made (defaults before any attempt).
std::string getFipsModuleDirectory();
std::string getFipsTlsGroups();
std::string getFipsTlsCipherSuites();

// The module path for a configured directory: directory + "/zvk-fips.so" with
// every backslash turned into "/"; null counts as empty.
std::string fipsModulePath(const char* directory);

// The provider configuration handed to the crypto library for a module path,
// integrity value included.
std::string fipsConfigurationText(const std::string& modulePath);

// Clears the start-up state so that initialize can run again; the loaded
// providers and the spent FIPS attempt stay.
void deinitialize();

// Formats one crypto-library error code and logs it at error level.
void logOpenSslError(unsigned long errorCode);

// Drains the calling thread's error queue of the crypto library, oldest first.
std::vector<std::string> getOpenSslErrors();

// Lookups recorded by initialize (null when not given or not initialised).
PemLookup_t certificateLookup();
PemLookup_t privateKeyLookup();

// State kept here for the TLS functions: the trusted-root locations (null
// before initialize and after deinitialize) and the cached system CA store.
// Both are cleared by initialize; deinitialize frees them.
std::vector<std::string>* trustedRootLocations();

struct CachedCaStore {
    std::mutex lock;
    X509_STORE* store = nullptr;  // guarded by lock
    int64_t builtAtMs = 0;        // guarded by lock
};
CachedCaStore& cachedCaStore();

}  // namespace Crypto
