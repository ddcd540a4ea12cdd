#pragma once

// Live test impairments from a small shared file.
//
// A test tool writes named entries (loss, jitter and error values for each
// direction) into a fixed-size file; every process that uses the hook maps it
// and reads it on each packet, so impairments switch on and off without any
// reconfiguration. The hook only answers "how much impairment applies to this
// key": groups and the election drop, delay or spoil packets themselves.
//
// File layout (host byte order, 5136 bytes): a 16-byte header (magic "ZVIM"
// packed with 'Z' as the most significant byte, version 1, entry count 64,
// reserved) and 64 entries of 80 bytes: a 48-byte NUL-terminated name ("*"
// applies to every key; first byte 0 means free), then rx loss, tx loss, rx
// jitter ms, tx jitter ms, rx error, tx error (signed 32-bit each) and 8
// reserved bytes. A file with a foreign or damaged header is reset to an empty
// table.
//
// The file lives at a well-known path, usually in a world-writable directory,
// and is opened by a daemon that runs as root. It is therefore opened without
// following symbolic links, created 0600, and used only when it is a regular
// file with a single link owned by the effective user; otherwise the process
// runs without live impairments.
//
// Direction 0 selects the rx values, any other value the tx values. Queries
// read the mapping without a lock from any thread (a value another process
// changes at the same moment may be seen old or new); the first mapping and
// the writers are serialised by a mutex.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace Utils {

// One mapped impairment file. The process-wide hook below keeps one for the
// life of the process; tests and tools may open their own.
class ImpairmentTable {
public:
    static constexpr uint32_t kMagic = (uint32_t('Z') << 24) | (uint32_t('V') << 16) | (uint32_t('I') << 8) | 'M';
    static constexpr uint32_t kVersion = 1;
    static constexpr uint32_t kEntryCount = 64;
    static constexpr size_t kHeaderBytes = 16;
    static constexpr size_t kEntryBytes = 80;
    static constexpr size_t kNameBytes = 48;
    static constexpr size_t kFileBytes = kHeaderBytes + kEntryCount * kEntryBytes;  // 5136

    enum Field_t { Loss = 0, Jitter = 1, Error = 2 };

    ImpairmentTable() = default;
    ~ImpairmentTable();
    ImpairmentTable(const ImpairmentTable&) = delete;
    ImpairmentTable& operator=(const ImpairmentTable&) = delete;

    // Maps the file at path (creating it when missing) unless a mapping
    // exists already. False when it cannot be opened, is not ours to use, or
    // cannot be sized or mapped.
    bool open(const std::string& path);
    bool isOpen() const;
    std::string path() const;

    // The largest of the configured value (0 when negative), the field of the
    // first entry named key1, of the first entry named key2 and of the "*"
    // entry. The configured value alone (at least 0) without a mapping.
    int32_t query(Field_t field, int32_t configured, int direction, const char* key1, const char* key2 = nullptr) const;

    // Writes or updates the entry of that name; a negative value leaves its
    // field unchanged; loss and error are capped at 100. False for an empty
    // name, without a mapping, or when the table is full.
    bool set(const char* name, int32_t rxLoss, int32_t txLoss, int32_t rxJitter, int32_t txJitter, int32_t rxError,
             int32_t txError);
    // Zeroes the first entry of that name. False for an empty name or without a mapping.
    bool clear(const char* name);
    // Zeroes all entries; the header stays.
    bool clearAll();

private:
    uint8_t* entry(size_t i) const;
    int32_t keyValue(const char* key, size_t offset) const;
    int32_t starValue(size_t offset) const;

    mutable std::mutex _lock;  // guards the first mapping, _path and the writers
    uint8_t* _map = nullptr;   // set once under _lock, read without it
    std::atomic<bool> _mapped{false};
    int _fd = -1;  // kept open as long as the mapping
    std::string _path;
    bool _refusalLogged = false;  // guarded by _lock; a refused file is reported once
};

// Process-wide hook over the file named by ZVK_IMPAIR_PATH, or
// "/tmp/zvk-transport-impair" when unset or empty. Every function retries the
// mapping while there is none.
bool openImpairmentFile();
// The file's path, or the empty text when it cannot be mapped.
std::string getImpairmentFilePath();

int32_t getImpairmentLossPercentage(int32_t configured, int direction, const char* key);
int32_t getImpairmentLossPercentageForKeys(int32_t configured, int direction, const char* key1, const char* key2);
int32_t getImpairmentJitterMs(int32_t configured, int direction, const char* key);
int32_t getImpairmentErrorPercentage(int32_t configured, int direction, const char* key);

// True when the loss percentage that applies is at least 1, roll is at least 1
// and the percentage is at least roll (a roll drawn from 1 to 100 drops that
// share of packets).
bool shouldImpairLoss(int32_t configured, int direction, const char* key, int roll);
bool shouldImpairLossForKeys(int32_t configured, int direction, const char* key1, const char* key2, int roll);

bool setImpairment(const char* name, int32_t rxLoss, int32_t txLoss, int32_t rxJitter, int32_t txJitter,
                   int32_t rxError, int32_t txError);
bool clearImpairment(const char* name);
bool clearAllImpairments();

}  // namespace Utils
