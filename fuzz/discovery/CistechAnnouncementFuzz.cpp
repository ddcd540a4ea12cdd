// Cistech GV1 datagrams: the fields are read within the datagram and are at
// most 63 bytes each.

#include "fuzz/FuzzTarget.h"
#include "tessal/discovery/CistechAnnouncement.h"

#include <cstring>
#include <memory>

TESSAL_FUZZ_TARGET(CistechAnnouncement) {
    std::unique_ptr<uint8_t[]> datagram(new uint8_t[size + 1]);
    if (size > 0) {
        std::memcpy(datagram.get(), data, size);
    }
    if (!CistechAnnouncement::hasSignature(datagram.get(), size)) {
        return 0;
    }
    const CistechAnnouncement::Fields f = CistechAnnouncement::readFields(datagram.get(), size);
    for (const std::string* field : {&f.name, &f.address, &f.port}) {
        FUZZ_CHECK(field->size() <= CistechAnnouncement::kMaxFieldLength);
        FUZZ_CHECK(field->find('"') == std::string::npos && field->find('-') == std::string::npos);
    }
    return 0;
}
