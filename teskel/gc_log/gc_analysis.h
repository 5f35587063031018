#pragma once
// The GC analysis of a run of events (the events of gc_events.jsonl, in its order): pause
// statistics per event kind, the GC time share of the window, allocation and promotion rates,
// full-collection causes, the longest pauses, concurrent cycle durations, and the findings GC013
// to GC022 with the thresholds they were judged by.
//
// An event's pause_ms is the time it stopped the application (a concurrent cycle's: the sum of
// its pauses); allocation stalls are events of kind unknown with the cause "Allocation Stall".
//
// Evidence names an event by its position in the run (0 is the first line of gc_events.jsonl),
// its gc_id (the n of the log's "GC(n)") when the events came from the reader, not from the
// events file, which has no ids, and its time_ms (the event's timestamp_ms: epoch or JVM uptime
// milliseconds, as the log gave).
//
// Document (keys in this order):
//   version "1"; collector (the log's collector guess); events (count);
//   window {first_ms, last_ms, duration_ms} or null without two timed events;
//   pauses {<kind>: stats, ..., "all": stats} over the events that stopped the application (all
//     but allocation stalls and cycles without pause time), kinds in a fixed order;
//     stats = {count, total_ms, mean_ms, p50_ms, p90_ms, p99_ms, max_ms} (nearest-rank percentiles);
//   throughput {gc_time_ms, window_ms, gc_time_percent, throughput_percent} or null;
//   rates {allocation_mb_per_s, promotion_mb_per_s} (each null when the events give no figure);
//   full_gc_causes [{cause, count}] most frequent first;
//   longest_pauses [{event, gc_id (when known), time_ms, gc_type, gc_cause, pause_ms}] up to ten,
//     longest first;
//   concurrent_cycles {count, pauses: stats of the cycles' summed pauses (null without any)};
//   findings [{id, level, text, evidence: [{event, gc_id (when known), time_ms, gc_type, gc_cause,
//     pause_ms}]}] by id;
//   thresholds {name: value}, the values the findings were judged by.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/confine.h"
#include "teskel/gc_log/log_parser.h"
#include "teskel/gc_log/scraper.h"

namespace gc_log {

inline const std::string ANALYSIS_FILE_NAME = "gc_analysis.json";

// Every threshold of the findings; README lists them with where each value comes from.
struct AnalysisThresholds {
    double long_pause_generational_ms = 400;  // GC013 for G1, Parallel, CMS, Serial (and unknown)
    double long_pause_concurrent_ms = 30;     // GC013 for ZGC, generational ZGC, Shenandoah
    double min_throughput_percent = 90;       // GC014
    double humongous_share_percent = 10;      // GC016: collections started by humongous allocation
    int64_t humongous_min_count = 3;          // GC016: and at least this many of them
    double min_young_interval_ms = 1000;      // GC021: mean time between young collections
    int64_t young_interval_min_count = 3;     // GC021: judged from this many young collections on
    double max_heap_after_full_percent = 80;  // GC022: heap after a full GC, of its capacity
    size_t max_evidence = 10;                 // events listed as evidence of one finding
};
inline constexpr AnalysisThresholds THRESHOLDS{};

// Accumulates events one at a time (in the order of the events file) and builds the document.
// Keeps a few numbers per event, not the events.
class GcAnalysis {
public:
    // collector: the log's collector guess (gc_type_hint: "G1", "ZGC", "Shenandoah", ...).
    explicit GcAnalysis(std::string collector = "unknown");
    void add(const GcEvent& e);
    void reserve(size_t events) { records_.reserve(events); }
    size_t size() const { return records_.size(); }
    nlohmann::ordered_json document() const;

    struct Record {
        int64_t time_ms;
        double pause_ms;
        int64_t heap_before_mb;  // -1: none
        int64_t heap_after_mb;
        int64_t heap_capacity_mb;
        int64_t gc_id;   // -1: none
        uint32_t kind;   // index into kinds_
        uint32_t cause;  // index into causes_
    };

private:
    std::string collector_;
    std::vector<Record> records_;
    // Distinct kinds and causes, each with its index.
    struct Names {
        std::vector<std::string> list;
        std::unordered_map<std::string, uint32_t> index;
        uint32_t last = 0;
        uint32_t of(const std::string& name);
    };
    Names kinds_;
    Names causes_;
};

nlohmann::ordered_json gc_analysis_document(const std::vector<GcEvent>& events, std::string_view collector = "unknown");

// One line of an events file as GcEvent::to_jsonl wrote it; throws std::runtime_error on a line
// that is not such an object.
GcEvent event_from_jsonl(std::string_view line);
// Hands every line of an events file's text to `sink` as an event; blank lines are skipped.
void for_each_event_line(std::string_view text, const std::function<void(const GcEvent&)>& sink);

// The text of gc_events.jsonl in `dir`; empty when there is none.
std::string read_events_file(const common::HeldDirectory& dir);
// Hands the events of gc_events.jsonl in `dir` to `sink` one at a time, reading the file in small
// pieces; returns their number (0 when there is no such file).
size_t for_each_event_in_file(const common::HeldDirectory& dir, const std::function<void(const GcEvent&)>& sink);
// The analysis of an events file's text, or of gc_events.jsonl in `dir`.
nlohmann::ordered_json analyse_events_text(std::string_view events_text, const std::string& collector);
nlohmann::ordered_json analyse_events_file(const common::HeldDirectory& dir, const std::string& collector);

// Writes gc_analysis.json (a new file renamed into place) beside the events file a scrape wrote,
// analysing the events in it with the scrape's collector guess. Returns its path; nothing when
// the scrape named no events file, or on a failure (logged as a warning; an earlier run's file
// there is removed, so that it is not taken for this run's).
std::optional<std::string> write_analysis_beside_events(const ScrapeResult& scrape);
// The path of gc_analysis.json beside an events file.
std::string analysis_path_beside(const std::string& events_path);

}  // namespace gc_log
