#pragma once

// Clocks, calendar time, UUIDs, random bytes and queries of the host and the
// process. Every function may be called from any thread.
//
// Utils::steadyNowMs is the common time base: time-outs, ages and statistics
// all compare values of it. Wall-clock times are Utils::systemNowMs.

#include <cstdint>

namespace Utils {

// Steady clock (never goes back, arbitrary start).
int64_t steadyNowNs();
int64_t steadyNowUs();
int64_t steadyNowMs();

// CLOCK_MONOTONIC in milliseconds.
int64_t monotonicNowMs();

// Wall clock, milliseconds since the Unix epoch (UTC).
int64_t systemNowMs();

}  // namespace Utils
