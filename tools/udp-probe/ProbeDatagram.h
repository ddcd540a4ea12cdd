#pragma once

// The probe datagram: a 4-byte magic "TUP1", the sequence number (8 bytes,
// big-endian), the send time (8 bytes, big-endian, microseconds of the wall
// clock) and padding up to the requested size. Sender and receiver on one
// host share the clock, so the receiver's "age" is the one-way delay.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace UdpProbe {

constexpr size_t kHeaderSize = 20;
constexpr size_t kMaxDatagramSize = 65507;

struct Stamp {
    uint64_t sequence = 0;
    uint64_t sentUs = 0;
};

// A datagram of size bytes (at least kHeaderSize) carrying the stamp.
std::vector<uint8_t> encode(const Stamp& stamp, size_t size);

// The stamp of a probe datagram; none for anything else.
std::optional<Stamp> decode(const uint8_t* data, size_t length);

uint64_t wallClockUs();

// "host:port" or "port" (host 127.0.0.1); false when it is neither.
bool parseEndpoint(const std::string& text, std::string& host, uint16_t& port);

// A whole decimal number and nothing else; false otherwise.
bool parseNumber(const char* text, unsigned long long& out);

// A UDP socket bound to the IPv4 endpoint; on failure the reason is printed
// under the program's name and the result is -2 (not an IPv4 address) or -1.
int bindReceiver(const char* program, const std::string& host, uint16_t port);

// SIGINT and SIGTERM set a flag that stopRequested() reads, so a blocking
// call is interrupted and the program's loop ends in order.
void installStopHandlers();
bool stopRequested();

}  // namespace UdpProbe
