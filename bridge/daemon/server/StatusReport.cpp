/*
 * Helpers for the daemon's status report: whole-file replacement and command text built on the
 * Utils functions, a three-decimal round-up, the intake of an engine group statistics report, and
 * Rates, which turns counter snapshots into per-second rates and moving averages. The intake reads
 * each counter through readCounter and counterValue, which read a missing or mistyped member as 0.
 */
#include "bridge/daemon/server/StatusReport.h"

#include "common/base/UtilsFiles.h"
#include "common/base/UtilsText.h"
#include "config/ConfigurationObjectBase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <vector>

namespace StatusReport {

namespace {

using ConfigurationObjects::json;

uint64_t counterValue(const json& counter, const char* key) {
    auto it = counter.find(key);
    if (it == counter.end()) {
        return 0;
    }
    // Unsigned is tried first, then signed, then floating; anything else, such as a string or
    // true, reads as 0.
    if (it->is_number_unsigned()) {
        return it->get<uint64_t>();
    }
    if (it->is_number_integer()) {
        return static_cast<uint64_t>(it->get<int64_t>());
    }
    if (it->is_number_float()) {
        const double v = it->get<double>();
        // A float is truncated when it lies above 0 and below 2^64, so 2.9 gives 2; zero,
        // negatives and larger values give 0.
        return v > 0 && v < 18446744073709551616.0 ? static_cast<uint64_t>(v) : 0;
    }
    return 0;
}

void readCounter(const json& counter, ConfigurationObjects::TrafficCounter& target) {
    // A counter that is not an object zeroes all three values; an empty object does too, member by
    // member.
    if (!counter.is_object()) {
        target.packets = target.bytes = target.errors = 0;
        return;
    }
    target.packets = counterValue(counter, "packets");
    target.bytes = counterValue(counter, "bytes");
    target.errors = counterValue(counter, "errors");
}

}  // namespace

bool writeFileAtomically(const std::string& path, const std::string& text) {
    // An empty path is refused before any file work.
    return !path.empty() && Utils::replaceFileContent(path.c_str(), text);
}

std::string commandFor(const std::string& runCmd, const std::string& fileName) {
    // ${fn} is replaced before environment references expand, so a value brought in by expansion
    // is not searched for ${fn}.
    return Utils::expandEnvironmentReferences(Utils::replaceAll(runCmd, "${fn}", fileName).c_str());
}

double roundUp(double x) {
    return std::ceil(x * 1000.0) / 1000.0;
}

void applyGroupStatsReport(const std::string& text, ConfigurationObjects::GroupStats& stats) {
    json document;
    if (!ConfigurationObjects::parseJsonText(text.c_str(), document) || !document.is_object()) {
        return;
    }
    auto report = document.find("groupStats");
    if (report == document.end() || !report->is_object()) {
        return;
    }
    auto rx = report->find("rxTraffic");
    // Without rxTraffic nothing is touched, even when txTraffic is present.
    if (rx == report->end()) {
        return;
    }
    readCounter(*rx, stats.rxTraffic);
    auto tx = report->find("txTraffic");
    if (tx == report->end()) {
        return;
    }
    readCounter(*tx, stats.txTraffic);
}

void Rates::update(uint64_t nowMs, uint64_t opsCount, uint64_t healthCheckCount) {
    if (lastRateUpdateMs != 0) {
        double elapsed = (static_cast<double>(nowMs) - static_cast<double>(lastRateUpdateMs)) / 1000.0;
        uint64_t wholeSeconds = 0;
        // Below 1 ms, and also for a clock that went back, the interval counts as 1 ms and adds no
        // whole second.
        if (elapsed < 0.001) {
            elapsed = 0.001;
        } else {
            wholeSeconds = static_cast<uint64_t>(elapsed);
        }
        // 2 / (periods + 1): the first update weighs 2, so the first averages
        // are twice the first rates; the weight falls as the seconds add up.
        // Past the first it never weighs more than 1: while updates come less
        // than a second apart no period adds up, and a weight of 2 again and
        // again would swing the averages around the rates and below zero.
        double alpha = 2.0 / static_cast<double>(rateEmaPeriods + 1);
        if (rateEmaStarted && alpha > 1.0) {
            alpha = 1.0;
        }
        rateEmaStarted = true;

        // The first update stored no counts, so this rate covers everything since zero: 6 checks
        // over 4 s give 1.5, and with weight 2 the average becomes 3.
        healthCheckRate = static_cast<double>(healthCheckCount - lastHealthCheckCount) / elapsed;
        healthCheckRateEma += (healthCheckRate - healthCheckRateEma) * alpha;
        lastHealthCheckCount = healthCheckCount;

        opsRate = static_cast<double>(opsCount - lastOpsCount) / elapsed;
        opsRateEma += (opsRate - opsRateEma) * alpha;
        lastOpsCount = opsCount;

        rateEmaPeriods += wholeSeconds;
        // Above 30000 the seconds fall back to 10000: 29999 plus 2 s gives 30001, which becomes
        // 10000.
        if (rateEmaPeriods > 30000) {
            rateEmaPeriods = 10000;
        }
    }
    lastRateUpdateMs = nowMs;
}

}  // namespace StatusReport
