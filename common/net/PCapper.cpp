/*
 * Writes the pcap file byte by byte, with little-endian file and record headers and big-endian
 * network headers. open() and writePacket() take the mutex and share openLocked() and
 * closeLocked(). A restart on the size limit therefore reopens the same file name inside the same
 * locked call.
 */
#include "common/net/PCapper.h"

#include <sys/time.h>

#include <cstring>

namespace {

// File and record headers are little-endian; the magic number written first shows readers that
// byte order.
void put16le(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32le(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Big-endian, for the Ethernet, IPv4 and UDP fields inside each record.
void put16be(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

}  // namespace

PCapper::~PCapper() {
    close();
}

bool PCapper::open(const std::string& fileName, bool forWriting, uint32_t maxMb) {
    std::lock_guard<std::mutex> guard(_lock);
    closeLocked();
    _fileName = fileName;
    // Kept in 32 bits on purpose: the configured limit has always wrapped
    // above 4294 MB, and that is what existing settings produce.
    _maxBytes = static_cast<uint32_t>(static_cast<uint64_t>(maxMb) * 1000000u);
    return openLocked(forWriting);
}

bool PCapper::openLocked(bool forWriting) {
    _bytesWritten = 0;
    // Writing mode empties an existing file, so a restart on the limit drops the earlier records.
    _file = std::fopen(_fileName.c_str(), forWriting ? "wbe" : "rbe");
    if (_file == nullptr) {
        return false;
    }
    if (forWriting) {
        uint8_t header[kFileHeaderBytes] = {0};
        put32le(header + 0, 0xa1b2c3d4u);
        put16le(header + 4, 2);
        put16le(header + 6, 4);
        put32le(header + 8, 0);   // time zone offset
        put32le(header + 12, 0);  // timestamp accuracy
        put32le(header + 16, kSnapLength);
        put32le(header + 20, 1);  // Ethernet
        std::fwrite(header, sizeof(header), 1, _file);
        std::fflush(_file);
    }
    return true;
}

void PCapper::writePacket(const uint8_t* bytes, size_t n) {
    std::lock_guard<std::mutex> guard(_lock);
    // Summed in 64 bits so it cannot wrap. With a 1 MB limit, 1000 records of 942 payload bytes
    // reach exactly 1 000 000 and stay; a further 5-byte record would make 1 000 063 and restarts
    // the file. After a restart the record is written even if it alone exceeds the limit.
    if (_maxBytes != 0 && static_cast<uint64_t>(_bytesWritten) + n + kRecordHeaderBytes > _maxBytes) {
        closeLocked();
        if (!openLocked(true)) {
            return;
        }
    }
    if (_file == nullptr || bytes == nullptr || n == 0) {
        return;
    }

    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    // 14 Ethernet + 20 IPv4 + 8 UDP header bytes in front of the payload; for n = 100 this is 142.
    const uint32_t wireLength = static_cast<uint32_t>(n + 42);

    // 16 bytes of record header, then Ethernet at 16..29, IPv4 at 30..49 and UDP at 50..57; bytes
    // not set below stay zero.
    uint8_t h[kRecordHeaderBytes] = {0};
    put32le(h + 0, static_cast<uint32_t>(tv.tv_sec));
    put32le(h + 4, static_cast<uint32_t>(tv.tv_usec));
    put32le(h + 8, wireLength);
    put32le(h + 12, wireLength);
    // Ethernet: both addresses zero.
    put16be(h + 28, 0x0800);
    // IPv4: no options, no checksum, both addresses 0.0.0.0.
    h[30] = 0x45;
    // The IPv4 total length covers its 20-byte header, the 8-byte UDP header and the payload: 128
    // for n = 100.
    put16be(h + 32, static_cast<uint16_t>(n + 28));
    h[38] = 63;
    h[39] = 17;
    // UDP, no checksum.
    put16be(h + 50, 998);
    put16be(h + 52, 999);
    put16be(h + 54, static_cast<uint16_t>(n + 8));

    std::fwrite(h, sizeof(h), 1, _file);
    std::fwrite(bytes, n, 1, _file);
    std::fflush(_file);
    // Counts record bytes only, not the 24-byte file header, so 100 payload bytes add 158.
    _bytesWritten += static_cast<uint32_t>(n + kRecordHeaderBytes);
}

void PCapper::close() {
    std::lock_guard<std::mutex> guard(_lock);
    closeLocked();
}

void PCapper::closeLocked() {
    if (_file != nullptr) {
        std::fclose(_file);
        _file = nullptr;
    }
}

bool PCapper::isOpen() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _file != nullptr;
}
