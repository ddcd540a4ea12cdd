#pragma once

// Loading the system's trusted CA locations (PlatformGetCaLocations in the
// base's platform layer lists them) into an OpenSSL certificate store.

#include <openssl/x509_vfy.h>

#include <string>
#include <vector>

// Loads each location as a CA file into the store; returns how many loaded.
// Directories load nothing and are not counted. Null store or list gives 0.
int PlatformLoadCaLocations(X509_STORE* store, const std::vector<std::string>* locations);
