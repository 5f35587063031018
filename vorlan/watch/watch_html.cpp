/*
 * Turns a finished watch and its verdict into an HTML page. The verdict's rows decide which
 * components are charted, while the points themselves come from the run's samples, looked up by
 * catalogue index. Byte components and threads go to separate charts because they share no unit.
 * The growth table then lists every row of the verdict, charted or not, and the notes state the
 * noise floor.
 */
#include "vorlan/watch/watch_html.h"

#include <cmath>

#include <fmt/format.h>

namespace vorlan::watch {
namespace {

using common::HtmlJson;

// Series that have a value in some sample; a long watch is thinned as the charts of the other pages are.
constexpr size_t CHART_BUCKETS = 600;

// Column 0 holds the time and column k + 1 the values of indexes[k], in the same order as
// chart.series. With indexes {0, 2}, column 2 belongs to catalogue entry 2. Each sample adds one
// entry to every column, so all stay equally long.
common::HtmlChart series_chart(const WatchRun& run, const std::vector<size_t>& indexes, const char* y_label,
                               const char* y_unit) {
    const auto& catalogue = components();
    common::HtmlChart chart;
    chart.x_label = "time";
    chart.x_unit = "time";
    chart.y_label = y_label;
    chart.y_unit = y_unit;
    chart.columns.resize(indexes.size() + 1);
    for (size_t i : indexes) chart.series.push_back({catalogue[i].label, "line"});
    for (const auto& s : run.samples) {
        chart.columns[0].push_back(static_cast<double>(s.epoch_ms) / 1000.0);
        for (size_t k = 0; k < indexes.size(); ++k) {
            // A missing value becomes null, not 0, which would look like a real drop. The
            // conditional yields a temporary optional, and the const reference keeps it alive for
            // the next line.
            const auto& v = indexes[k] < s.values.size() ? s.values[indexes[k]] : std::nullopt;
            chart.columns[k + 1].push_back(v ? HtmlJson(*v) : HtmlJson(nullptr));
        }
    }
    common::reduce_chart(chart, CHART_BUCKETS);
    return chart;
}

}  // namespace

common::HtmlReport build_watch_html(const WatchRun& run, const GrowthVerdict& verdict) {
    common::HtmlReport page(fmt::format("Memory watch of pid {}", run.pid),
                            fmt::format("{} samples, {} s apart{}", run.samples.size(), run.interval_seconds,
                                        run.interrupted ? ", stopped early" : ""));
    page.facts("Verdict", {{"topGrower", "top grower", verdict.top ? HtmlJson(*verdict.top) : HtmlJson(nullptr), ""},
                           {"summary", "summary", verdict.sentence, ""},
                           {"nmtMode", "NMT mode", run.nmt_mode ? HtmlJson(*run.nmt_mode) : HtmlJson(nullptr), ""}});

    // VmRSS, the ranked parts, and whatever else grew.
    std::vector<size_t> memory;
    bool threads_present = false;
    for (const auto& r : verdict.rows) {
        const size_t i = component_index(r.component->key);
        if (r.component->unit == Unit::COUNT) {
            threads_present = true;
            continue;
        }
        // Metaspace, for example, is not ranked, so it is drawn only when it grows. Counts have
        // already left through the continue above and cannot land on the byte axis.
        if (r.component->key == "rss" || r.component->ranked || r.trend == Trend::GROWS) memory.push_back(i);
    }
    if (!run.samples.empty() && !memory.empty()) page.chart("Memory over time", series_chart(run, memory, "size", "bytes"));
    // Threads are the catalogue's only COUNT component, so the key is fixed here. A second one
    // would set the flag but not be drawn.
    if (!run.samples.empty() && threads_present)
        page.chart("Threads", series_chart(run, {component_index("threads")}, "threads", "count"));

    // Sizes in MB to one decimal, as the console shows them; threads as counts.
    auto shown = [](const GrowthRow& r, double v) -> HtmlJson {
        if (r.component->unit == Unit::COUNT) return v;
        // Scaling by 10 around the rounding keeps one decimal: 5,300,000 bytes are 5.054 MB, 50.54
        // rounds to 51, and 5.1 is shown. Thread figures, their rate included, return above
        // unrounded.
        return std::round(v / (1024.0 * 1024.0) * 10.0) / 10.0;
    };
    std::vector<std::vector<HtmlJson>> rows;
    for (const auto& r : verdict.rows) {
        rows.push_back({r.component->label, shown(r, static_cast<double>(r.first)), shown(r, static_cast<double>(r.last)),
                        shown(r, static_cast<double>(r.change())), shown(r, r.rate_per_min),
                        r.trend == Trend::GROWS ? "grows" : r.trend == Trend::SHRINKS ? "shrinks" : "steady"});
    }
    page.table("Growth (MB; threads as a count)", {"component", "first", "last", "change", "per minute", "trend"},
               {"", "", "", "", "", ""}, rows);
    page.notes("Noise floor",
               {fmt::format("A part counts as growing at {:.0f} MB/min or more, by {:.0f} MB or more over the watch, "
                            "rising through both halves of it (threads: {:.0f} over the watch).",
                            NOISE_FLOOR_MB_PER_MIN, NOISE_FLOOR_MB, NOISE_FLOOR_THREADS),
                std::string(NOISE_FLOOR_REASON) + "."});
    return page;
}

}  // namespace vorlan::watch
