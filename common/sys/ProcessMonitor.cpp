/*
 * Samples CPU load on its own thread until stop clears _running and wakes the wait early.
 */
#include "common/sys/ProcessMonitor.h"

#include "common/base/Platform.h"

namespace Sys {

void ProcessMonitor::start() {
    _wake.reset();
    _running = true;
    _thread = std::thread(&ProcessMonitor::run, this);
}

void ProcessMonitor::stop() {
    if (!_thread.joinable()) {
        return;
    }
    _running = false;
    _wake.notify();
    _thread.join();
}

void ProcessMonitor::run() {
    PlatformSetThreadName("processMonitor");

    // Two samples close together give a first value early.
    _cpuLoad.sample();
    _wake.waitFor(100);
    _cpuLoad.sample();

    int waits = 0;
    while (_running) {
        _cpuLoad.sample();
        // waits counts the intervals: 10 short ones of 500 ms, then 5000 ms from then on.
        _wake.waitFor(waits < 10 ? 500 : 5000);
        ++waits;
    }
}

}  // namespace Sys
