/*
 * POSIX helpers for files and commands: a directory reader that reads one entry ahead and stats it
 * on request, with listing, emptiness and deletion loops built on open, hasMore, current and next;
 * path text splitting; flock-guarded text reading and writing; whole-file replacement through a
 * hidden partial file renamed over the target; and a shell command run in its own process group,
 * with its stdout read under a time-out and the group killed on failure.
 */
#include "common/base/UtilsFiles.h"

#include "common/base/ILogger.h"
#include "common/base/Logging.h"
#include "common/base/UtilsTime.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <thread>

extern char** environ;

namespace Utils {

namespace {

const char* const kUtilsFilesTag = "Utils";

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// Any lock type other than shared or exclusive maps to 0, which openLockedFile and lockFile take
// as no lock at all.
int lockOperation(int lockType) {
    if (lockType == kSharedLock) {
        return LOCK_SH;
    }
    if (lockType == kExclusiveLock) {
        return LOCK_EX;
    }
    return 0;
}

// flock that waits, retrying when a signal interrupts the wait.
bool flockWaiting(int fd, int operation) {
    // A signal that arrives while flock is blocked makes it fail with EINTR; the lock is then
    // requested again instead of being reported as failed.
    while (flock(fd, operation) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

std::string fileNameOf(const std::string& path) {
    size_t pos = path.find_last_of("/\\");
    // "dir/sub\\a.txt" gives "a.txt"; a path with no separator is itself the name, and one ending
    // in a separator gives an empty name.
    return (pos == std::string::npos) ? path : path.substr(pos + 1);
}

// Position of the last '.' that starts an extension, npos when there is none
// (no '.' at all, or the only one leads the name).
size_t extensionDot(const std::string& name) {
    size_t pos = name.rfind('.');
    // A leading dot marks a hidden name, not an extension: ".profile" has none, while "a.tar.gz"
    // splits at the dot before "gz".
    return (pos == std::string::npos || pos == 0) ? std::string::npos : pos;
}

}  // namespace

// ---- DirectoryReader ----------------------------------------------------------

int DirectoryReader::open(const char* path) {
    close();
    if (path == nullptr || path[0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    size_t length = strlen(path);
    if (length >= kMaxPath) {
        errno = ENAMETOOLONG;
        return -1;
    }
    _directory.assign(path, length);
    if (isSeparator(_directory.back())) {
        _directory.pop_back();
    }
    // The dropped separator may have been the whole path ("/").
    _dir = opendir(_directory.empty() ? "/" : _directory.c_str());
    if (_dir == nullptr) {
        int error = errno;
        _directory.clear();
        errno = error;
        return -1;
    }
    // readdir returns null both at the end and on error; clearing errno first is the only way to
    // tell the two apart.
    errno = 0;
    _entry = readdir(_dir);
    _hasMore = (_entry != nullptr);
    return 0;
}

int DirectoryReader::current(DirectoryEntry& entry) const {
    if (_dir == nullptr || _entry == nullptr) {
        errno = ENOENT;
        return -1;
    }
    size_t nameLength = strlen(_entry->d_name);
    // A name of 256 bytes or more, or a joined path that would reach kMaxPath, is refused rather
    // than cut short.
    if (nameLength >= 256 || _directory.size() + 1 + nameLength >= kMaxPath) {
        errno = ENAMETOOLONG;
        return -1;
    }
    entry.name.assign(_entry->d_name, nameLength);
    entry.path = _directory;
    entry.path += '/';
    entry.path += entry.name;
    // Unlike getFileExtension, this takes the text after any last dot: ".bashrc" gets extension
    // "bashrc" and "README" gets none.
    size_t dot = entry.name.rfind('.');
    entry.extension = (dot == std::string::npos) ? std::string() : entry.name.substr(dot + 1);
    // lstat does not follow links, so a symbolic link counts as neither a directory nor a regular
    // file; deleteDirectoryTree therefore unlinks a link to a directory instead of descending into
    // it.
    if (lstat(entry.path.c_str(), &entry.status) != 0) {
        entry.isDirectory = false;
        entry.isRegularFile = false;
        return -1;
    }
    entry.isDirectory = S_ISDIR(entry.status.st_mode);
    entry.isRegularFile = S_ISREG(entry.status.st_mode);
    return 0;
}

int DirectoryReader::next() {
    if (_dir == nullptr || !_hasMore) {
        errno = ENOENT;
        return -1;
    }
    errno = 0;
    _entry = readdir(_dir);
    _hasMore = (_entry != nullptr);
    if (!_hasMore) {
        // The normal end leaves errno at 0; ENOENT is set so that every -1 comes with an error
        // number, while a real readdir error keeps its own.
        if (errno == 0) {
            errno = ENOENT;
        }
        return -1;
    }
    return 0;
}

void DirectoryReader::close() {
    if (_dir != nullptr) {
        closedir(_dir);
        _dir = nullptr;
    }
    _entry = nullptr;
    _hasMore = false;
    _directory.clear();
}

// ---- Directories ----------------------------------------------------------------

std::string getTempDirectory() {
    static const char* const kVariables[] = {"TMP", "TEMP", "TMPDIR", "USERPROFILE"};
    // The first variable that is set and not empty wins, in this order; its value is read up to
    // 1023 characters.
    for (const char* name : kVariables) {
        const char* value = getenv(name);
        if (value == nullptr || value[0] == '\0') {
            continue;
        }
        std::string result(value, strnlen(value, 1023));
        // Trailing separators are removed: "/var/tmp/" gives "/var/tmp", and a value of only
        // separators such as "/" gives an empty string.
        while (!result.empty() && isSeparator(result.back())) {
            result.pop_back();
        }
        return result;
    }
    return "/tmp";
}

bool makeDirectories(const char* path, mode_t mode) {
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    std::string copy(path);
    for (char& c : copy) {
        if (c == '\\') {
            c = '/';
        }
    }
    // Starting at 1 skips a leading slash, so an absolute path does not try to create an empty
    // name. Each prefix that ends at a slash is created in turn: "a/b/c" makes "a", then "a/b",
    // then "a/b/c" below.
    for (size_t i = 1; i < copy.size(); ++i) {
        if (copy[i] != '/') {
            continue;
        }
        copy[i] = '\0';
        // EEXIST is accepted at every level, so parents that already exist are passed over.
        if (mkdir(copy.c_str(), mode) != 0 && errno != EEXIST) {
            return false;
        }
        copy[i] = '/';
    }
    return mkdir(copy.c_str(), mode) == 0 || errno == EEXIST;
}

void resolveDirectory(std::string& directory, const char* suffix) {
    if (suffix == nullptr) {
        suffix = "";
    }
    if (!directory.empty()) {
        // A leading '$' names an environment variable: "$DATA" with DATA set to "/srv/data" and
        // suffix "/app" becomes "/srv/data/app". When the variable is unset, the text is kept as
        // it is.
        if (directory[0] == '$') {
            const char* value = getenv(directory.c_str() + 1);
            if (value != nullptr) {
                directory.assign(value, strnlen(value, 4095));
                directory += suffix;
                makeDirectories(directory.c_str(), 0755);
            }
        }
        makeDirectories(directory.c_str(), 0755);

        ILogger* logger = Logging::getLogger();
        struct stat st;
        // A path that is missing, or that exists but is not a directory, is logged and cleared,
        // which sends it to the temporary-directory fallback below.
        if (stat(directory.c_str(), &st) != 0) {
            if (logger != nullptr) {
                logger->e(kUtilsFilesTag, "directory '%s' does not exist", directory.c_str());
            }
            directory.clear();
        } else if (!S_ISDIR(st.st_mode)) {
            if (logger != nullptr) {
                logger->f(kUtilsFilesTag, "directory '%s' is not a directory", directory.c_str());
            }
            directory.clear();
        }
        if (!directory.empty()) {
            return;
        }
    }
    // The suffix is appended as given, so it must bring its own leading separator: TMP "/tmp/" and
    // suffix "/app" give "/tmp/app".
    directory = getTempDirectory();
    directory += suffix;
    makeDirectories(directory.c_str(), 0755);
}

std::string getEtcDirectory(const char* name) {
    std::string result("/etc");
    if (name != nullptr) {
        result += '/';
        result += name;
    }
    return result;
}

std::string createTempFile(const char* directory, const char* prefix) {
    std::string dir;
    if (directory != nullptr && directory[0] != '\0') {
        dir = directory;
    } else {
        dir = getTempDirectory();
        if (dir.empty()) {
            dir = "/tmp";
        }
    }
    // mkostemp needs a template ending in six X characters and replaces them in place; the
    // string's own buffer is writable in C++17.
    std::string path = dir + "/" + (prefix != nullptr ? prefix : "") + "XXXXXX";
    if (path.size() >= DirectoryReader::kMaxPath) {
        return std::string();
    }
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        return std::string();
    }
    ::close(fd);
    // Only the descriptor has been closed; the empty file stays on disk under the returned name.
    // Any failure returns an empty string instead.
    return path;
}

std::vector<std::string> listDirectories(const char* path) {
    std::vector<std::string> names;
    DirectoryReader reader;
    if (reader.open(path) != 0) {
        return names;
    }
    DirectoryEntry entry;
    // next() runs after each entry and the loop ends through hasMore(); entries that current()
    // cannot describe are passed over. "." and ".." are directories too, so they appear in the
    // list.
    for (; reader.hasMore(); reader.next()) {
        if (reader.current(entry) == 0 && entry.isDirectory) {
            names.push_back(entry.name);
        }
    }
    return names;
}

std::vector<std::string> listFiles(const char* path, const char* const* extensions) {
    std::vector<std::string> names;
    DirectoryReader reader;
    if (reader.open(path) != 0) {
        return names;
    }
    DirectoryEntry entry;
    for (; reader.hasMore(); reader.next()) {
        if (reader.current(entry) != 0 || !entry.isRegularFile) {
            continue;
        }
        // A null list accepts every file. Otherwise the list ends at a null entry and each entry
        // is compared exactly, case included, with the text after the last dot, so it must be
        // "txt", not ".txt".
        bool wanted = (extensions == nullptr);
        for (const char* const* e = extensions; e != nullptr && *e != nullptr && !wanted; ++e) {
            wanted = (entry.extension == *e);
        }
        if (wanted) {
            names.push_back(entry.name);
        }
    }
    return names;
}

bool directoryHasNoFiles(const char* path) {
    DirectoryReader reader;
    if (reader.open(path) != 0) {
        return true;
    }
    DirectoryEntry entry;
    for (; reader.hasMore(); reader.next()) {
        if (reader.current(entry) == 0 && entry.isRegularFile) {
            return false;
        }
    }
    return true;
}

int deleteDirectoryTree(const char* path) {
    int count = 0;
    {
        DirectoryReader reader;
        if (reader.open(path) == 0) {
            DirectoryEntry entry;
            for (; reader.hasMore(); reader.next()) {
                if (reader.current(entry) != 0) {
                    continue;
                }
                if (!entry.isDirectory) {
                    unlink(entry.path.c_str());
                    ++count;
                } else if (entry.name != "." && entry.name != "..") {
                    count += deleteDirectoryTree(entry.path.c_str());
                }
            }
        }
    }
    if (path != nullptr) {
        rmdir(path);
    }
    // Each directory counts itself and each file counts one, whether or not unlink or rmdir
    // succeeded: a directory with two files and a subdirectory holding one file gives 1 + 2 + (1 +
    // 1) = 5.
    return 1 + count;
}

int deleteFile(const char* path) {
    return (path != nullptr && unlink(path) == 0) ? 0 : -1;
}

int deleteDirectory(const char* path) {
    return (path != nullptr && rmdir(path) == 0) ? 0 : -1;
}

// ---- Path texts -------------------------------------------------------------------

std::string getFileName(const char* path) {
    return path == nullptr ? std::string() : fileNameOf(path);
}

std::string getFileNameWithoutExtension(const char* path) {
    std::string name = getFileName(path);
    size_t dot = extensionDot(name);
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string getFileExtension(const char* path) {
    std::string name = getFileName(path);
    size_t dot = extensionDot(name);
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string getSecondPathElement(const char* path) {
    // Elements are the runs between separators, and runs of separators are skipped:
    // "/usr/local/bin" gives "local". A path with no separator, or with only one element such as
    // "a/", gives an empty string.
    if (path == nullptr || strpbrk(path, "/\\") == nullptr) {
        return std::string();
    }
    int index = 0;
    const char* p = path;
    while (*p != '\0') {
        while (isSeparator(*p)) {
            ++p;
        }
        const char* start = p;
        while (*p != '\0' && !isSeparator(*p)) {
            ++p;
        }
        if (p == start) {
            break;
        }
        if (++index == 2) {
            return std::string(start, p - start);
        }
    }
    return std::string();
}

// ---- Locked files -----------------------------------------------------------------

FILE* openLockedFile(const char* path, const char* mode, int lockType) {
    if (path == nullptr || mode == nullptr) {
        return nullptr;
    }
    // Close-on-exec: a command started while the file is open must not inherit
    // the descriptor, or it would hold the lock after we let go of it.
    std::string fullMode(mode);
    fullMode += 'e';
    FILE* stream = fopen(path, fullMode.c_str());
    if (stream == nullptr) {
        return nullptr;
    }
    int operation = lockOperation(lockType);
    // A lock type that maps to no operation leaves the stream open without a lock; a failed lock
    // closes the stream, so no unlocked stream is returned.
    if (operation != 0 && !flockWaiting(fileno(stream), operation)) {
        fclose(stream);
        return nullptr;
    }
    return stream;
}

void closeLockedFile(FILE* stream) {
    if (stream == nullptr) {
        return;
    }
    flock(fileno(stream), LOCK_UN);
    fclose(stream);
}

bool lockFile(FILE* stream, int lockType) {
    if (stream == nullptr) {
        return false;
    }
    int operation = lockOperation(lockType);
    return operation == 0 || flockWaiting(fileno(stream), operation);
}

void unlockFile(FILE* stream) {
    if (stream != nullptr) {
        flock(fileno(stream), LOCK_UN);
    }
}

std::string readTextFile(const char* path) {
    int error = 0;
    return readTextFile(path, error);
}

std::string readTextFile(const char* path, int& error) {
    error = 0;
    // openLockedFile returns null on a null path without setting errno; clearing errno first lets
    // that case come out as EINVAL.
    errno = 0;
    // writeTextFile holds LOCK_EX while it truncates and writes, so a reader under this lock never
    // sees a half-written file.
    FILE* stream = openLockedFile(path, "rb", kExclusiveLock);
    if (stream == nullptr) {
        error = errno != 0 ? errno : EINVAL;
        return std::string();
    }
    std::string content;
    struct stat status {};
    // A directory opens for reading, and its end lies near 2^63 on some file
    // systems: no size to take from it.
    if (fstat(fileno(stream), &status) == 0 && S_ISDIR(status.st_mode)) {
        error = EISDIR;
    } else if (fseek(stream, 0, SEEK_END) != 0) {
        error = errno;
    } else {
        long size = ftell(stream);
        if (size < 0 || fseek(stream, 0, SEEK_SET) != 0) {
            error = errno;
        } else {
            try {
                // A size too large to allocate makes resize throw, and that is reported as ENOMEM.
                content.resize(static_cast<size_t>(size));
                if (fread(content.data(), 1, content.size(), stream) != content.size()) {
                    // A file cut short while read fails with no errno of its own.
                    error = ferror(stream) && errno != 0 ? errno : EIO;
                }
            } catch (const std::exception&) {
                error = ENOMEM;
            }
        }
    }
    closeLockedFile(stream);
    if (error != 0) {
        return std::string();
    }
    // The text ends at the first NUL byte: a file holding "ab", NUL, "cd" reads as "ab".
    size_t zero = content.find('\0');
    if (zero != std::string::npos) {
        content.resize(zero);
    }
    return content;
}

namespace {

// Writes all of text; false on any failed or short write (a full disk).
bool writeWhole(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes counts as failure, so the loop cannot spin forever on a device that
        // accepts nothing.
        if (written <= 0) {
            return false;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

bool writeTextFile(const char* path, const std::string& text) {
    if (path == nullptr) {
        return false;
    }
    // Opened without O_TRUNC: the file is emptied only once the lock is held,
    // so a reader holding the lock never sees it cut under its feet.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    // Short-circuit order: lock, then truncate, then write, and a failing step skips the rest. A
    // write that fails after the truncate leaves the file shorter than text.
    bool ok = flockWaiting(fd, LOCK_EX) && ftruncate(fd, 0) == 0 && writeWhole(fd, text);
    // Closing releases the lock; a failing close can report a lost write.
    if (::close(fd) != 0) {
        ok = false;
    }
    return ok;
}

// ---- Files replaced whole ----------------------------------------------------------

namespace {
const char* const kPartialMarker = ".partial-";
}  // namespace

std::string partialPathFor(const char* path) {
    static std::atomic<uint64_t> sequence{0};
    const std::string full(path != nullptr ? path : "");
    const size_t slash = full.find_last_of('/');
    // The partial file sits in the target's own directory, so the later rename stays within one
    // file system: "/data/cfg.json" becomes "/data/.cfg.json.partial-<pid>-<n>". The pid keeps
    // processes apart and the counter keeps calls within one process apart.
    const size_t nameAt = (slash == std::string::npos) ? 0 : slash + 1;
    return full.substr(0, nameAt) + "." + full.substr(nameAt) + kPartialMarker + std::to_string(::getpid()) + "-" +
           std::to_string(sequence.fetch_add(1));
}

bool isPartialFileName(const char* name) {
    // Recognises the names partialPathFor builds: a leading dot with the marker anywhere after it.
    return name != nullptr && name[0] == '.' && std::strstr(name, kPartialMarker) != nullptr;
}

bool replaceFile(const char* path, const std::string& text) {
    if (path == nullptr) {
        return false;
    }
    const std::string partial = partialPathFor(path);
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    bool ok = writeWhole(fd, text);
    if (::close(fd) != 0) {
        ok = false;
    }
    // rename replaces the target in one step, so readers see either the old contents or all of
    // text, never a mix.
    if (ok && std::rename(partial.c_str(), path) != 0) {
        ok = false;
    }
    if (!ok) {
        const int saved = errno;
        ::unlink(partial.c_str());
        errno = saved;
    }
    return ok;
}

namespace {

// The path of the file that path ends at once its symbolic links are
// followed; path itself when it names no link (or nothing). Empty, with
// errno set, for a loop or a link that cannot be read.
std::string followLinks(const std::string& path) {
    constexpr int kMaxLinks = 40;  // as the kernel's own lookup
    std::string current = path;
    for (int links = 0; links < kMaxLinks; ++links) {
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return current;
        }
        // The buffer allows 256 bytes beyond st_size, which some file systems report as 0 for
        // links; readlink adds no terminator, and a result that fills the buffer may have been cut
        // short.
        std::string target(static_cast<size_t>(std::max<off_t>(status.st_size, 0)) + 256, '\0');
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<size_t>(n) >= target.size()) {
            if (n >= 0) {
                errno = ENAMETOOLONG;  // the link changed while it was read
            }
            return std::string();
        }
        target.resize(static_cast<size_t>(n));
        // A relative target is taken from the link's own directory: a link "/etc/a" with target
        // "b" leads to "/etc/b".
        if (target[0] != '/') {
            const size_t slash = current.find_last_of('/');
            target = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + target;
        }
        current = target;
    }
    errno = ELOOP;
    return std::string();
}

}  // namespace

bool replaceFileContent(const char* path, const std::string& text) {
    if (path == nullptr || *path == '\0') {
        errno = ENOENT;
        return false;
    }
    // Links are followed first so that the rename replaces the file they lead to; renaming onto
    // the link's own path would replace the link itself.
    const std::string target = followLinks(path);
    if (target.empty()) {
        return false;
    }
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        // A device or a pipe is no file to put another in place of.
        const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            return false;
        }
        const bool written = writeWhole(fd, text);
        return (::close(fd) == 0) && written;
    }

    const std::string partial = partialPathFor(target.c_str());
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    // The partial takes the existing file's owner, group and permission bits, so the replacement
    // keeps them; a new file gets 0666 less the umask.
    if (exists) {
        // Owner and group before the mode: a change of owner clears the
        // set-id bits. What the process may not give away stays its own.
        if (::fchown(fd, existing.st_uid, existing.st_gid) != 0 &&
            ::fchown(fd, static_cast<uid_t>(-1), existing.st_gid) != 0) {
            // When even the group change is refused, the partial keeps the process's own ids and
            // errno is cleared: this is not a failure.
            errno = 0;
        }
        // 07777 keeps the set-id and sticky bits along with the permissions; a failed fchmod
        // abandons the replacement.
        ok = ::fchmod(fd, existing.st_mode & 07777) == 0;
    }
    ok = ok && writeWhole(fd, text);
    ok = (::close(fd) == 0) && ok;
    if (ok && std::rename(partial.c_str(), target.c_str()) != 0) {
        ok = false;
    }
    if (!ok) {
        const int saved = errno;
        ::unlink(partial.c_str());
        errno = saved;
    }
    return ok;
}

// ---- Processes ------------------------------------------------------------------

namespace {

// Reaps the command. With a deadline, a command still running then has its
// whole process group killed first.
void reapCommand(pid_t pid, int64_t deadlineMs) {
    int status = 0;
    // Polls instead of blocking so that the deadline can be checked; the pause doubles from 1 ms
    // and stops at 20 ms: 1, 2, 4, 8, 16, 20, 20, and so on.
    int pauseMs = 1;
    while (true) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            return;  // reaped, or not ours to reap (SIGCHLD ignored)
        }
        // The deadline is checked only while the command is still running; a deadline already past
        // kills it at the first such check.
        if (r == 0 && steadyNowMs() >= deadlineMs) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        pauseMs = std::min(pauseMs * 2, 20);
    }
    // A negative pid signals the whole process group, whose id is the command's pid because
    // spawnShellCommand asks for group 0.
    kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

int spawnShellCommand(const char* command, pid_t* pid, int* outputFd) {
    int fds[2];
    // Both ends are close-on-exec; dup2 in the child gives stdout a copy without that flag, so
    // stdout is the only end the command keeps.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return errno;
    }
    // The command gets its own process group so that it can be stopped
    // together with everything it started.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t signals;
    sigemptyset(&signals);
    // The empty mask clears any signals the caller blocked; SIGPIPE returns to its default action,
    // so a command writing to a closed pipe is stopped even when the caller ignores SIGPIPE.
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &signals);

    char shell[] = "/bin/sh";
    char dashC[] = "-c";
    char* argv[] = {shell, dashC, const_cast<char*>(command), nullptr};
    const int spawnError = posix_spawn(pid, shell, &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    // The parent has dropped its write end, so the read end sees end of file once the command and
    // everything sharing its stdout have closed it. posix_spawn returns the error number itself
    // rather than setting errno.
    if (spawnError != 0) {
        ::close(fds[0]);
        return spawnError;
    }
    *outputFd = fds[0];
    return 0;
}

std::string runCommand(ILogger* logger, const char* tag, const char* command, int timeoutMs) {
    if (command == nullptr) {
        return std::string();
    }
    const int64_t startMs = steadyNowMs();
    const int64_t deadlineMs = startMs + timeoutMs;

    pid_t pid = -1;
    int fd = -1;
    const int spawnError = spawnShellCommand(command, &pid, &fd);
    if (spawnError != 0) {
        if (logger != nullptr) {
            logger->e(tag, "popen() failed with error %d for '%s'", spawnError, command);
        }
        return std::string();
    }
    // Non-blocking, so a read after poll wakes returns EAGAIN instead of stalling past the
    // deadline.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    enum class Failure_t { none, timedOut, pollFailed, pipeException };
    std::string output;
    bool ok = false;
    Failure_t failure = Failure_t::none;
    try {
        char buffer[8192];
        while (true) {
            int64_t remainingMs = deadlineMs - steadyNowMs();
            if (remainingMs <= 0) {
                failure = Failure_t::timedOut;
                break;
            }
            struct pollfd p = {fd, POLLIN, 0};
            int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(remainingMs, 1000)));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                failure = Failure_t::pollFailed;
                break;
            }
            if (n == 0) {
                continue;
            }
            if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
                failure = Failure_t::pipeException;
                break;
            }
            // Readable or hung up: drain what is there. A read of 0 is the end
            // of the output; no data at hand yet means waiting again.
            ssize_t got = read(fd, buffer, sizeof(buffer));
            if (got > 0) {
                output.append(buffer, static_cast<size_t>(got));
            } else if (got == 0) {
                ok = true;
                break;
            } else if (errno != EAGAIN && errno != EINTR) {
                failure = Failure_t::pipeException;
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        // Running out of memory for the output ends the run with failure still none, so the
        // command is killed but nothing is logged.
        ok = false;
    }
    ::close(fd);

    if (ok) {
        // The output has ended; the command normally exits with it, but the
        // wait for it stays within the time-out.
        reapCommand(pid, deadlineMs);
        return output;
    }
    // Every failure kills the whole group, then reaps it at once with deadline 0.
    kill(-pid, SIGKILL);
    reapCommand(pid, 0);
    if (logger != nullptr) {
        switch (failure) {
            case Failure_t::timedOut:
                logger->e(tag, "command '%s' timed out", command);
                break;
            case Failure_t::pollFailed:
                logger->e(tag, "select() failed on pipe for command '%s'", command);
                break;
            case Failure_t::pipeException:
                logger->e(tag, "pipe exception for command '%s'", command);
                break;
            case Failure_t::none:
                break;
        }
    }
    return std::string();
}

int killProcessGroup() {
    // Process id 0 sends SIGKILL to every process in the caller's own group, the caller included.
    return kill(0, SIGKILL);
}

}  // namespace Utils
