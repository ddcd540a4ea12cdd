#pragma once

// File-system and shell access for the rest of the system: the temporary
// directory, directory trees, path texts, text files read and written under
// advisory locks, and shell commands run with a time-out.
//
// Every function may be called from any thread. The flock-based functions
// serialise readers and writers of one file across threads and processes;
// Utils::readTextFile and Utils::writeTextFile both take the exclusive lock.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

#include <dirent.h>

class ILogger;

namespace Utils {

// ---- Directories ------------------------------------------------------------

// What Utils::DirectoryReader tells about its current entry. The status is
// read with lstat, so a link is neither a directory nor a regular file.
struct DirectoryEntry {
    std::string path;       // directory, '/', name
    std::string name;       // shorter than 256 bytes
    std::string extension;  // text after the name's last '.', or empty
    bool isDirectory = false;
    bool isRegularFile = false;
    struct stat status {};
};

// Walks one directory, "." and ".." included. Errors come back as -1 with errno
// set: EINVAL for a null or empty path, ENAMETOOLONG for a directory path of
// 4096 characters or more (or an entry path above 4095 characters or a name of
// 256 bytes or more), ENOENT when there is no current entry, or the error of
// opendir or lstat. One reader belongs to one thread.
class DirectoryReader {
public:
    static constexpr size_t kMaxPath = 4096;

    DirectoryReader() = default;
    ~DirectoryReader() { close(); }
    DirectoryReader(const DirectoryReader&) = delete;
    DirectoryReader& operator=(const DirectoryReader&) = delete;

    // Opens the directory and reads its first entry at once. One trailing '/'
    // or '\' of the path is dropped. A reader already open is closed first.
    int open(const char* path);

    // True while there is a current entry.
    bool hasMore() const { return _hasMore; }

    // Fills in the record of the current entry.
    int current(DirectoryEntry& entry) const;

    // Moves to the next entry; -1 with ENOENT when there is none.
    int next();

    // Frees everything; also fine on a reader that never opened or failed to.
    void close();

private:
    std::string _directory;
    DIR* _dir = nullptr;
    bool _hasMore = false;
    struct dirent* _entry = nullptr;
};

// The first of TMP, TEMP, TMPDIR and USERPROFILE that is set and not empty
// (at most 1023 characters of it), trailing '/' and '\' removed; else "/tmp".
std::string getTempDirectory();

// Creates every directory along the path ('\' counts as '/') with the mode.
// True when the whole path exists afterwards.
bool makeDirectories(const char* path, mode_t mode);

// Prepares a configured directory in place. A text beginning with '$' names
// an environment variable whose value, followed by the suffix, is used when it
// is set. A text that cannot be made into a directory, or an empty text,
// becomes the temporary directory followed by the suffix. Logs under "Utils".
void resolveDirectory(std::string& directory, const char* suffix);

// "/etc", or "/etc/" followed by the name.
std::string getEtcDirectory(const char* name);

// Creates a new empty file "<directory>/<prefix>XXXXXX" and returns its path;
// the temporary directory when none is given; empty when it cannot be created.
std::string createTempFile(const char* directory, const char* prefix);

// Names of the entries that are directories ("." and ".." included), in the
// order the system returns them; empty when the directory cannot be opened.
std::vector<std::string> listDirectories(const char* path);

// Names of the regular files; with a null-terminated list of extensions (no
// dot), only those whose extension equals one of them byte for byte.
std::vector<std::string> listFiles(const char* path, const char* const* extensions);

// False as soon as a regular file is found; true otherwise, also when the
// directory cannot be opened.
bool directoryHasNoFiles(const char* path);

// Deletes a directory and everything under it without following links.
// Returns 1 for the directory plus 1 per entry removed (or tried).
int deleteDirectoryTree(const char* path);

// unlink / rmdir: 0 on success, -1 on failure.
int deleteFile(const char* path);
int deleteDirectory(const char* path);

// ---- Path texts ---------------------------------------------------------------

// The text after the last '/' or '\'; the whole path when it has neither.
std::string getFileName(const char* path);

// The file name without the text from its last '.'; unchanged when it has no
// '.' or its only '.' is its first character.
std::string getFileNameWithoutExtension(const char* path);

// The text after the last '.' of the file name, with the same exceptions.
std::string getFileExtension(const char* path);

// The second non-empty element between '/' and '\' separators; empty when the
// path has no separator or fewer than two elements.
std::string getSecondPathElement(const char* path);

// ---- Locked files ---------------------------------------------------------------

// Lock types of the locked-file functions; any other value takes no lock.
constexpr int kSharedLock = 1;
constexpr int kExclusiveLock = 2;

// fopen with the mode, then a waiting flock of the type. Null when the open or
// the lock fails.
FILE* openLockedFile(const char* path, const char* mode, int lockType);

// Releases the lock and closes; a null stream is ignored.
void closeLockedFile(FILE* stream);

// False for a null stream; for the two lock types, whether the (waiting) flock
// was granted; true for any other type.
bool lockFile(FILE* stream, int lockType);
void unlockFile(FILE* stream);

// The content up to its first zero byte, read under an exclusive lock; empty
// when the file cannot be opened, locked or read whole.
std::string readTextFile(const char* path);

// The same, telling why no text came: error is 0 when the file was read (an
// empty file too), else the errno of the open, lock or read that failed
// (EISDIR for a directory).
std::string readTextFile(const char* path, int& error);

// Replaces the file's content with the text under an exclusive lock; the file
// is emptied only once the lock is held. False when anything fails, a short
// write included (a full disk is not success).
bool writeTextFile(const char* path, const std::string& text);

// ---- Files replaced whole ---------------------------------------------------------

// A new path beside path for writing a replacement: the same directory (so a
// rename stays within one file system), the name behind a "." (so listings
// that skip hidden names skip it) and followed by ".partial-<pid>-<n>".
std::string partialPathFor(const char* path);

// True for a name partialPathFor makes: what a write left behind when its
// process died before the rename.
bool isPartialFileName(const char* name);

// Writes text under partialPathFor(path), then renames it over path: readers,
// and a process killed meanwhile, find the old file or the new one, never a
// part. False, with the old file untouched and nothing left behind, when any
// step fails (a short write included).
bool replaceFile(const char* path, const std::string& text);

// Gives the file that path names the text as its content, as writing it in
// place would (its name, its mode, the symbolic links that lead to it stay),
// but so that readers find the old content or the new, never a part:
// symbolic links are followed to the file they end at (at most 40, a
// relative one from its own directory), and that file is replaced as
// replaceFile does, the new one taking the old one's mode and, as far as the
// process may give them, its owner and group. A file that did not exist is
// made with 0666 less the umask; an existing one that is no regular file (a
// device, a pipe) is written in place. False when a step fails, with the old
// file untouched and nothing left behind.
bool replaceFileContent(const char* path, const std::string& text);

// ---- Processes ---------------------------------------------------------------

// Runs the command with "/bin/sh -c" and returns its standard output. The
// command runs in a process group of its own; when the output has not ended
// within the time-out, that whole group is killed and reaped, "command '%s'
// timed out" is logged and the empty text returned, so the call returns within
// the time-out plus a short grace. Failures are logged at error level with the
// tag (logger may be null) and give the empty text; the exit status is not
// examined.
std::string runCommand(ILogger* logger, const char* tag, const char* command, int timeoutMs);

// Starts "/bin/sh -c command" in a process group of its own (its id is the
// returned pid), standard output on a pipe whose read end goes to
// *outputFd (close-on-exec, blocking). An error number (0 on success); the
// caller reads, reaps the process and closes the pipe.
int spawnShellCommand(const char* command, pid_t* pid, int* outputFd);

// Sends SIGKILL to every process of the caller's process group, the caller
// included: the way out of a shutdown that hangs.
int killProcessGroup();

}  // namespace Utils
