#pragma once

// Keeps two processes from running with the same identity at the same time.
// The guard is a lock file held with a non-blocking exclusive flock; the system
// drops the lock when the holder ends, however it ends, so a file left behind
// by a dead process never blocks a new one. The file's one-line JSON content
// (pid, ts, app, instanceKey) is for people and tools only.
//
// One InstanceLock belongs to one thread. Two locks on the same file, in one
// process or in two, exclude each other.

#include <string>

namespace Utils {

// sha256Hex of a, "|", b, "|", c.
std::string sha256HexOfParts(const std::string& a, const std::string& b, const std::string& c);

class InstanceLock {
public:
    // Results of acquire.
    static constexpr int kHeld = 0;
    static constexpr int kBusy = 1;   // another holder has the lock; no error text
    static constexpr int kError = 2;  // see getError

    InstanceLock() = default;
    ~InstanceLock() { release(); }
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock file "<directory>/<application>-<key>.lock", application
    // and key reduced to A-Z, a-z, 0-9, '-' and '_' (any other byte becomes
    // '_'). An empty directory means the private directory
    // "<temporary directory>/keltosys/instance-locks", which is created 0700
    // and must be a directory of the effective user. A lock already held by
    // this object is released first.
    int acquire(const std::string& application, const std::string& key, const std::string& directory = "");

    // acquire with sha256HexOfParts(application, second, third) as the key.
    int acquireHashed(const std::string& application, const std::string& second, const std::string& third,
                      const std::string& directory = "");

    // Lets go of the lock; the file stays. Nothing happens when not held.
    void release();

    bool isHeld() const { return _held; }
    std::string getPath() const { return _path; }
    std::string getKey() const { return _key; }
    std::string getError() const { return _error; }

private:
    bool _held = false;
    std::string _path;
    std::string _key;
    std::string _error;
    int _fd = -1;
};

}  // namespace Utils
