#pragma once
// The GC report as an HTML page (`teskel ... --html FILE`, `teskel-gclog LOG --html FILE`): the
// pauses over time by kind, the heap before and after each collection, a pause histogram with the
// percentiles of the GC analysis, the JVM metrics and cgroup series of a collection window, the
// rules that hit with their evidence, and the run's strategy, channels and errors.
//
// Long logs stay light: each time chart keeps, per slice of the time axis, the lowest and highest
// point of each series (the longest pauses always among them); the histogram counts every event.
// Pause figures (count, percentiles, maximum) are the GC analysis document's.

#include <string>

#include <nlohmann/json.hpp>

#include "common/html_report.h"

namespace gc_log {

// Slices of the time axis a chart is reduced to.
inline constexpr size_t CHART_BUCKETS = 800;

struct GcReportInput {
    std::string title;
    std::string subtitle;
    std::string events_text;        // gc_events.jsonl
    std::string collector = "unknown";  // the log's collector guess
    // teskel's result document, or null (teskel-gclog): strategy, channels, rules, errors, probes.
    nlohmann::ordered_json run_document;
    // teskel-gclog's scrape record, or null.
    nlohmann::ordered_json scrape;
    std::string jvm_metrics_text;   // jvm_metrics.jsonl of the window, may be empty
    std::string os_metrics_text;    // os_metrics.jsonl of the window (containers), may be empty
};

// Lines that cannot be read are passed over (an events line that is not an event, a metrics line
// that is not JSON).
common::HtmlReport build_gc_report_html(const GcReportInput& input);

}  // namespace gc_log
