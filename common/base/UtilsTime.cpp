/*
 * Clock, calendar, UUID and host queries for the rest of the program, all as free functions in
 * Utils. Elapsed time comes from the steady or monotonic clock, wall time from the system clock,
 * and UTC calendar conversion goes through gmtime_r, strptime and timegm in whole seconds. UUID
 * text is handed to the configuration layer's parse and format helpers, and process and host facts
 * come from POSIX calls, with the device id read once and then cached.
 */
#include "common/base/UtilsTime.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "config/UuidText.h"

namespace Utils {

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t steadyNowUs() {
    return steadyNowNs() / 1000;
}

int64_t steadyNowMs() {
    return steadyNowNs() / 1000000;
}

// Reads CLOCK_MONOTONIC directly; its epoch has nothing to do with wall time, so its values
// compare only with other readings of the same clock.
int64_t monotonicNowMs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t systemNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// ---- Calendar time (UTC) ---------------------------------------------------

std::string formatIso8601(int64_t nanosecondsSinceEpoch) {
    // The division drops the sub-second part, which is why the output always shows ".000".
    const time_t seconds = static_cast<time_t>(nanosecondsSinceEpoch / 1000000000LL);
    struct tm parts {};
    // gmtime_r writes into the local parts, so concurrent callers share no struct tm; a time it
    // cannot represent gives the empty string.
    if (gmtime_r(&seconds, &parts) == nullptr) {
        return {};
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.000Z", static_cast<unsigned>(parts.tm_year + 1900),
                  static_cast<unsigned>(parts.tm_mon + 1), static_cast<unsigned>(parts.tm_mday),
                  static_cast<unsigned>(parts.tm_hour), static_cast<unsigned>(parts.tm_min),
                  static_cast<unsigned>(parts.tm_sec));
    return text;
}

// Reads the text as UTC and returns nanoseconds since the epoch; parsing ends at the seconds, so a
// fraction or zone suffix has no effect.
int64_t parseIso8601(const std::string& text) {
    struct tm parts {};
    // A partial match leaves the fields it read set and the others zero.
    (void)strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
    return static_cast<int64_t>(timegm(&parts)) * 1000000000LL;
}

int64_t makeTimeNs(int year, int month, int day, int hour, int minute, int second) {
    struct tm parts {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // timegm normalises out-of-range fields, so month 13 rolls over into January of the next year.
    return static_cast<int64_t>(timegm(&parts)) * 1000000000LL;
}

// ---- UUIDs -------------------------------------------------------------------

bool stringToUuid(const char* text, uint8_t out[16]) {
    return ConfigurationObjects::parseUuidText(text, out);
}

bool uuidToString(const uint8_t bytes[16], std::string& out) {
    // Always reports success; the text comes entirely from the configuration layer's formatter.
    out = ConfigurationObjects::formatUuidText(bytes);
    return true;
}

bool isNullUuid(const uint8_t bytes[16]) {
    for (int i = 0; i < 16; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

int compareUuids(const uint8_t a[16], const uint8_t b[16]) {
    // Byte-wise order, as with memcmp; only the sign of the result carries meaning.
    return std::memcmp(a, b, 16);
}

void uuidToNetworkOrder(uint8_t bytes[16]) {
    (void)bytes;
}

void uuidFromNetworkOrder(uint8_t bytes[16]) {
    (void)bytes;
}

std::string copy16BytesToString(const uint8_t bytes[16]) {
    return std::string(reinterpret_cast<const char*>(bytes), 16);
}

// ---- Process and host --------------------------------------------------------

std::string getHostName() {
    char name[256] = {};
    // Passing size - 1 keeps the zero-filled last byte, so the name stays terminated even when
    // gethostname cuts it.
    if (gethostname(name, sizeof(name) - 1) != 0) {
        return {};
    }
    return name;
}

const std::string& getDeviceId() {
    // The static is initialised once, even with concurrent first callers; the first file whose
    // first line is non-empty after trailing CR, space and tab are removed wins, and if neither
    // has one the id stays empty for the life of the process.
    static const std::string id = [] {
        for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
            std::ifstream in(path);
            std::string line;
            if (std::getline(in, line)) {
                while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
                    line.pop_back();
                }
                if (!line.empty()) {
                    return line;
                }
            }
        }
        return std::string();
    }();
    return id;
}

int getPid() {
    return static_cast<int>(::getpid());
}

int getCpuCount() {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    // -1 when sysconf fails or reports no processors online.
    return count > 0 ? static_cast<int>(count) : -1;
}

int getOsVersion(int& major, int& minor, int& patch) {
    major = 0;
    minor = 0;
    patch = 0;
    return 0;
}

int getMaxOpenFiles() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        // 1 when the limit cannot be read.
        return 1;
    }
    // An unlimited soft limit, or one too large for int, is reported as INT_MAX.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(INT_MAX)) {
        return INT_MAX;
    }
    return static_cast<int>(limit.rlim_cur);
}

bool isRunningAsRoot() {
    return ::getuid() == 0;
}

bool isBeingDebugged() {
    return false;
}

int64_t getLastError() {
    // Returns errno as it stands, so it has to be called before any other call can change it.
    return errno;
}

}  // namespace Utils
