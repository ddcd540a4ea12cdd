#pragma once

// Pieces of the daemon's status report shared by its two producers (the
// bridge server's housekeeping report and the main program's "main.status"
// report): the report file, the report command, the smoothed rates and the
// intake of a group statistics report. The machine identifier is
// Utils::getDeviceId (common), which the election's node report shares.
//
// The report file is replaced, never rewritten in place: the text goes to a
// temporary file of its own beside the report, which is then renamed over it.
// Both producers write the same file from different threads, and a reader
// therefore always sees one whole report, the one renamed last.

#include "config/GroupStats.h"

#include <cstdint>
#include <string>

namespace StatusReport {

// Writes `text` to a fresh temporary file next to the report and renames it
// over the report (Utils::replaceFileContent): a symbolic link at `path` stays
// and the file it leads to is replaced; the report keeps the mode (and, as far
// as the process may, the owner and group) of the file it replaces; a new one
// gets what creating it plainly would (0666 less the umask). False, with
// nothing left behind, when the directory is missing or not writable, or a
// write or the rename fails.
bool writeFileAtomically(const std::string& path, const std::string& text);

// The report command: every "${fn}" of `runCmd` replaced by the report's file
// name, then environment references ("$@{NAME}") expanded.
std::string commandFor(const std::string& runCmd, const std::string& fileName);

// x rounded up to three decimal places: 0.0121 gives 0.013, 2.0 stays 2.0.
double roundUp(double x);

// The traffic counters of one engine statistics report ({"groupStats":{"id",
// "rxTraffic","txTraffic"}}) put into `stats`, replacing what it held: the
// engine reports running totals. A text that does not parse or lacks
// "groupStats" changes nothing; without "rxTraffic" nothing changes either;
// without "txTraffic" only the receive counter changes. A counter member that
// is missing or not a number reads as 0.
void applyGroupStatsReport(const std::string& text, ConfigurationObjects::GroupStats& stats);

// The rates of the bridge server's report: tasks run by its executor and
// health checks taken, per second over the interval since the last update,
// and their moving averages. Used on one thread only.
class Rates {
public:
    // One update at `nowMs` (steady clock) given the executor's task count and
    // the health-check count; the first update only records the time. Less
    // than a millisecond since the last update counts as one millisecond and
    // adds no period to the averages' weight. The averages' weight is
    // 2 / (periods + 1): 2 for the first averages, at most 1 after them, so
    // the averages never go below zero.
    void update(uint64_t nowMs, uint64_t opsCount, uint64_t healthCheckCount);

    uint64_t lastRateUpdateMs = 0;  // 0: no update yet
    uint64_t rateEmaPeriods = 0;    // whole seconds accumulated; sets the smoothing factor
    bool rateEmaStarted = false;    // the first averages have been taken
    uint64_t lastOpsCount = 0;
    double opsRate = 0;
    double opsRateEma = 0;
    uint64_t lastHealthCheckCount = 0;
    double healthCheckRate = 0;
    double healthCheckRateEma = 0;
};

}  // namespace StatusReport
