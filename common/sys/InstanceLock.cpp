/*
 * Guards against a second process running under the same identity by holding an exclusive,
 * non-blocking flock on a per-application, per-key file. acquire first releases any lock this
 * object holds, then picks the directory, builds the file name from reduced texts, opens the file
 * without following links, locks it and rewrites its content. While the lock is held, _held and
 * _fd keep the open descriptor; release unlocks and closes it. _error is filled only on the kError
 * paths and cleared at every acquire.
 */
#include "common/sys/InstanceLock.h"

#include "common/base/UtilsFiles.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/UtilsCrypto.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Utils {

namespace {

// Replaces each byte one for one, so the length is kept: "a b/c.d" becomes "a_b_c_d". Distinct
// texts can reduce to the same name, as "a.b" and "a/b" do.
std::string reduceName(const std::string& text) {
    std::string result(text);
    for (char& c : result) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!keep) {
            c = '_';
        }
    }
    return result;
}

}  // namespace

// The key is a fixed-length hex text whatever the length or bytes of the three parts.
std::string sha256HexOfParts(const std::string& a, const std::string& b, const std::string& c) {
    return sha256Hex(a + "|" + b + "|" + c);
}

int InstanceLock::acquireHashed(const std::string& application, const std::string& second, const std::string& third,
                                const std::string& directory) {
    return acquire(application, sha256HexOfParts(application, second, third), directory);
}

int InstanceLock::acquire(const std::string& application, const std::string& key, const std::string& directory) {
    // Without this, a second acquire on the same object would leave the previous descriptor open
    // and its lock taken.
    release();
    _key = key;
    _error.clear();

    // The default directory lies in a place every user can write to, so it is
    // made private and we make sure it is ours (no link or foreign directory
    // planted there) before creating anything in it.
    const bool shared = directory.empty();
    std::string dir = shared ? getTempDirectory() + "/keltosys/instance-locks" : directory;
    // makeDirectories gets 0700 for the shared default directory and 0775 for a directory the
    // caller names.
    if (!makeDirectories(dir.c_str(), shared ? 0700 : 0775)) {
        _error = "unable to create lock directory: " + dir;
        return kError;
    }
    std::string name = reduceName(application) + "-" + reduceName(key) + ".lock";
    _path = dir + "/" + name;

    int fd = -1;
    if (shared) {
        // O_NOFOLLOW makes this fail when the last component is a link. The owner check uses fstat
        // on this same descriptor, and openat then creates the file through it, so the file lands
        // in exactly the directory that was checked.
        int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (dirFd < 0 || fstat(dirFd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
            if (dirFd >= 0) {
                close(dirFd);
            }
            _error = "lock directory is not a directory of this user: " + dir;
            return kError;
        }
        // 0600 applies only when the file is created. O_NOFOLLOW refuses a link planted at the
        // file's place.
        fd = openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        close(dirFd);
    } else {
        fd = open(_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        _error = "unable to open lock file: " + _path;
        return kError;
    }

    // With LOCK_NB, a lock held elsewhere fails at once with EWOULDBLOCK instead of waiting. errno
    // is saved first because close may change it.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        close(fd);
        if (error == EWOULDBLOCK) {
            return kBusy;
        }
        _error = "unable to lock file: " + _path;
        return kError;
    }

    // Written as is, without escaping: the content is informative only.
    std::string line = "{\"pid\":" + std::to_string(getpid()) + ",\"ts\":" + std::to_string(systemNowMs()) +
                       ",\"app\":\"" + application + "\",\"instanceKey\":\"" + key + "\"}\n";
    // Truncating before writing at offset 0 keeps the tail of a longer earlier line from staying
    // in the file.
    if (ftruncate(fd, 0) == 0) {
        ssize_t written = pwrite(fd, line.data(), line.size(), 0);
        (void)written;  // stale or missing content does not weaken the lock
    }

    _held = true;
    // The descriptor stays open as long as the lock is held, because closing it drops the flock.
    _fd = fd;
    return kHeld;
}

void InstanceLock::release() {
    if (!_held) {
        return;
    }
    flock(_fd, LOCK_UN);
    close(_fd);
    _held = false;
    _fd = -1;
}

}  // namespace Utils
