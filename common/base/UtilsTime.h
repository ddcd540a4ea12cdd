#pragma once

// Clocks, calendar time, UUIDs, random bytes and queries of the host and the
// process. Every function may be called from any thread.
//
// Utils::steadyNowMs is the common time base: time-outs, ages and statistics
// all compare values of it. Wall-clock times are Utils::systemNowMs.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace Utils {

// Steady clock (never goes back, arbitrary start).
int64_t steadyNowNs();
int64_t steadyNowUs();
int64_t steadyNowMs();

// CLOCK_MONOTONIC in milliseconds.
int64_t monotonicNowMs();

// The time from a stamp of the steady clock to now, or the largest value when
// there is no stamp: a duty that has never run is overdue by any interval.
// The steady clock counts from boot, so a stamp of 0 standing for "never"
// would hold a duty's first run back until the machine had been up for one
// interval.
template <typename T>
T elapsedSince(const std::optional<T>& stamp, T now) {
    return stamp.has_value() ? now - *stamp : std::numeric_limits<T>::max();
}

// Wall clock, milliseconds since the Unix epoch (UTC).
int64_t systemNowMs();

// ---- Calendar time (UTC) ---------------------------------------------------

// "YYYY-MM-DDTHH:MM:SS.000Z" of the whole seconds (rounded toward zero); the
// milliseconds always read ".000".
std::string formatIso8601(int64_t nanosecondsSinceEpoch);

// Reads "%Y-%m-%dT%H:%M:%S" as UTC and returns nanoseconds since the epoch.
// Anything after the seconds is ignored; fields the text does not supply
// count as zero (as in a zeroed struct tm).
int64_t parseIso8601(const std::string& text);

// Nanoseconds since the epoch of a UTC date and time (month 1 to 12);
// out-of-range fields are normalised as timegm does.
int64_t makeTimeNs(int year, int month, int day, int hour, int minute, int second);

// ---- UUIDs -------------------------------------------------------------------
//
// A UUID is 16 bytes in text order; its text is "{8-4-4-4-12}" in lower-case
// hex digits (38 characters). The null UUID is 16 zero bytes.

// Accepts the 36-character form and the 38-character braced form. On failure
// the 16 output bytes are zeroed and the result is false.
bool stringToUuid(const char* text, uint8_t out[16]);

// Writes the 38-character braced text; always true.
bool uuidToString(const uint8_t bytes[16], std::string& out);

bool isNullUuid(const uint8_t bytes[16]);

// Byte-wise comparison: negative, 0 or positive.
int compareUuids(const uint8_t a[16], const uint8_t b[16]);

// Converts between memory and wire order around group packets. On Linux the
// two orders are the same and nothing changes.
void uuidToNetworkOrder(uint8_t bytes[16]);
void uuidFromNetworkOrder(uint8_t bytes[16]);

// A byte string holding exactly the 16 bytes, unformatted.
std::string copy16BytesToString(const uint8_t bytes[16]);

// ---- Process and host --------------------------------------------------------

// At most 255 characters; empty when it cannot be read.
std::string getHostName();
// A text that stays the same for the machine across restarts (its machine-id,
// read once); empty when the machine has none.
const std::string& getDeviceId();
int getPid();
// Hardware threads; -1 when the system does not tell.
int getCpuCount();
// The version is not read on Linux: sets all three to 0 and returns 0.
int getOsVersion(int& major, int& minor, int& patch);
// Soft limit on open file descriptors; 1 when it cannot be read.
int getMaxOpenFiles();
// True when the real user id is 0.
bool isRunningAsRoot();
// Always false on Linux.
bool isBeingDebugged();
// The calling thread's last system error number.
int64_t getLastError();

}  // namespace Utils
