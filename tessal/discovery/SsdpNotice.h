#pragma once

// Reading of an SSDP NOTIFY datagram of an Orrelan device: the device id
// ("X-ORRELAN-ID"), its configuration version ("X-ORRELAN-CV"), where its
// configuration lives ("LOCATION") and how long the notice holds
// ("CACHE-CONTROL: max-age=..."). Header names in any letter case; the
// datagram is read in place (at most 64 header lines) and never beyond its
// length.
//
// Pure functions; any thread.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace SsdpNotice {

inline constexpr size_t kMaxHeaderFields = 64;
inline constexpr int64_t kDefaultAgeSecs = 900;

struct Notice {
    std::string id;
    uint32_t version = 0;  // 0 when the value does not begin with a digit
    std::string location;
    int64_t ageSecs = -1;  // -1 without a max-age
};

// True when the datagram is a NOTIFY with an id, a location and a version
// above 0; an age below 1 then reads as kDefaultAgeSecs.
bool parse(const char* text, size_t length, Notice& out);

// True when the location's host is an address literal equal to the sender's
// address (IPv4, or IPv6 in brackets). A device may only point at itself: a
// location elsewhere would let any host on the LAN make this node fetch any
// URL with its client certificate.
bool locationIsSender(const std::string& location, const struct sockaddr_storage& sender);

// The sender's address as text; empty when the storage holds no IPv4 or IPv6
// address.
std::string senderAddressText(const struct sockaddr_storage& sender);

}  // namespace SsdpNotice
