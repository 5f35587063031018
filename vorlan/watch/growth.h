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
// the mean of each quarter of the watch lies above the one before by at least QUARTER_SHARE of
// what the rate predicts. A warming JVM moves single figures by several MB in one step or a short
// ramp and then levels off, and glibc's cache swings by a few MB between samples (see
// NOISE_FLOOR_REASON); over a short watch either gives a steep slope, but it shows in one quarter
// only. Threads grow when the fitted change is at least NOISE_FLOOR_THREADS and they rise through
// every quarter likewise: pools, the agent's among them, start a few threads now and then.
inline constexpr double NOISE_FLOOR_MB_PER_MIN = 2.0;
inline constexpr double NOISE_FLOOR_MB = 4.0;
inline constexpr double NOISE_FLOOR_THREADS = 10.0;
inline constexpr size_t QUARTERS = 4;
inline constexpr double QUARTER_SHARE = 0.25;

extern const char* const NOISE_FLOOR_REASON;

// Least-squares slope of (x, y); 0 with fewer than two distinct x.
double least_squares_slope(const std::vector<double>& x, const std::vector<double>& y);
// True when the means of the QUARTERS time quarters of (t, y) move in the direction of `rate`,
// each by at least QUARTER_SHARE of rate times a quarter's length; true too when there are too
// few points, or an empty quarter, to tell.
bool rises_in_every_quarter(const std::vector<double>& t, const std::vector<double>& y, double rate);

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
