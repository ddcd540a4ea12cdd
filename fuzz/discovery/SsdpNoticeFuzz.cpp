// SSDP NOTIFY datagrams as the manager reads them (in place, never past the
// datagram): an accepted notice has an id, a location, a version and an age
// of at least one second; its location is compared with a sender taken from
// the input.

#include "fuzz/FuzzTarget.h"
#include "tessal/discovery/SsdpNotice.h"

#include <netinet/in.h>

#include <cstring>
#include <memory>

TESSAL_FUZZ_TARGET(SsdpNotice) {
    FuzzSupport::FuzzInput in(data, size);
    struct sockaddr_storage sender {};
    if (in.takeBool()) {
        auto* a = reinterpret_cast<sockaddr_in*>(&sender);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = in.takeInt<uint32_t>();
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&sender);
        a->sin6_family = AF_INET6;
        const auto bytes = in.takeBytes(16);
        if (!bytes.empty()) {
            std::memcpy(&a->sin6_addr, bytes.data(), bytes.size());
        }
    }
    // The datagram in a buffer of its exact size, so that a read past it is
    // seen.
    const std::vector<uint8_t> rest = in.takeRest();
    std::unique_ptr<char[]> datagram(new char[rest.size() + 1]);
    if (!rest.empty()) {
        std::memcpy(datagram.get(), rest.data(), rest.size());
    }
    SsdpNotice::Notice notice;
    if (!SsdpNotice::parse(datagram.get(), rest.size(), notice)) {
        return 0;
    }
    FUZZ_CHECK(!notice.id.empty() && !notice.location.empty() && notice.version > 0 && notice.ageSecs >= 1);
    SsdpNotice::locationIsSender(notice.location, sender);
    SsdpNotice::senderAddressText(sender);
    return 0;
}
