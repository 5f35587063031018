#pragma once
// Which part of a watched JVM's memory grows: a least-squares rate for every component of the
// series, a noise floor below which nothing counts as growing, and the one sentence that names
// the top grower. Pure functions over the samples, so that fixtures test every verdict.
//
// Rates are per minute in the component's unit (bytes, or a count for threads). A slope, not
// last minus first: one spike (a collection, a burst of JIT work) barely moves it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorlan/watch/watch_sample.h"

namespace vorlan::watch {

// A byte component grows only when all of these hold: the rate is at least NOISE_FLOOR_MB_PER_MIN,
// the fitted change over the watch at least NOISE_FLOOR_MB, and it rises through the whole watch:
// the median slope of each half of the watch is at least HALF_SHARE of the rate, in its direction.
// A warming JVM moves single figures by several MB in one step or a short ramp and then levels
// off, and glibc's cache swings by a few MB between samples (see NOISE_FLOOR_REASON); over a
// short watch either gives a steep slope, but one half of the watch stays flat. A median slope,
// unlike a mean, is not decided by one dip or spike: glibc handing memory back once does not hide
// a leak. Threads grow when the fitted change is at least NOISE_FLOOR_THREADS and they rise
// through both halves likewise: pools, the agent's among them, start a few threads now and then.
inline constexpr double NOISE_FLOOR_MB_PER_MIN = 2.0;
inline constexpr double NOISE_FLOOR_MB = 4.0;
inline constexpr double NOISE_FLOOR_THREADS = 10.0;
inline constexpr double HALF_SHARE = 0.25;
// A half of a long watch is judged on this many of its samples, evenly spread: the median slope
// looks at every pair of them.
inline constexpr size_t HALF_POINTS = 200;

extern const char* const NOISE_FLOOR_REASON;

// Least-squares slope of (x, y); 0 with fewer than two distinct x.
double least_squares_slope(const std::vector<double>& x, const std::vector<double>& y);
// Theil-Sen slope of (x, y): the median of the slopes between every two points of distinct x;
// 0 when there is no such pair.
double median_slope(const std::vector<double>& x, const std::vector<double>& y);
// True when the median slope of each half of (t, y) lies in the direction of `rate` and is at
// least HALF_SHARE of it; a half without two points to tell is not judged.
bool rises_in_both_halves(const std::vector<double>& t, const std::vector<double>& y, double rate);

enum class Trend { GROWS, STEADY, SHRINKS };

struct GrowthRow {
    const Component* component = nullptr;
    int64_t first = 0;
    int64_t last = 0;
    double rate_per_min = 0;  // unit per minute
    Trend trend = Trend::STEADY;
    int64_t change() const { return last - first; }
};

struct GrowthVerdict {
    std::vector<GrowthRow> rows;        // byte components by rate, largest first; counts after them
    std::optional<std::string> top;     // key of the top grower ("threads" included), none when steady
    std::string sentence;
};

// Components with no value in any sample are left out. Fewer than three samples give no trend.
GrowthVerdict analyse_growth(const std::vector<WatchSample>& samples);

}  // namespace vorlan::watch
