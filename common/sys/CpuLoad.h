#pragma once

// System-wide CPU load from the aggregate "cpu" line of /proc/stat, in percent
// of the interval between two samples, kept to two decimals.
//
// One thread samples; any thread may read the current load without a lock.

#include <atomic>
#include <cstdint>
#include <string>

namespace Sys {

class CpuLoad {
public:
    static constexpr int kCounters = 10;  // user nice system idle iowait irq softirq steal guest guest_nice

    // The statistics file can be pointed elsewhere (a fixture).
    explicit CpuLoad(const char* statPath = "/proc/stat") : _statPath(statPath) {}
    ~CpuLoad() = default;

    // Reads the counters and updates the current load. Counters that went
    // backwards (wrap, processors going offline) reset the load to 0; an
    // interval in which nothing was counted keeps the previous value.
    void sample();

    double getCurrentLoad() const { return _currentLoad.load(); }

private:
    // All counters 0 when the file cannot be read or has no "cpu" line.
    void readCounters(uint64_t counters[kCounters]) const;

    bool _havePrevious = false;
    uint64_t _previous[kCounters] = {};
    std::atomic<double> _currentLoad{0.0};  // written by the sampling thread only
    std::string _statPath;
};

}  // namespace Sys
