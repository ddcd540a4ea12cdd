/*
 * Stores a bridge's configuration as given; configure never reports failure.
 */
#include "tessal/engine/bridges/Bridge.h"

bool Bridge::configure(const ConfigurationObjects::Bridge& config, int* result) {
    _config = config;
    if (result != nullptr) {
        *result = 0;
    }
    return true;
}
