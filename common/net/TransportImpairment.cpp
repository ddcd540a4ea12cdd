/*
 * Maps a fixed-size shared file of named impairment entries and answers, for one field and
 * direction, the largest of a caller's configured value and the matching entries. open() checks
 * the descriptor, reserves the file's blocks, maps it and rewrites a header that does not match.
 * Once a mapping exists, query() reads entries through relaxed 32-bit atomic loads without the
 * mutex, while set(), clear() and clearAll() write under it. The free functions send every call
 * through one process table that is never destroyed. That table retries opening on each call until
 * a mapping exists, taking its path from ZVK_IMPAIR_PATH or a fixed default.
 */
#include "common/net/TransportImpairment.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/base/Logging.h"
#include "common/base/UtilsText.h"

namespace Utils {

namespace {

constexpr const char* kDefaultPath = "/tmp/zvk-transport-impair";
// Offset of the first value inside an entry, right after the name bytes; the six 32-bit values
// follow field by field, rx before tx.
constexpr size_t kRxLossOffset = 48;

// Reads through memcpy so the header words need no alignment guarantee; host byte order, the same
// as store32.
uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

void store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, sizeof(v));
}

// Entry fields may change under us (another process writes the file); each is
// read as one aligned 32-bit load.
int32_t loadShared(const uint8_t* p) {
    return __atomic_load_n(reinterpret_cast<const int32_t*>(p), __ATOMIC_RELAXED);
}

void storeShared(uint8_t* p, int32_t v) {
    __atomic_store_n(reinterpret_cast<int32_t*>(p), v, __ATOMIC_RELAXED);
}

// Each field takes 8 bytes, with rx at +0 and tx at +4. Example: Jitter (1) tx is 48 + 8 + 4 = 60,
// and Error (2) rx is 48 + 16 = 64. Any non-zero direction selects tx.
size_t fieldOffset(ImpairmentTable::Field_t field, int direction) {
    return kRxLossOffset + static_cast<size_t>(field) * 8 + (direction == 0 ? 0 : 4);
}

// Only a name that is exactly "*" followed by its terminator counts, so "*x" is an ordinary name.
bool isStar(const uint8_t* e) {
    return e[0] == '*' && e[1] == '\0';
}

}  // namespace

// Each release is guarded, so a table that never mapped anything frees nothing.
ImpairmentTable::~ImpairmentTable() {
    if (_map != nullptr) {
        ::munmap(_map, kFileBytes);
    }
    if (_fd >= 0) {
        ::close(_fd);
    }
}

// The acquire load pairs with the release store at the end of open(), so a thread that sees true
// also sees _map and the header writes.
bool ImpairmentTable::isOpen() const {
    return _mapped.load(std::memory_order_acquire);
}

// Takes the lock because _path is assigned together with _map in open(). A refused or failed
// attempt leaves _map null, so the empty string comes back.
std::string ImpairmentTable::path() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _map != nullptr ? _path : std::string();
}

// The lock-free flag answers repeat calls cheaply; the second test under _lock stops two threads
// from both mapping the file.
bool ImpairmentTable::open(const std::string& path) {
    if (isOpen()) {
        return true;
    }
    std::lock_guard<std::mutex> guard(_lock);
    if (_map != nullptr) {
        return true;
    }

    // A daemon running as root opens a file in a world-writable directory
    // here: never follow a planted link, never block on a planted FIFO, and
    // only take a plain file of our own that nobody else can reach through a
    // second name.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        // Other failures (no such directory, no space ...) stay silent and are
        // retried by the next query.
        const char* refusal = errno == ELOOP    ? "it is a symbolic link"
                              : errno == EISDIR ? "it is a directory"
                                                : nullptr;
        // One flag serves both refusal paths, so only the first refusal of either kind on this
        // table is logged; later calls still refuse, silently.
        if (refusal != nullptr && !_refusalLogged) {
            TESSAL_LOGW("Impair", "not using impairment file '%s': %s", path.c_str(), refusal);
            _refusalLogged = true;
        }
        return false;
    }
    struct stat st {};
    const char* refusal = nullptr;
    if (::fstat(fd, &st) != 0) {
        refusal = "cannot stat it";
    } else if (!S_ISREG(st.st_mode)) {
        refusal = "it is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        refusal = "it is owned by another user";
    } else if (st.st_nlink != 1) {
        refusal = "it has more than one link";
    }
    if (refusal != nullptr) {
        if (!_refusalLogged) {
            TESSAL_LOGW("Impair", "not using impairment file '%s': %s", path.c_str(), refusal);
            _refusalLogged = true;
        }
        ::close(fd);
        return false;
    }

    // The table's blocks are given to the file before it is mapped: a page
    // of a sparse file written through the mapping on a full disk would end
    // the process (SIGBUS). A longer file is cut to the table.
    if ((st.st_size > static_cast<off_t>(kFileBytes) && ::ftruncate(fd, static_cast<off_t>(kFileBytes)) != 0) ||
        ::posix_fallocate(fd, 0, static_cast<off_t>(kFileBytes)) != 0) {
        ::close(fd);
        // A failed cut or reservation (for example no space) closes the descriptor and leaves the
        // table unmapped, so the next call tries again.
        return false;
    }
    // MAP_SHARED makes stores land in the file, where every other mapping of it sees them; the
    // descriptor is kept in _fd until destruction.
    void* map = ::mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        ::close(fd);
        return false;
    }
    auto* bytes = static_cast<uint8_t*>(map);
    // A 100-byte file, a flipped magic bit or version 2 each fail one of these tests. The whole
    // table is then zeroed, entries included, and the three header words are rewritten; the
    // reserved word stays zero.
    if (load32(bytes) != kMagic || load32(bytes + 4) != kVersion || load32(bytes + 8) != kEntryCount) {
        std::memset(bytes, 0, kFileBytes);
        store32(bytes, kMagic);
        store32(bytes + 4, kVersion);
        store32(bytes + 8, kEntryCount);
    }
    // _mapped is stored last, with release, so lock-free readers never see true before _map and
    // the header are in place.
    _fd = fd;
    _path = path;
    _map = bytes;
    _mapped.store(true, std::memory_order_release);
    return true;
}

// Callers pass i below kEntryCount and only call this with a mapping; entry i starts at 16 + 80 *
// i.
uint8_t* ImpairmentTable::entry(size_t i) const {
    return _map + kHeaderBytes + i * kEntryBytes;
}

// Returns the first matching entry's value as stored, negatives included; query's maximum against
// a base of at least 0 hides them. strncmp stops at kNameBytes, so a 48-byte name with no
// terminator matches any key whose first 48 characters equal it.
int32_t ImpairmentTable::keyValue(const char* key, size_t offset) const {
    if (key == nullptr || key[0] == '\0') {
        return 0;
    }
    for (size_t i = 0; i < kEntryCount; ++i) {
        const uint8_t* e = entry(i);
        // e[0] != 0 skips free slots; later entries with the same name are never read.
        if (e[0] != 0 && std::strncmp(reinterpret_cast<const char*>(e), key, kNameBytes) == 0) {
            return loadShared(e + offset);
        }
    }
    return 0;
}

// Only the first "*" entry is used, and a value below 1 counts as 0.
int32_t ImpairmentTable::starValue(size_t offset) const {
    for (size_t i = 0; i < kEntryCount; ++i) {
        const uint8_t* e = entry(i);
        if (isStar(e)) {
            const int32_t v = loadShared(e + offset);
            return v < 1 ? 0 : v;
        }
    }
    return 0;
}

// Example: configured 5, a group:g1 rx loss of 10 and a "*" rx loss of 30 give max(5, 10, 0, 30) =
// 30. A null or empty key2 contributes 0.
int32_t ImpairmentTable::query(Field_t field, int32_t configured, int direction, const char* key1,
                               const char* key2) const {
    const int32_t base = std::max(configured, 0);
    if (!isOpen()) {
        return base;
    }
    const size_t offset = fieldOffset(field, direction);
    return std::max({base, keyValue(key1, offset), keyValue(key2, offset), starValue(offset)});
}

bool ImpairmentTable::set(const char* name, int32_t rxLoss, int32_t txLoss, int32_t rxJitter, int32_t txJitter,
                          int32_t rxError, int32_t txError) {
    // Serialises writers in this process, so two threads cannot claim the same free slot; writes
    // from another process are not excluded.
    std::lock_guard<std::mutex> guard(_lock);
    if (name == nullptr || name[0] == '\0' || _map == nullptr) {
        return false;
    }
    uint8_t* target = nullptr;
    // The first pass looks for the name so that an update never creates a duplicate; the second
    // pass runs only when the name was not found.
    for (size_t i = 0; i < kEntryCount && target == nullptr; ++i) {
        uint8_t* e = entry(i);
        if (e[0] != 0 && std::strncmp(reinterpret_cast<const char*>(e), name, kNameBytes) == 0) {
            target = e;
        }
    }
    for (size_t i = 0; i < kEntryCount && target == nullptr; ++i) {
        uint8_t* e = entry(i);
        if (e[0] == 0) {
            // The slot is zeroed first, so values left in a slot whose first byte is 0 don't carry
            // over. The name is cut to 47 bytes, which leaves room for its terminator.
            std::memset(e, 0, kEntryBytes);
            const size_t len = std::min(std::strlen(name), kNameBytes - 1);
            std::memcpy(e, name, len);
            target = e;
        }
    }
    if (target == nullptr) {
        return false;
    }
    // A negative value keeps the stored field. Loss and error are capped at 100, jitter is not.
    // Example: rxLoss 250 stores 100, rxJitter 5000 stores 5000, and 0 overwrites with 0.
    const auto put = [target](Field_t field, int direction, int32_t value, bool percentage) {
        if (value >= 0) {
            storeShared(target + fieldOffset(field, direction), percentage ? std::min(value, 100) : value);
        }
    };
    put(Loss, 0, rxLoss, true);
    put(Loss, 1, txLoss, true);
    put(Jitter, 0, rxJitter, false);
    put(Jitter, 1, txJitter, false);
    put(Error, 0, rxError, true);
    put(Error, 1, txError, true);
    return true;
}

// Frees only the first entry of that name and returns true even when none matched. A later entry
// of the same name, written by an outside tool, then becomes the one that queries see.
bool ImpairmentTable::clear(const char* name) {
    std::lock_guard<std::mutex> guard(_lock);
    if (name == nullptr || name[0] == '\0' || _map == nullptr) {
        return false;
    }
    for (size_t i = 0; i < kEntryCount; ++i) {
        uint8_t* e = entry(i);
        if (e[0] != 0 && std::strncmp(reinterpret_cast<const char*>(e), name, kNameBytes) == 0) {
            std::memset(e, 0, kEntryBytes);
            break;
        }
    }
    return true;
}

bool ImpairmentTable::clearAll() {
    std::lock_guard<std::mutex> guard(_lock);
    if (_map == nullptr) {
        return false;
    }
    // Only the entries are zeroed; the header stays, so the file remains valid for other mappings.
    std::memset(_map + kHeaderBytes, 0, kEntryCount * kEntryBytes);
    return true;
}

// ---------------------------------------------------------------------------
// Process-wide hook

namespace {

// Never destroyed: the mapping stays for the life of the process and may be
// read by threads that outlive static destruction.
ImpairmentTable& processTable() {
    // Allocated on the first call; initialisation of a function-local static is thread-safe.
    static ImpairmentTable* table = new ImpairmentTable();
    return *table;
}

ImpairmentTable& mappedTable() {
    ImpairmentTable& table = processTable();
    if (!table.isOpen()) {
        // Each hook call goes through here, so while no mapping exists every call repeats the
        // whole open attempt.
        openImpairmentFile();
    }
    return table;
}

}  // namespace

bool openImpairmentFile() {
    ImpairmentTable& table = processTable();
    if (table.isOpen()) {
        return true;
    }
    std::string path = getEnvString("ZVK_IMPAIR_PATH", nullptr);
    // An empty result also selects the default path.
    if (path.empty()) {
        path = kDefaultPath;
    }
    // Once a mapping exists, a later change of the variable has no effect.
    return table.open(path);
}

std::string getImpairmentFilePath() {
    return mappedTable().path();
}

int32_t getImpairmentLossPercentage(int32_t configured, int direction, const char* key) {
    return mappedTable().query(ImpairmentTable::Loss, configured, direction, key);
}

int32_t getImpairmentLossPercentageForKeys(int32_t configured, int direction, const char* key1, const char* key2) {
    return mappedTable().query(ImpairmentTable::Loss, configured, direction, key1, key2);
}

int32_t getImpairmentJitterMs(int32_t configured, int direction, const char* key) {
    return mappedTable().query(ImpairmentTable::Jitter, configured, direction, key);
}

int32_t getImpairmentErrorPercentage(int32_t configured, int direction, const char* key) {
    return mappedTable().query(ImpairmentTable::Error, configured, direction, key);
}

bool shouldImpairLoss(int32_t configured, int direction, const char* key, int roll) {
    const int32_t loss = getImpairmentLossPercentage(configured, direction, key);
    // Example: a loss of 30 drops rolls 1 to 30 and keeps 31. A roll of 0 or below never drops,
    // and a loss of 0 never drops whatever the roll.
    return loss >= 1 && roll >= 1 && loss >= roll;
}

bool shouldImpairLossForKeys(int32_t configured, int direction, const char* key1, const char* key2, int roll) {
    const int32_t loss = getImpairmentLossPercentageForKeys(configured, direction, key1, key2);
    return loss >= 1 && roll >= 1 && loss >= roll;
}

bool setImpairment(const char* name, int32_t rxLoss, int32_t txLoss, int32_t rxJitter, int32_t txJitter,
                   int32_t rxError, int32_t txError) {
    return mappedTable().set(name, rxLoss, txLoss, rxJitter, txJitter, rxError, txError);
}

bool clearImpairment(const char* name) {
    return mappedTable().clear(name);
}

bool clearAllImpairments() {
    return mappedTable().clearAll();
}

}  // namespace Utils
