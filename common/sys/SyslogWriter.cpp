/*
 * Formats one line as a classic syslog record and sends it over a Unix-domain socket that stays
 * open between calls. write builds the record in the reused _record buffer and connects only when
 * no socket is open. connect tries a datagram socket, then a stream one, and notes which it got
 * for the record terminator. A failed send gets one immediate reconnect and resend; a failure to
 * open a socket, to connect or to resend sets _retryAtMs, and until then connect returns without
 * opening a socket.
 */
#include "common/sys/SyslogWriter.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/base/UtilsTime.h"

SyslogWriter::SyslogWriter(const std::string& name, const std::string& path, int64_t retryAfterMs)
    : _name(name), _path(path), _retryAfterMs(retryAfterMs) {}

SyslogWriter::~SyslogWriter() {
    disconnect();
}

bool SyslogWriter::write(int priority, const char* line, size_t length) {
    // The back-off runs on the steady clock, so a wall-clock jump neither lengthens nor skips it;
    // only the record's stamp uses wall time.
    return write(priority, line, length, Utils::steadyNowMs());
}

bool SyslogWriter::write(int priority, const char* line, size_t length, int64_t nowMs) {
    if (_fd < 0 && !connect(nowMs)) {
        return false;
    }

    // "<13>Dec 15 08:58:06 name[42]: line"
    char head[64];
    const time_t now = ::time(nullptr);
    struct tm parts {};
    localtime_r(&now, &parts);
    // strftime returns the length without the NUL, 16 for "Dec 15 08:58:06 ", or 0 if it did not
    // fit, which leaves the stamp out.
    const size_t stamp = strftime(head, sizeof(head), "%h %e %T ", &parts);
    _record.clear();
    _record += '<';
    // LOG_PRIMASK keeps only the level bits, so any facility passed in priority is replaced by
    // LOG_USER: LOG_ERR (3) gives 8 | 3 = 11, sent as "<11>".
    _record += std::to_string((LOG_USER | (priority & LOG_PRIMASK)));
    _record += '>';
    _record.append(head, stamp);
    _record += _name;
    _record += '[';
    _record += std::to_string(Utils::getPid());
    _record += "]: ";
    _record.append(line, length);
    // A stream socket has no message boundaries, so there each record ends with a NUL; a datagram
    // is one record as it stands.
    if (_stream) {
        _record += '\0';
    }

    if (send(_record)) {
        return true;
    }
    // The daemon may have restarted: one fresh connection, then back off.
    disconnect();
    if (!connect(nowMs) || !send(_record)) {
        disconnect();
        _retryAtMs = nowMs + _retryAfterMs;
        return false;
    }
    return true;
}

bool SyslogWriter::connect(int64_t nowMs) {
    if (nowMs < _retryAtMs) {
        return false;
    }
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (_path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, _path.c_str(), _path.size() + 1);
    // Most daemons take datagrams; some listen on a stream socket.
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        _connectAttempts++;
        const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            break;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            _fd = fd;
            _stream = type == SOCK_STREAM;
            return true;
        }
        const int error = errno;
        ::close(fd);
        // EPROTOTYPE means the listener has the other socket type, so only then is SOCK_STREAM
        // tried; any other error, such as no socket at the path, ends the loop and starts the
        // back-off.
        if (error != EPROTOTYPE) {
            break;
        }
    }
    _retryAtMs = nowMs + _retryAfterMs;
    return false;
}

void SyslogWriter::disconnect() {
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
}

bool SyslogWriter::send(const std::string& record) {
    if (_fd < 0) {
        return false;
    }
    // MSG_NOSIGNAL: a stream daemon that went away must not kill the process.
    const ssize_t sent = ::send(_fd, record.data(), record.size(), MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(record.size());
}
