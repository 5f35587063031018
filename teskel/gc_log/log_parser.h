#pragma once
// GC log text -> GC events. Two families: JDK 9+ unified logging ("unified") and the JDK 8
// -Xloggc format with PrintGCDetails ("classic"). Pure text work, no I/O.
// ZGC and Shenandoah logs give one event per collection, its pause the sum of the collection's
// pauses: generational ZGC minor collections are "young_gc", its major collections and Shenandoah
// cycles (concurrent old-generation cycles) "cms_cycle", Shenandoah's degenerated and full
// collections "full_gc", an allocation stall an "unknown" event with cause "Allocation Stall"
// and no pause; JDK 17 ZGC collections are classified by their cause as unified pause lines are.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "teskel/gc_log/xlog_params.h"

namespace gc_log {

struct GcEvent {
    int64_t timestamp_ms = 0;  // epoch ms (date-time with offset), uptime ms, or 0
    double pause_ms = 0.0;
    std::string gc_type = "unknown";
    std::string gc_cause;
    std::optional<int64_t> heap_before_mb;
    std::optional<int64_t> heap_after_mb;
    std::optional<int64_t> heap_capacity_mb;
    // The n of a unified log's "GC(n)"; kept in memory only, the events file has no place for it.
    std::optional<int64_t> gc_id;

    nlohmann::ordered_json to_json() const;
    // One line of the events file: compact, keys in order, ASCII with \u escapes, line feed at the end.
    std::string to_jsonl() const;
};

struct GcEventSummary {
    int64_t gc_events_count = 0;
    int64_t young_gc_count = 0;
    int64_t full_gc_count = 0;
    int64_t mixed_gc_count = 0;
    int64_t humongous_gc_count = 0;
    int64_t cms_cycle_count = 0;
    int64_t remark_gc_count = 0;
    int64_t cleanup_gc_count = 0;
    double total_pause_ms = 0.0;
    double max_pause_ms = 0.0;
    double avg_pause_ms = 0.0;
    std::optional<int64_t> last_event_timestamp;
    std::string parsing_quality = "full";

    // Counts one event (total, type counter, pauses, last timestamp).
    void add(const GcEvent& e);
    nlohmann::ordered_json to_json() const;
};

// Python's round(x, 3): the decimal rounding of the exact binary value.
double round3(double x);

std::string detect_format(std::string_view log_text, const JvmInfo* jvm_info = nullptr);
std::string detect_gc_type_from_log(std::string_view log_text, std::string_view format_hint);

using EventSink = std::function<void(const GcEvent&)>;
// Hands the events to `sink` one at a time as they are found; none is kept. A missing format hint
// is detected from the text; "unified" selects the unified reader, anything else the classic one.
void iter_events(std::string_view log_text, std::optional<std::string_view> format_hint,
                 std::optional<std::string_view> gc_type_hint, const EventSink& sink);

GcEventSummary parse_events(std::string_view log_text, std::optional<std::string_view> format_hint = std::nullopt,
                            std::optional<std::string_view> gc_type_hint = std::nullopt);

int64_t _parse_timestamp_ms(std::string_view text);
std::optional<int64_t> _parse_heap_size_mb(std::string_view text);
// -> {gc_type, gc_cause}
std::pair<std::string, std::string> _classify_unified_desc(std::string_view desc);

// Byte length of the first `chars` UTF-8 characters of `text`.
size_t utf8_prefix_bytes(std::string_view text, size_t chars);

}  // namespace gc_log
