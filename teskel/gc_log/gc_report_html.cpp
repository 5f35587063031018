/*
 * Builds the HTML report of a GC run out of the events text, the run document and the metrics
 * samples. build_gc_report_html parses the events text once, keeps the events for the charts and
 * feeds the same events to a GcAnalysis, whose document supplies the figures, tables and findings.
 * The add_ functions then fill one page in turn, each reading its input through member(), so that
 * an absent section becomes null rather than an error. Sections that rest on a run document or on
 * metrics samples are left out or shortened when there are none.
 */
#include "teskel/gc_log/gc_report_html.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <string_view>

#include <fmt/format.h>

#include "teskel/gc_log/gc_analysis.h"

namespace gc_log {
namespace {

using common::HtmlChart;
using common::HtmlFact;
using common::HtmlJson;
using common::number_or_null;
using common::text_of;
using json = nlohmann::ordered_json;

// Timestamps above this are epoch milliseconds (after 1973), below it JVM uptime.
constexpr int64_t EPOCH_MS_FROM = 100'000'000'000;

// Cuts one line per turn off the front of the view, so a last line without a newline is still
// handed on. One trailing carriage return is dropped first, and a line of only spaces and tabs is
// skipped. The view given to f points into text and holds only as long as that does.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        f(line);
    }
}

// Lookup that doesn't throw: a missing key, or an object that is null, a scalar or a failed parse,
// gives a reference to one shared null. That is why calls can be nested, and why loops over the
// result simply run zero times. Otherwise the reference points into object, which must outlive it.
const json& member(const json& object, const char* key) {
    static const json none;
    if (!object.is_object()) return none;
    auto it = object.find(key);
    return it == object.end() ? none : *it;
}

// The x axis of the event charts: epoch seconds, JVM uptime seconds, or the event's position.
struct TimeAxis {
    // "time" for epoch seconds, empty for uptime and positions.
    std::string unit;
    // Also the marker add_pause_charts tests: the label "event" means that no event had a time, so
    // the two places must keep the same word.
    std::string label;
    double (*x)(int64_t ms, size_t index);
};

// Picks one axis for the whole run: a single timestamp at or above EPOCH_MS_FROM makes it epoch
// time, otherwise a single nonzero one makes it uptime. Both divide by 1000, so 1700000000000 ms
// is drawn at 1700000000 and an uptime of 2500 ms at 2.5. With all timestamps zero, x is the
// event's position.
TimeAxis time_axis(const std::vector<GcEvent>& events) {
    bool any = false, epoch = false;
    for (const auto& e : events) {
        if (e.timestamp_ms != 0) any = true;
        if (e.timestamp_ms >= EPOCH_MS_FROM) epoch = true;
    }
    if (epoch) return {"time", "time", [](int64_t ms, size_t) { return static_cast<double>(ms) / 1000.0; }};
    if (any) return {"", "JVM uptime (s)", [](int64_t ms, size_t) { return static_cast<double>(ms) / 1000.0; }};
    return {"", "event", [](int64_t, size_t i) { return static_cast<double>(i); }};
}

// Events in time order (a log keeps its order; the sort is stable for equal times).
std::vector<size_t> time_order(const std::vector<GcEvent>& events) {
    // Sorts positions rather than events, so that an index still names the event's place in the
    // run, which the position axis uses as x.
    std::vector<size_t> order(events.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return events[a].timestamp_ms < events[b].timestamp_ms; });
    return order;
}

void add_pause_charts(common::HtmlReport& page, const std::vector<GcEvent>& events, const json& analysis) {
    // The stop-the-world kinds, in the analysis document's order.
    std::vector<std::string> kinds;
    // "all" is the summary over the kinds, not a kind; as a series it would match no event's
    // gc_type.
    for (auto& [kind, stats] : member(analysis, "pauses").items())
        if (kind != "all") kinds.push_back(kind);
    const TimeAxis axis = time_axis(events);
    const auto order = time_order(events);

    HtmlChart pauses;
    pauses.x_label = axis.label;
    pauses.x_unit = axis.unit;
    pauses.y_label = "pause";
    pauses.y_unit = "ms";
    for (const auto& k : kinds) pauses.series.push_back({k, "points"});
    // Column 0 is x and column s + 1 belongs to kinds[s], so there is one column more than there
    // are series.
    pauses.columns.resize(kinds.size() + 1);

    HtmlChart heap;
    heap.x_label = axis.label;
    heap.x_unit = axis.unit;
    heap.y_label = "heap";
    heap.y_unit = "mb";
    heap.series = {{"before", "points"}, {"after", "points"}, {"capacity", "line"}};
    heap.columns.resize(4);

    // Collects the pauses for the histogram apart from the chart columns, which leave out events
    // without a time and are reduced later.
    std::vector<double> stw;
    const bool timed = axis.label != "event";
    for (size_t i : order) {
        const GcEvent& e = events[i];
        if (std::find(kinds.begin(), kinds.end(), e.gc_type) != kinds.end()) stw.push_back(e.pause_ms);
        // An event without a time has no place on a time axis; the histogram still counts it.
        if (timed && e.timestamp_ms == 0) continue;
        const double x = axis.x(e.timestamp_ms, i);
        auto k = std::find(kinds.begin(), kinds.end(), e.gc_type);
        if (k != kinds.end()) {
            pauses.columns[0].push_back(x);
            // Each event adds one row across all the columns, with its pause under its own kind
            // and null elsewhere, which keeps the columns equally long. With three kinds, a 12 ms
            // pause of the second gives x, null, 12, null.
            for (size_t s = 0; s < kinds.size(); ++s)
                pauses.columns[s + 1].push_back(kinds.begin() + s == k ? HtmlJson(e.pause_ms) : HtmlJson(nullptr));
        }
        // An event with only a capacity adds no row. Once either heap figure is there, the missing
        // ones are filled with null to keep the four columns in step.
        if (e.heap_before_mb || e.heap_after_mb) {
            heap.columns[0].push_back(x);
            heap.columns[1].push_back(e.heap_before_mb ? HtmlJson(*e.heap_before_mb) : HtmlJson(nullptr));
            heap.columns[2].push_back(e.heap_after_mb ? HtmlJson(*e.heap_after_mb) : HtmlJson(nullptr));
            heap.columns[3].push_back(e.heap_capacity_mb ? HtmlJson(*e.heap_capacity_mb) : HtmlJson(nullptr));
        }
    }
    common::reduce_chart(pauses, CHART_BUCKETS);
    common::reduce_chart(heap, CHART_BUCKETS);
    page.chart("GC pauses over time", pauses);
    page.chart("Heap before and after each collection", heap);

    // Bins growing 1-2-5 from 0.1 ms: a day of short young pauses and a few long full ones both show.
    HtmlChart histogram;
    histogram.x_label = "pause";
    histogram.y_label = "collections";
    histogram.series = {{"collections", "bars"}};
    histogram.columns.resize(2);
    if (!stw.empty()) {
        const double max = *std::max_element(stw.begin(), stw.end());
        std::vector<double> edges = {0.1};
        // Adds whole decades until the last edge lies above the longest pause, so every pause has
        // a bin. For a longest pause of 3 ms the edges are 0.1, 0.2, 0.5, 1, 2, 5 and 10.
        for (double decade = 0.1; edges.back() <= max; decade *= 10)
            for (double f : {2.0, 5.0, 10.0}) edges.push_back(decade * f);
        std::vector<int64_t> counts(edges.size(), 0);  // bin b holds pauses below edges[b]
        for (double p : stw) {
            // upper_bound finds the first edge greater than the pause, so a bin includes its lower
            // edge and excludes its upper one. With the edges up to 10, both 2 ms and 3 ms get
            // index 5, the bin labelled "2-5 ms". The min below keeps the index inside counts in
            // any case.
            const size_t b = static_cast<size_t>(std::upper_bound(edges.begin(), edges.end(), p) - edges.begin());
            ++counts[std::min(b, counts.size() - 1)];
        }
        auto ms = [](double v) { return fmt::format("{:g}", v); };
        for (size_t b = 0; b < edges.size(); ++b) {
            histogram.x_categories.push_back(b == 0 ? "< " + ms(edges[0]) + " ms"
                                                    : ms(edges[b - 1]) + "-" + ms(edges[b]) + " ms");
            // The x value is the bin's index, which is also the position of its label in
            // x_categories; the two must be pushed together.
            histogram.columns[0].push_back(static_cast<int64_t>(b));
            histogram.columns[1].push_back(counts[b]);
        }
    }
    page.chart("Pause histogram", histogram);
}

void add_pause_figures(common::HtmlReport& page, const json& analysis) {
    const json& all = member(member(analysis, "pauses"), "all");
    const json& throughput = member(analysis, "throughput");
    page.facts("Pauses",
               {{"events", "GC events", number_or_null(analysis, "events"), "count"},
                {"pauses.count", "pauses", number_or_null(all, "count"), "count"},
                {"pauses.p50_ms", "p50", number_or_null(all, "p50_ms"), "ms"},
                {"pauses.p90_ms", "p90", number_or_null(all, "p90_ms"), "ms"},
                {"pauses.p99_ms", "p99", number_or_null(all, "p99_ms"), "ms"},
                {"pauses.max_ms", "longest", number_or_null(all, "max_ms"), "ms"},
                {"pauses.mean_ms", "mean", number_or_null(all, "mean_ms"), "ms"},
                {"pauses.total_ms", "total", number_or_null(all, "total_ms"), "ms"},
                {"throughput_percent", "throughput (time outside pauses)",
                 number_or_null(throughput, "throughput_percent"), "percent"}});

    std::vector<std::vector<HtmlJson>> rows;
    // Unlike the charts, the table keeps the "all" entry, so the totals appear as a row beside the
    // kinds.
    for (auto& [kind, stats] : member(analysis, "pauses").items())
        rows.push_back({kind, number_or_null(stats, "count"), number_or_null(stats, "p50_ms"),
                        number_or_null(stats, "p90_ms"), number_or_null(stats, "p99_ms"),
                        number_or_null(stats, "max_ms"), number_or_null(stats, "total_ms")});
    page.table("Pauses by kind", {"Kind", "Count", "p50", "p90", "p99", "Max", "Total"},
               {"", "count", "ms", "ms", "ms", "ms", "ms"}, rows);

    std::vector<std::vector<HtmlJson>> longest;
    for (const auto& p : member(analysis, "longest_pauses"))
        longest.push_back({number_or_null(p, "event"), number_or_null(p, "time_ms"), text_of(member(p, "gc_type")),
                           text_of(member(p, "gc_cause")), number_or_null(p, "pause_ms")});
    page.table("Longest pauses", {"Event", "Time (ms)", "Kind", "Cause", "Pause"}, {"count", "", "", "", "ms"},
               longest);

    std::vector<std::vector<HtmlJson>> causes;
    for (const auto& c : member(analysis, "full_gc_causes"))
        causes.push_back({text_of(member(c, "cause")), number_or_null(c, "count")});
    // The only table here that is dropped when empty, as a run without full collections has no
    // causes to show.
    if (!causes.empty()) page.table("Full collection causes", {"Cause", "Count"}, {"", "count"}, causes);
}

void add_rules(common::HtmlReport& page, const json& analysis, const json& run) {
    std::vector<std::vector<HtmlJson>> hits;
    int64_t hit_count = 0;
    for (const auto& rule : member(run, "local_rules")) {
        // Only a JSON true counts as a hit; a missing field, the number 1 or the string "true" is
        // passed over.
        if (member(rule, "hit") != json(true)) continue;
        ++hit_count;
        hits.push_back({text_of(member(rule, "id")), text_of(member(rule, "evidence"))});
    }
    std::vector<std::vector<HtmlJson>> findings;
    for (const auto& f : member(analysis, "findings")) {
        std::string evidence;
        // Joins the evidence into one cell, one event per line, with the newline put before each
        // entry but the first.
        for (const auto& ev : member(f, "evidence"))
            evidence += fmt::format("{}event {} at {} ms: {} {} ({} ms)", evidence.empty() ? "" : "\n",
                                    text_of(member(ev, "event")), text_of(member(ev, "time_ms")),
                                    text_of(member(ev, "gc_type")), text_of(member(ev, "gc_cause")),
                                    text_of(member(ev, "pause_ms")));
        findings.push_back({text_of(member(f, "id")), text_of(member(f, "level")), text_of(member(f, "text")), evidence});
    }
    // Without a run document no local rules were read, so the count and the table of hits are left
    // out instead of showing zero hits.
    if (!run.is_null()) {
        page.facts("Rules", {{"rules_hit", "local rules hit", hit_count, "count"},
                             {"findings", "findings of the GC analysis", static_cast<int64_t>(findings.size()), "count"}});
        page.table("Local rules hit", {"Rule", "Evidence"}, {"", ""}, hits);
    } else {
        page.facts("Rules", {{"findings", "findings of the GC analysis", static_cast<int64_t>(findings.size()), "count"}});
    }
    page.table("Findings of the GC analysis", {"Finding", "Level", "Text", "Evidence"}, {"", "", "", ""}, findings);
}

void add_jvm_metrics(common::HtmlReport& page, const std::string& text) {
    HtmlChart chart;
    chart.x_label = "time";
    chart.x_unit = "time";
    chart.y_label = "size";
    chart.y_unit = "kb";
    chart.series = {{"heap used", "line"}, {"heap committed", "line"}, {"metaspace used", "line"},
                    {"metaspace committed", "line"}};
    chart.columns.resize(5);
    for_each_line(text, [&](std::string_view line) {
        // With exceptions switched off, a broken line parses to a discarded value. member() turns
        // that into null, and the number test below then skips the line.
        const json sample = json::parse(line, nullptr, false);
        const json& heap = member(sample, "heap_structured");
        const json& t = member(sample, "timestamp_ms");
        if (!t.is_number() || !heap.is_object()) return;
        // A missing or non-numeric size counts as 0, so a sum still has a value when only one
        // generation is reported: 1000 kB young and no old figure give 1000.
        auto kb = [&](const char* key) { return member(heap, key).is_number() ? member(heap, key).get<int64_t>() : 0; };
        chart.columns[0].push_back(t.get<double>() / 1000.0);
        chart.columns[1].push_back(kb("young_used_kb") + kb("old_used_kb"));
        chart.columns[2].push_back(kb("young_committed_kb") + kb("old_committed_kb"));
        chart.columns[3].push_back(kb("metaspace_used_kb"));
        chart.columns[4].push_back(kb("metaspace_committed_kb"));
    });
    // Without a usable sample there is no chart at all, rather than an empty one.
    if (chart.columns[0].empty()) return;
    common::reduce_chart(chart, CHART_BUCKETS);
    page.chart("JVM metrics (GC.heap_info samples)", chart);
}

void add_os_metrics(common::HtmlReport& page, const std::string& text, const json& run) {
    HtmlChart cpu;
    cpu.x_label = "time";
    cpu.x_unit = "time";
    cpu.y_label = "throttled (cumulative)";
    cpu.y_unit = "ms";
    cpu.series = {{"CPU throttled", "line"}};
    cpu.columns.resize(2);
    HtmlChart memory;
    memory.x_label = "time";
    memory.x_unit = "time";
    memory.y_label = "memory";
    memory.y_unit = "bytes";
    memory.series = {{"cgroup memory used", "area"}};
    // The limit comes from the run document, not from the samples. It is drawn only when it is a
    // number above zero.
    const json& limit = member(member(run, "os_probe"), "cgroup_mem_limit");
    const bool has_limit = limit.is_number() && limit.get<double>() > 0;
    if (has_limit) memory.series.push_back({"cgroup memory limit", "line"});
    // Must follow the optional limit series, because the column count is taken from the series:
    // two columns without a limit, three with one.
    memory.columns.resize(memory.series.size() + 1);
    for_each_line(text, [&](std::string_view line) {
        const json sample = json::parse(line, nullptr, false);
        const json& t = member(sample, "t");
        if (!t.is_number()) return;
        // Goes onto the axis unchanged, whereas the JVM samples' timestamp_ms is divided by 1000
        // first.
        cpu.columns[0].push_back(t);
        cpu.columns[1].push_back(number_or_null(sample, "cpu_throttle_ms"));
        memory.columns[0].push_back(t);
        memory.columns[1].push_back(number_or_null(sample, "cgroup_mem_used_bytes"));
        // Repeats the same limit in every row, which draws it as a level line and keeps this
        // column as long as the others.
        if (has_limit) memory.columns[2].push_back(limit);
    });
    // One test serves both charts, since each accepted sample adds a row to both.
    if (cpu.columns[0].empty()) return;
    common::reduce_chart(cpu, CHART_BUCKETS);
    common::reduce_chart(memory, CHART_BUCKETS);
    page.chart("cgroup CPU throttling", cpu);
    page.chart("cgroup memory used against the limit", memory);
}

void add_run(common::HtmlReport& page, const GcReportInput& in, const json& analysis) {
    std::vector<HtmlFact> facts;
    const json& run = in.run_document;
    if (!run.is_null()) {
        std::string channels;
        for (const auto& c : member(run, "channels")) channels += (channels.empty() ? "" : ", ") + text_of(c);
        facts.push_back({"pid", "pid", member(run, "pid"), "count"});
        if (!text_of(member(run, "pod")).empty()) facts.push_back({"pod", "pod", member(run, "pod"), ""});
        facts.push_back({"strategy", "strategy", member(run, "strategy"), ""});
        facts.push_back({"data_source", "data source", member(member(run, "adaptive"), "data_source"), ""});
        facts.push_back({"channels", "channels", channels, ""});
        facts.push_back({"duration_sec", "window", number_or_null(run, "duration_sec"), "count"});
        // Only plain values become facts; nested objects and arrays under "jvm" are skipped.
        for (auto& [key, value] : member(run, "jvm").items())
            if (value.is_primitive()) facts.push_back({"jvm." + key, "JVM " + key, value, ""});
    }
    // A scrape given directly takes precedence over the one recorded in the run document under
    // "gc_log". If neither is an object, the path and format facts are left out.
    const json& scrape = !in.scrape.is_null() ? in.scrape : member(run, "gc_log");
    if (scrape.is_object()) {
        facts.push_back({"gc_log.path", "GC log", member(scrape, "path"), ""});
        facts.push_back({"gc_log.format", "log format", member(scrape, "format_hint"), ""});
    }
    facts.push_back({"collector", "collector (from the log)", member(analysis, "collector"), ""});
    const json& window = member(analysis, "window");
    if (window.is_object()) facts.push_back({"window_ms", "events span", number_or_null(window, "duration_ms"), "ms"});
    page.facts("Run", facts);
}

}  // namespace

// Builds the page even when there is no events text or run document. The analysis is computed
// afresh from the events text here, not read from a stored analysis.
common::HtmlReport build_gc_report_html(const GcReportInput& in) {
    std::vector<GcEvent> events;
    GcAnalysis analysis(in.collector);
    for_each_line(in.events_text, [&](std::string_view line) {
        try {
            events.push_back(event_from_jsonl(line));
        } catch (const std::exception&) {
            // A line that can't be read as an event is dropped before it reaches either events or
            // analysis. Both therefore hold the same events in the same order, and a position in
            // the document's evidence matches the index used in the charts.
            return;
        }
        analysis.add(events.back());
    });
    const json document = analysis.document();

    common::HtmlReport page(in.title, in.subtitle);
    add_run(page, in, document);
    add_pause_figures(page, document);
    add_pause_charts(page, events, document);
    add_rules(page, document, in.run_document);
    add_jvm_metrics(page, in.jvm_metrics_text);
    add_os_metrics(page, in.os_metrics_text, in.run_document);

    if (!in.run_document.is_null()) {
        std::vector<std::string> errors;
        for (const auto& e : member(in.run_document, "errors")) {
            // Gives "stage: message", followed by the exception in brackets when it is a string.
            std::string line = text_of(member(e, "stage")) + ": " + text_of(member(e, "message"));
            if (member(e, "exception").is_string()) line += " (" + text_of(member(e, "exception")) + ")";
            errors.push_back(line);
        }
        page.notes("Errors of the run", errors);
    }
    return page;
}

}  // namespace gc_log
