#pragma once

// Writes application payloads into a classic pcap file (microsecond
// timestamps, Ethernet link type) that standard analysers open. Each record
// gets a synthetic Ethernet, IPv4 and UDP header (0.0.0.0:998 -> 0.0.0.0:999)
// in front of the payload, since the real network headers are gone by the time
// a payload reaches us.
//
// With a size limit, a record that would take the record bytes written since
// the file was opened past the limit restarts the file first (fresh file
// header, then that record). Write errors are not reported.
//
// Calls may come from several receiving threads at once (a group receiving on
// more than one connection); an internal mutex serialises them.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

class PCapper {
public:
    static constexpr size_t kFileHeaderBytes = 24;
    static constexpr size_t kRecordHeaderBytes = 58;  // record header + Ethernet + IPv4 + UDP
    static constexpr uint32_t kSnapLength = 2097152;

    PCapper() = default;
    ~PCapper();

    PCapper(const PCapper&) = delete;
    PCapper& operator=(const PCapper&) = delete;

    // Opens (creating or emptying when forWriting) the file; the limit is
    // maxMb x 1 000 000 bytes held in 32 bits, 0 for none.
    bool open(const std::string& fileName, bool forWriting, uint32_t maxMb);

    // Appends one record of n payload bytes.
    void writePacket(const uint8_t* bytes, size_t n);

    void close();

    // Observers for tests and diagnostics.
    uint32_t maxBytes() const { return _maxBytes; }
    uint32_t bytesWritten() const { return _bytesWritten; }
    bool isOpen() const;

private:
    bool openLocked(bool forWriting);
    void closeLocked();

    mutable std::mutex _lock;
    std::string _fileName;       // guarded by _lock
    uint32_t _maxBytes = 0;      // guarded by _lock; 0 means no limit
    uint32_t _bytesWritten = 0;  // guarded by _lock; record bytes since the last opening
    FILE* _file = nullptr;       // guarded by _lock
};
