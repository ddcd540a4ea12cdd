#include "common/crypto/PlatformCaLocations.h"

#include <openssl/err.h>

int PlatformLoadCaLocations(X509_STORE* store, const std::vector<std::string>* locations) {
    if (store == nullptr || locations == nullptr) {
        return 0;
    }
    int loaded = 0;
    for (const std::string& location : *locations) {
        if (X509_STORE_load_locations(store, location.c_str(), nullptr) == 1) {
            ++loaded;
        } else {
            // A missing bundle is normal; keep its errors out of later reports.
            ERR_clear_error();
        }
    }
    return loaded;
}
