#include "tessal/discovery/CistechAnnouncement.h"

#include <cstring>

namespace {

// gv1._roip._tcp.local as encoded after the first label's length byte,
// without the final zero.
const uint8_t kCistechSignature[20] = {'g', 'v', '1', 0x05, '_', 'r', 'o', 'i', 'p', 0x04,
                                       '_', 't', 'c', 'p', 0x05, 'l', 'o', 'c', 'a', 'l'};

bool isCistechSeparator(uint8_t c) { return c == '"' || c == '-' || c == 0; }

}  // namespace

namespace CistechAnnouncement {

bool hasSignature(const uint8_t* bytes, size_t length) {
    return bytes != nullptr && length > kSignatureOffset + sizeof(kCistechSignature) &&
           std::memcmp(bytes + kSignatureOffset, kCistechSignature, sizeof(kCistechSignature)) == 0;
}

Fields readFields(const uint8_t* bytes, size_t length) {
    Fields f;
    size_t i = kFieldsOffset;
    // Reads up to the next separator and steps over it; each field holds at
    // most kMaxFieldLength bytes, the rest of a longer one is skipped.
    auto readField = [&](std::string& out) {
        while (i < length && !isCistechSeparator(bytes[i])) {
            if (out.size() < kMaxFieldLength) {
                out.push_back(static_cast<char>(bytes[i]));
            }
            ++i;
        }
        if (i < length) {
            ++i;
        }
    };
    readField(f.name);
    readField(f.address);
    readField(f.port);
    return f;
}

}  // namespace CistechAnnouncement
