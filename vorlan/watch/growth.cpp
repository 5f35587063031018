/*
 * Turns a series of memory samples into one row per component and a single sentence naming the
 * likeliest cause of growth. Each row gets a least-squares rate, and a trend when the change
 * clears the noise floor and both halves of the watch confirm it through a median slope. The rows
 * are then sorted, and the sentence is chosen from them in a fixed order: threads, the fastest
 * growing ranked component, VmRSS alone, or nothing.
 */
#include "vorlan/watch/growth.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace vorlan::watch {

const char* const NOISE_FLOOR_REASON =
    "while a JVM warms up, single figures move by several MB and then level off (glibc keeping the JIT "
    "compiler's freed arenas, the young generation touched for the first time, the first collection's "
    "tables), and glibc's cache steps up when the compiler frees a large arena and swings by a few MB "
    "between samples; a leak keeps rising through both halves of the watch, whatever one dip or spike does";

namespace {

constexpr double MB = 1024.0 * 1024.0;
constexpr size_t MIN_SAMPLES = 3;

std::string capitalised(std::string text) {
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

// The result points into the vector, so it is valid until rows are added or reordered. Null means
// the component was never measured.
const GrowthRow* find_row(const std::vector<GrowthRow>& rows, const std::string& key) {
    for (const auto& r : rows)
        if (r.component->key == key) return &r;
    return nullptr;
}

// Empty when the cache was not measured, which differs from "steady". A shrinking rate is negative
// and is negated to print as a positive number.
std::string glibc_tail(const std::vector<GrowthRow>& rows) {
    const GrowthRow* g = find_row(rows, "glibcCached");
    if (!g) return "";
    switch (g->trend) {
        case Trend::GROWS: return fmt::format("; glibc cache grew {:.1f} MB/min", g->rate_per_min / MB);
        case Trend::SHRINKS: return fmt::format("; glibc cache shrank {:.1f} MB/min", -g->rate_per_min / MB);
        case Trend::STEADY: break;
    }
    return "; glibc cache steady";
}

// Non-heap growth is mostly metaspace (classes) or mostly code cache (compiled code).
std::string non_heap_cause(const std::vector<GrowthRow>& rows, const GrowthRow& nonheap) {
    const GrowthRow* meta = find_row(rows, "metaspace");
    // Metaspace gets the blame from half of the growth upwards: with non-heap at 4 MB/min, 2
    // MB/min of metaspace is enough.
    if (meta && meta->rate_per_min >= 0.5 * nonheap.rate_per_min) return "metaspace: classes loaded and never unloaded";
    return nonheap.component->cause;
}

}  // namespace

// Divides the covariance sum by the variance sum of x. For x = 0, 1, 2 and y = 1, 3, 5 the means
// are 1 and 3, sxy is 4, sxx is 2 and the slope 2. Fewer than two points, or equal x values
// throughout, give 0 and avoid a division by zero.
double least_squares_slope(const std::vector<double>& x, const std::vector<double>& y) {
    const size_t n = std::min(x.size(), y.size());
    if (n < 2) return 0;
    double mx = 0, my = 0;
    for (size_t i = 0; i < n; ++i) {
        mx += x[i];
        my += y[i];
    }
    mx /= n;
    my /= n;
    double sxy = 0, sxx = 0;
    for (size_t i = 0; i < n; ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
    }
    return sxx > 0 ? sxy / sxx : 0;
}

// Takes the median of the slopes between all pairs of points, so one spike hardly moves it. For x
// = 0, 1, 2 and y = 0, 10, 2 the slopes are 10, 1 and -8, and the median is 1. The number of pairs
// grows with the square of n, so callers should pass few points.
double median_slope(const std::vector<double>& x, const std::vector<double>& y) {
    const size_t n = std::min(x.size(), y.size());
    std::vector<double> slopes;
    slopes.reserve(n > 1 ? n * (n - 1) / 2 : 0);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            if (x[j] != x[i]) slopes.push_back((y[j] - y[i]) / (x[j] - x[i]));
    if (slopes.empty()) return 0;
    const size_t mid = slopes.size() / 2;
    std::nth_element(slopes.begin(), slopes.begin() + mid, slopes.end());
    const double upper = slopes[mid];
    if (slopes.size() % 2) return upper;
    // nth_element leaves nothing larger than the upper middle value before position mid, so the
    // lower middle one is the maximum there. Slopes 1, 2, 4 and 9 give (2 + 4) / 2 = 3.
    return (*std::max_element(slopes.begin(), slopes.begin() + mid) + upper) / 2;
}

// Checks that the overall rate is not owed to one part of the watch. Despite the name it serves
// falling series too, by flipping the sign of the slope. The times must be in ascending order, as
// the middle is taken from the first and last.
bool rises_in_both_halves(const std::vector<double>& t, const std::vector<double>& y, double rate) {
    const size_t n = std::min(t.size(), y.size());
    if (n < 2) return true;
    const double middle = (t[0] + t[n - 1]) / 2;
    // A sample on the middle belongs to both halves.
    for (bool later : {false, true}) {
        std::vector<size_t> half;
        for (size_t i = 0; i < n; ++i)
            if (later ? t[i] >= middle : t[i] <= middle) half.push_back(i);
        // A half with a single sample has no slope; it is passed over and does not count against
        // the trend.
        if (half.size() < 2) continue;
        std::vector<double> ht, hy;
        const size_t points = std::min(half.size(), HALF_POINTS);
        for (size_t k = 0; k < points; ++k) {
            // Spreads the chosen points evenly and includes both ends: 10 samples and 4 points
            // give indexes 0, 3, 6 and 9. The divisor is at least 1 only while HALF_POINTS is 2 or
            // more.
            const size_t i = half[k * (half.size() - 1) / (points - 1)];
            ht.push_back(t[i]);
            hy.push_back(y[i]);
        }
        const double slope = median_slope(ht, hy);
        // After the sign flip, each half must move in the direction of the overall rate and reach
        // at least HALF_SHARE of its size.
        if ((rate >= 0 ? slope : -slope) < HALF_SHARE * std::abs(rate)) return false;
    }
    return true;
}

GrowthVerdict analyse_growth(const std::vector<WatchSample>& samples) {
    GrowthVerdict v;
    const auto& catalogue = components();
    for (size_t i = 0; i < catalogue.size(); ++i) {
        std::vector<double> t, y;
        for (const auto& s : samples) {
            // Values are matched to components by position in the catalogue. A missing value is
            // skipped together with its time, so the two vectors stay aligned.
            if (i < s.values.size() && s.values[i]) {
                t.push_back(s.seconds / 60.0);
                y.push_back(static_cast<double>(*s.values[i]));
            }
        }
        if (y.empty()) continue;
        GrowthRow row;
        // Rows point into the catalogue, which therefore has to outlive the verdict.
        row.component = &catalogue[i];
        row.first = static_cast<int64_t>(y.front());
        row.last = static_cast<int64_t>(y.back());
        row.rate_per_min = least_squares_slope(t, y);
        if (y.size() >= MIN_SAMPLES) {
            const double span = t.back() - t.front();
            bool beyond;
            // Counts are judged by the total change alone: 2 per minute over 5 minutes is 10.
            // Memory must pass both a rate and a total, so neither a short jump nor a long slow
            // drift is enough by itself.
            if (row.component->unit == Unit::COUNT) {
                beyond = std::abs(row.rate_per_min * span) >= NOISE_FLOOR_THREADS;
            } else {
                beyond = std::abs(row.rate_per_min) >= NOISE_FLOOR_MB_PER_MIN * MB &&
                         std::abs(row.rate_per_min * span) >= NOISE_FLOOR_MB * MB;
            }
            if (beyond && rises_in_both_halves(t, y, row.rate_per_min))
                row.trend = row.rate_per_min > 0 ? Trend::GROWS : Trend::SHRINKS;
        }
        v.rows.push_back(row);
    }
    // Memory rows come before counts because their rates have different units. Within each group
    // the fastest growth is first, and ties keep the catalogue's order. The pointers taken below
    // rely on the rows not moving after this.
    std::stable_sort(v.rows.begin(), v.rows.end(), [](const GrowthRow& a, const GrowthRow& b) {
        const bool ac = a.component->unit == Unit::COUNT, bc = b.component->unit == Unit::COUNT;
        if (ac != bc) return bc;
        return a.rate_per_min > b.rate_per_min;
    });

    // The rows and their rates are still returned; only the conclusion is withheld.
    if (samples.size() < MIN_SAMPLES) {
        v.sentence = fmt::format("Too few samples for a trend ({}); at least {} are needed", samples.size(), MIN_SAMPLES);
        return v;
    }

    // Only ranked components compete. The strict comparison keeps the earlier row on a tie.
    const GrowthRow* top = nullptr;
    for (const auto& r : v.rows)
        if (r.component->ranked && r.trend == Trend::GROWS && (!top || r.rate_per_min > top->rate_per_min)) top = &r;
    const GrowthRow* threads = find_row(v.rows, "threads");
    const std::string tail = glibc_tail(v.rows);

    // New threads show as the memory of their stacks: NMT's Thread category, or outside NMT the remainder.
    if (threads && threads->trend == Trend::GROWS &&
        (!top || top->component->key == "jni" || top->component->key == "nmt.thread")) {
        // Threads win over a top row that may be just their stacks, or when no memory row grew.
        // Any other top component keeps its place, even if threads grew as well.
        v.top = "threads";
        std::string with;
        if (top) with = fmt::format(", {} up {:.1f} MB/min", top->component->label, top->rate_per_min / MB);
        v.sentence = fmt::format("Threads grew {:.0f}/min ({} to {}){}: {}{}", threads->rate_per_min, threads->first,
                                 threads->last, with, threads->component->cause, tail);
        return v;
    }
    if (top) {
        v.top = top->component->key;
        const std::string cause = top->component->key == "nonheap" ? non_heap_cause(v.rows, *top) : top->component->cause;
        // The tail is left out when the glibc cache is itself the top, as it would give the same
        // growth twice.
        v.sentence = fmt::format("{} grew {:.1f} MB/min: {}{}", capitalised(top->component->label),
                                 top->rate_per_min / MB, cause, top->component->key == "glibcCached" ? "" : tail);
        return v;
    }
    // No single component stood out, so v.top is not assigned. Growth of the whole is still
    // reported, because several parts can each stay below the floor while their sum passes it.
    const GrowthRow* rss = find_row(v.rows, "rss");
    if (rss && rss->trend == Trend::GROWS) {
        v.sentence = fmt::format("VmRSS grew {:.1f} MB/min, but none of its parts above the noise floor", rss->rate_per_min / MB);
    } else {
        v.sentence = fmt::format("Nothing grew above the noise floor ({:.0f} MB/min and {:.0f} MB over the watch)",
                                 NOISE_FLOOR_MB_PER_MIN, NOISE_FLOOR_MB);
    }
    return v;
}

}  // namespace vorlan::watch
