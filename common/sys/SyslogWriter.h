#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Sends lines to the system log daemon's socket (/dev/log) in the classic
// format, "<priority>Mmm dd hh:mm:ss name[pid]: line", the user facility.
// The socket stays connected from one line to the next; when connecting or
// sending fails, no attempt is made for kRetryAfterMs (a daemon that went
// away and came back gets one fresh connection at once), so a host without a
// log daemon costs a clock read per line rather than a socket.
//
// Not thread-safe: the logger's writer thread owns it.
class SyslogWriter {
public:
    static constexpr int64_t kRetryAfterMs = 10000;
    static constexpr const char* kDefaultPath = "/dev/log";

    explicit SyslogWriter(const std::string& name, const std::string& path = kDefaultPath,
                          int64_t retryAfterMs = kRetryAfterMs);
    ~SyslogWriter();
    SyslogWriter(const SyslogWriter&) = delete;
    SyslogWriter& operator=(const SyslogWriter&) = delete;

    // Sends one line at a syslog priority (LOG_ERR ...) at time nowMs (steady
    // clock); false when it was not sent.
    bool write(int priority, const char* line, size_t length);
    bool write(int priority, const char* line, size_t length, int64_t nowMs);

    // Sockets opened so far (for tests: a backing-off writer opens none).
    uint64_t getConnectAttempts() const { return _connectAttempts; }

private:
    bool connect(int64_t nowMs);
    void disconnect();
    bool send(const std::string& record);

    std::string _name;
    std::string _path;
    int64_t _retryAfterMs;
    int _fd = -1;
    bool _stream = false;        // the daemon's socket is a stream: records end with a NUL
    int64_t _retryAtMs = INT64_MIN;  // no connection attempt before this
    uint64_t _connectAttempts = 0;
    std::string _record;         // reused for each line
};
