#pragma once

// Samples the system CPU load on a thread named "processMonitor": twice 100 ms
// apart at start, then every 500 ms for the first ten intervals and every 5 s
// afterwards. The owner reads the last value at any time, also after stop.
// Start and stop belong to the owner's thread.

#include "common/base/TessalSemaphore.h"
#include "common/sys/CpuLoad.h"

#include <atomic>
#include <thread>

namespace Sys {

class ProcessMonitor {
public:
    ProcessMonitor() = default;
    ProcessMonitor(const ProcessMonitor&) = delete;
    ProcessMonitor& operator=(const ProcessMonitor&) = delete;
    ~ProcessMonitor() { stop(); }

    // Called once per monitor.
    void start();

    // Wakes the thread at once and joins it; nothing when not running.
    void stop();

    const CpuLoad& getCpuLoad() const { return _cpuLoad; }
    double getCurrentLoad() const { return _cpuLoad.getCurrentLoad(); }

private:
    void run();

    CpuLoad _cpuLoad;  // sampled on the monitor's thread only
    std::thread _thread;
    std::atomic<bool> _running{false};
    TessalSemaphore _wake;
};

}  // namespace Sys
