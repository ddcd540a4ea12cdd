#include "common/sys/CpuLoad.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Sys {

namespace {
enum { kUser, kNice, kSystem, kIdle, kIowait, kIrq, kSoftirq, kSteal, kGuest, kGuestNice };
}

void CpuLoad::readCounters(uint64_t counters[kCounters]) const {
    for (int i = 0; i < kCounters; ++i) {
        counters[i] = 0;
    }
    FILE* file = fopen(_statPath.c_str(), "re");
    if (file == nullptr) {
        return;
    }
    char line[1024];
    while (fgets(line, sizeof(line), file) != nullptr) {
        char* save = nullptr;
        char* token = strtok_r(line, " \n", &save);
        // Only the aggregate line; "cpu0", "cpu1" ... are per processor.
        if (token == nullptr || strcmp(token, "cpu") != 0) {
            continue;
        }
        for (int i = 0; i < kCounters; ++i) {
            token = strtok_r(nullptr, " \n", &save);
            if (token == nullptr) {
                break;
            }
            counters[i] = strtoull(token, nullptr, 10);
        }
        break;
    }
    fclose(file);
}

void CpuLoad::sample() {
    uint64_t now[kCounters];
    readCounters(now);

    if (_havePrevious) {
        bool wentBack = false;
        uint64_t d[kCounters];
        for (int i = 0; i < kCounters; ++i) {
            wentBack = wentBack || now[i] < _previous[i];
            d[i] = now[i] - _previous[i];
        }
        if (wentBack) {
            _currentLoad.store(0.0);
        } else {
            // Guest time is already part of user time, so it comes off once;
            // guest_nice comes off the system share. A delta smaller than the
            // one it would come off is taken whole.
            uint64_t user = d[kUser] >= d[kGuest] ? d[kUser] - d[kGuest] : d[kUser];
            uint64_t system = d[kSystem] >= d[kGuestNice] ? d[kSystem] - d[kGuestNice] : d[kSystem];
            uint64_t busy = user + system + d[kNice] + d[kIrq] + d[kSoftirq] + d[kSteal];
            uint64_t total = busy + d[kIdle] + d[kIowait];
            if (total != 0) {
                double load = static_cast<double>(busy) / static_cast<double>(total) * 100.0;
                _currentLoad.store(std::round(load * 100.0) / 100.0);
            }
        }
    }

    memcpy(_previous, now, sizeof(_previous));
    _havePrevious = true;
}

}  // namespace Sys
