/*
 * Stores the network-available flag in one atomic: writes use release ordering, reads use acquire
 * ordering.
 */
#include "tessal/transport/core/NetworkAvailability.h"

#include <atomic>

namespace NetworkAvailability {

namespace {
std::atomic<bool> networkUp{true};
}  // namespace

bool isUp() {
    return networkUp.load(std::memory_order_acquire);
}

void set(bool up) {
    networkUp.store(up, std::memory_order_release);
}

}  // namespace NetworkAvailability
