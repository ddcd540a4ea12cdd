#pragma once

// Reading of a Cistech GV1 announcement: an mDNS datagram whose first name is
// gv1._roip._tcp.local, followed from offset 46 by three text fields (name,
// group address, port), each ended by a double quote, a hyphen or a zero byte.
//
// Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <string>

namespace CistechAnnouncement {

inline constexpr size_t kSignatureOffset = 13;
inline constexpr size_t kFieldsOffset = 46;
inline constexpr size_t kMaxFieldLength = 63;  // longer fields are cut

struct Fields {
    std::string name;
    std::string address;
    std::string port;
};

// False when the datagram is 33 bytes or fewer or lacks the signature.
bool hasSignature(const uint8_t* bytes, size_t length);

// The three fields; call only after hasSignature.
Fields readFields(const uint8_t* bytes, size_t length);

}  // namespace CistechAnnouncement
