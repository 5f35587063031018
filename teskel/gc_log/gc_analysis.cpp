/*
 * Turns a list of GC events into one JSON report: pause statistics per kind, throughput, heap
 * rates, causes of full collections, the longest pauses and findings judged against fixed
 * thresholds. Events arrive from a vector, from JSONL text or from the events file in a held
 * directory, and each one is packed into a record that holds its kind and cause as indexes into
 * name tables. The report is then built by repeated passes over these records, so every event must
 * be added before the document is asked for. A line is first read in the exact form the writer
 * produces, and by the general JSON parser only when that fails. The last function reads the
 * events file, writes the report next to it, and logs a failure instead of throwing it.
 */
#include "teskel/gc_log/gc_analysis.h"

#include "common/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>
#include <unistd.h>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/logging.h"
#include "common/store_dir.h"

namespace gc_log {
namespace {

using json = nlohmann::ordered_json;
using Record = GcAnalysis::Record;

// Kinds in the order the document lists them; others follow in the order first seen.
const std::vector<std::string> KIND_ORDER = {"young_gc",   "mixed_gc",       "humongous_gc", "full_gc",
                                             "remark_gc",  "cleanup_gc",     "concurrent_stw", "unknown"};

// A concurrent cycle (CMS, a generational ZGC major collection, a Shenandoah cycle); its
// pause_ms is the sum of the cycle's pauses, 0 for a CMS cycle read from its first phase only.
bool is_concurrent_kind(std::string_view kind) { return kind == "cms_cycle"; }
// Collections of the young generation (G1 names all three "Pause Young").
bool is_young_kind(std::string_view kind) {
    return kind == "young_gc" || kind == "mixed_gc" || kind == "humongous_gc";
}

// The match is exact and case-sensitive; any other collector name is judged by the generational
// pause limit in GC013.
bool is_concurrent_collector(std::string_view collector) {
    return collector == "ZGC" || collector == "GenerationalZGC" || collector == "Shenandoah";
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is required: std::tolower has undefined behaviour for a negative
    // char, and causes may hold bytes above 127.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Reals in the document: three decimals are more than a log's figures carry.
double r3(double v) { return std::isfinite(v) ? std::round(v * 1000.0) / 1000.0 : 0.0; }

// Nearest-rank percentile of sorted values: the smallest value with at least p % of all at or below it.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0.0;
    // With 5 values p50 gives ceil(2.5) = 3, the third smallest; with 10 values p99 gives
    // ceil(9.9) = 10, the largest. The clamp keeps the rank between 1 and the size, since rank 0
    // would wrap around when 1 is subtracted.
    auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// Sorts `values` in place.
json stats_json(std::vector<double>& values) {
    // percentile() and values.back() below both depend on this ascending order.
    std::sort(values.begin(), values.end());
    double total = 0;
    for (double v : values) total += v;
    json j;
    j["count"] = values.size();
    j["total_ms"] = r3(total);
    // An empty set reports zeros instead of null; without the check the mean would be 0/0.
    j["mean_ms"] = values.empty() ? 0.0 : r3(total / static_cast<double>(values.size()));
    j["p50_ms"] = r3(percentile(values, 50));
    j["p90_ms"] = r3(percentile(values, 90));
    j["p99_ms"] = r3(percentile(values, 99));
    j["max_ms"] = values.empty() ? 0.0 : r3(values.back());
    return j;
}

// One rule that fired. The text gives the count of all matching events, while evidence holds at
// most max_evidence of them.
struct Finding {
    std::string id;
    std::string level;
    std::string text;
    json evidence = json::array();
};

}  // namespace

GcAnalysis::GcAnalysis(std::string collector) : collector_(std::move(collector)) {}

uint32_t GcAnalysis::Names::of(const std::string& name) {
    // Events mostly repeat the one before; a log may still hold a different text on every line.
    if (last < list.size() && list[last] == name) return last;
    // A new name gets the current list size as its index and is then appended, so index and list
    // stay in step. Indexes are never reassigned, which lets the records keep them for good.
    auto [it, added] = index.try_emplace(name, static_cast<uint32_t>(list.size()));
    if (added) list.push_back(name);
    return last = it->second;
}

// Missing heap sizes and a missing id are stored as -1, so later passes test for a negative value.
// A pause that is NaN or infinite becomes 0; otherwise it would spoil the sums and break the
// ordering that sorting needs.
void GcAnalysis::add(const GcEvent& e) {
    records_.push_back(Record{e.timestamp_ms, std::isfinite(e.pause_ms) ? e.pause_ms : 0.0,
                              e.heap_before_mb.value_or(-1), e.heap_after_mb.value_or(-1),
                              e.heap_capacity_mb.value_or(-1), e.gc_id.value_or(-1), kinds_.of(e.gc_type),
                              causes_.of(e.gc_cause)});
}

json GcAnalysis::document() const {
    const AnalysisThresholds& th = THRESHOLDS;
    const std::vector<std::string>& kind_names = kinds_.list;
    const std::vector<std::string>& cause_names = causes_.list;
    // Kinds and causes are classified once per distinct name, so the passes over the records look
    // up a flag by index instead of comparing strings for each event.
    std::vector<bool> concurrent_kind(kind_names.size()), young_kind(kind_names.size()), full_kind(kind_names.size());
    for (size_t k = 0; k < kind_names.size(); ++k) {
        concurrent_kind[k] = is_concurrent_kind(kind_names[k]);
        young_kind[k] = is_young_kind(kind_names[k]);
        full_kind[k] = kind_names[k] == "full_gc";
    }
    std::vector<std::string> cause_lower(cause_names.size());
    std::vector<bool> stall_cause(cause_names.size());
    for (size_t c = 0; c < cause_names.size(); ++c) {
        cause_lower[c] = lower(cause_names[c]);
        stall_cause[c] = has(cause_lower[c], "allocation stall");
    }
    // A thread's allocation stall is recorded as an event of kind unknown; it stops that thread
    // only, not the application.
    auto is_stall = [&](const Record& r) { return kind_names[r.kind] == "unknown" && stall_cause[r.cause]; };
    // Events whose pause_ms is time the application stood still.
    auto is_pause = [&](const Record& r) {
        // A cms_cycle with 0 ms is left out, one with 4 ms counts, and a young_gc with 0 ms still
        // counts as a pause. Statistics, throughput, rates and longest pauses share this test, so
        // a change here moves them together.
        return !is_stall(r) && !(concurrent_kind[r.kind] && r.pause_ms == 0);
    };

    auto evidence_of = [&](size_t i) {
        const Record& r = records_[i];
        json j;
        // The index is the event's position in the order of adding, which for a file is its place
        // among the non-blank lines, counted from 0.
        j["event"] = i;
        if (r.gc_id >= 0) j["gc_id"] = r.gc_id;
        j["time_ms"] = r.time_ms;
        j["gc_type"] = kind_names[r.kind];
        j["gc_cause"] = cause_names[r.cause];
        j["pause_ms"] = r3(r.pause_ms);
        return j;
    };

    json doc;
    doc["version"] = "1";
    doc["collector"] = collector_;
    doc["events"] = records_.size();

    // ---- window: rotated files follow the active one in the events file, so min and max
    std::optional<int64_t> first, last;
    double last_pause = 0;
    for (const Record& r : records_) {
        // Zero is the value a line without timestamp_ms gets; counting it would stretch the window
        // back to the epoch.
        if (r.time_ms == 0) continue;
        if (!first || r.time_ms < *first) first = r.time_ms;
        // Among events with the same latest time the one added last wins, so last_pause comes from
        // that one.
        if (!last || r.time_ms >= *last) {
            last = r.time_ms;
            last_pause = is_pause(r) ? r.pause_ms : 0.0;
        }
    }
    std::optional<double> window_ms;
    // The window runs to the end of the last pause, taking event times as pause starts: first
    // 1000, last 61000 and a final pause of 50 ms give 60050 ms. With a single event, or all
    // events at one time, there is no window, and throughput becomes null too.
    if (first && last && *last > *first) window_ms = static_cast<double>(*last - *first) + last_pause;
    if (window_ms)
        doc["window"] = json{{"first_ms", *first}, {"last_ms", *last}, {"duration_ms", r3(*window_ms)}};
    else
        doc["window"] = nullptr;

    // ---- pauses per kind, through one buffer: fresh memory costs more than another pass
    std::vector<size_t> pauses_of_kind(kind_names.size());
    size_t cycle_count = 0, pause_count = 0;
    double gc_time = 0;
    for (const Record& r : records_) {
        if (concurrent_kind[r.kind]) ++cycle_count;
        if (!is_pause(r)) continue;
        ++pauses_of_kind[r.kind];
        ++pause_count;
        gc_time += r.pause_ms;
    }
    std::vector<double> buf;
    // pause_count is enough for every use of the buffer, since each predicate passed to stats_of
    // selects a subset of the pauses.
    buf.reserve(pause_count);
    auto stats_of = [&](auto pred) {
        // The buffer is shared and gets sorted by stats_json, so nothing may rely on its content
        // between two calls.
        buf.clear();
        for (const Record& r : records_)
            if (pred(r)) buf.push_back(r.pause_ms);
        return stats_json(buf);
    };
    json pauses = json::object();
    // Holds indexes into kind_names: first the kinds named in KIND_ORDER, then the others as first
    // seen. A kind without pauses gets no key in the document, while "all" is written even when it
    // is empty.
    std::vector<size_t> kind_order;
    for (const std::string& name : KIND_ORDER)
        for (size_t k = 0; k < kind_names.size(); ++k)
            if (kind_names[k] == name) kind_order.push_back(k);
    for (size_t k = 0; k < kind_names.size(); ++k)
        if (std::find(KIND_ORDER.begin(), KIND_ORDER.end(), kind_names[k]) == KIND_ORDER.end()) kind_order.push_back(k);
    for (size_t k : kind_order)
        if (pauses_of_kind[k] > 0)
            pauses[kind_names[k]] = stats_of([&](const Record& r) { return r.kind == k && is_pause(r); });
    pauses["all"] = stats_of(is_pause);
    doc["pauses"] = pauses;

    // ---- throughput
    std::optional<double> throughput;
    if (window_ms) {
        // 600 ms of pauses in a window of 60000 ms give a share of 1 % and a throughput of 99 %.
        // Pauses may add up to more than the window, for example when files cover overlapping
        // times; the cap then keeps throughput at 0 instead of below it.
        const double share = std::min(100.0, gc_time / *window_ms * 100.0);
        throughput = 100.0 - share;
        doc["throughput"] = json{{"gc_time_ms", r3(gc_time)},
                                 {"window_ms", r3(*window_ms)},
                                 {"gc_time_percent", r3(share)},
                                 {"throughput_percent", r3(*throughput)}};
    } else {
        doc["throughput"] = nullptr;
    }

    // ---- rates: what the heap grew by between one collection's end and the next one's start is
    // what was allocated; without young generation sizes, what the heap kept after one young
    // collection more than after the one before is what was promoted. Pairs whose time does not
    // advance (a rotated file's start) are left out.
    double allocated = 0, alloc_span = 0, promoted = 0, promo_span = 0;
    // Example: a young collection at 1000 ms leaves 200 MB, the next at 3000 ms starts at 700 MB
    // and leaves 230 MB. That is 500 MB allocated in 2 s, or 250 MB/s, and 30 MB promoted, or 15
    // MB/s.
    const Record* prev = nullptr;
    for (const Record& r : records_) {
        // A record skipped here does not become prev either, so the next usable record is paired
        // across it and its time span covers both.
        if (r.heap_before_mb < 0 || r.heap_after_mb < 0 || r.time_ms == 0 || !is_pause(r)) continue;
        if (prev && r.time_ms > prev->time_ms) {
            const auto dt = static_cast<double>(r.time_ms - prev->time_ms);
            // A heap that shrank between two collections counts as no allocation, but its time
            // still enters the span and lowers the rate.
            allocated += static_cast<double>(std::max<int64_t>(0, r.heap_before_mb - prev->heap_after_mb));
            alloc_span += dt;
            // Both neighbours must be young collections. A full collection in between becomes prev
            // and so breaks the chain: its own effect on the heap is never read as promotion.
            if (young_kind[r.kind] && young_kind[prev->kind]) {
                promoted += static_cast<double>(std::max<int64_t>(0, r.heap_after_mb - prev->heap_after_mb));
                promo_span += dt;
            }
        }
        // prev moves on even when the pair was left out. At the start of an older rotated file the
        // time jumps back, and the chain has to restart from there.
        prev = &r;
    }
    json rates;
    // Null means that no usable pair existed; 0 means that pairs existed and the heap did not
    // grow.
    rates["allocation_mb_per_s"] = alloc_span > 0 ? json(r3(allocated / alloc_span * 1000.0)) : json(nullptr);
    rates["promotion_mb_per_s"] = promo_span > 0 ? json(r3(promoted / promo_span * 1000.0)) : json(nullptr);
    doc["rates"] = rates;

    // ---- full collection causes
    std::vector<std::pair<uint32_t, size_t>> full_causes;  // cause, count; in order first seen
    for (const Record& r : records_) {
        if (!full_kind[r.kind]) continue;
        auto it = std::find_if(full_causes.begin(), full_causes.end(), [&](auto& p) { return p.first == r.cause; });
        if (it == full_causes.end())
            full_causes.emplace_back(r.cause, 1);
        else
            ++it->second;
    }
    // The stable sort keeps causes with equal counts in the order first seen, so the same log
    // gives the same document.
    std::stable_sort(full_causes.begin(), full_causes.end(), [](auto& a, auto& b) { return a.second > b.second; });
    json causes = json::array();
    for (auto& [cause, count] : full_causes) causes.push_back(json{{"cause", cause_names[cause]}, {"count", count}});
    doc["full_gc_causes"] = causes;

    // ---- longest pauses: longest first, the earlier event first among equals
    auto longer = [&](size_t a, size_t b) {
        // Comparing by index on equal pauses makes this a strict order without ties, as
        // upper_bound needs for a repeatable result.
        if (records_[a].pause_ms != records_[b].pause_ms) return records_[a].pause_ms > records_[b].pause_ms;
        return a < b;
    };
    // The `n` longest pauses among the events matching `pred`, and how many matched.
    auto longest_of = [&](auto pred, size_t n, size_t* matched = nullptr) {
        std::vector<size_t> top;
        size_t count = 0;
        for (size_t i = 0; i < records_.size(); ++i) {
            if (!is_pause(records_[i]) || !pred(records_[i])) continue;
            ++count;
            // The list stays sorted and holds at most n indexes. With n = 2 and pauses 5, 9, 7 it
            // goes from [5] to [9, 5] to [9, 7]. An event no longer than the shortest one kept is
            // dropped without an insertion, but it has already been counted.
            if (top.size() == n && !longer(i, top.back())) continue;
            top.insert(std::upper_bound(top.begin(), top.end(), i, longer), i);
            if (top.size() > n) top.pop_back();
        }
        if (matched) *matched = count;
        return top;
    };
    // This list also serves as the evidence of GC014 further down.
    const std::vector<size_t> top = longest_of([](const Record&) { return true; }, 10);
    json longest = json::array();
    for (size_t i : top) longest.push_back(evidence_of(i));
    doc["longest_pauses"] = longest;

    json cycles;
    // The count includes cycles recorded with 0 ms, so it can be higher than the count inside the
    // pause statistics.
    cycles["count"] = cycle_count;
    // The events carry a cycle's pauses, not its length.
    const bool cycle_pauses = std::any_of(records_.begin(), records_.end(),
                                          [&](const Record& r) { return concurrent_kind[r.kind] && r.pause_ms > 0; });
    cycles["pauses"] = cycle_pauses ? stats_of([&](const Record& r) { return concurrent_kind[r.kind] && r.pause_ms > 0; })
                                    : json(nullptr);
    doc["concurrent_cycles"] = cycles;

    // ---- findings
    std::vector<Finding> findings;
    // The events matching `pred`: how many, and the first max_evidence of them in order.
    struct Matches {
        size_t count = 0;
        std::vector<size_t> first;
        bool empty() const { return count == 0; }
        size_t size() const { return count; }
    };
    auto matching = [&](auto pred) {
        Matches m;
        for (size_t i = 0; i < records_.size(); ++i) {
            if (!pred(records_[i])) continue;
            // The count goes on after the evidence list is full, so the finding texts report the
            // true total.
            if (m.count++ < th.max_evidence) m.first.push_back(i);
        }
        return m;
    };
    auto add = [&](std::string id, std::string level, std::string text, const std::vector<size_t>& events) {
        Finding f{std::move(id), std::move(level), std::move(text)};
        for (size_t n = 0; n < events.size() && n < th.max_evidence; ++n) f.evidence.push_back(evidence_of(events[n]));
        findings.push_back(std::move(f));
    };
    // The needles must be written in lower case, because they are searched for in the lowered copy
    // of the cause.
    auto cause_has = [&](const Record& r, std::initializer_list<std::string_view> needles) {
        const std::string& c = cause_lower[r.cause];
        return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return has(c, n); });
    };

    // GC013: long pauses, longest first
    const double long_pause =
        is_concurrent_collector(collector_) ? th.long_pause_concurrent_ms : th.long_pause_generational_ms;
    {
        // The comparison is strict, so a pause of exactly the limit does not count. hits is sorted
        // longest first, which is why its front supplies the longest pause in the text.
        size_t count = 0;
        const auto hits = longest_of([&](const Record& r) { return r.pause_ms > long_pause; }, th.max_evidence, &count);
        if (count > 0)
            add("GC013", "warning",
                fmt::format("{} pauses longer than {:g} ms (collector {}), the longest {:.1f} ms", count, long_pause,
                            collector_, records_[hits.front()].pause_ms),
                hits);
    }
    // GC014: throughput, with the longest pauses as evidence
    if (throughput && *throughput < th.min_throughput_percent) {
        // Without a window there is no throughput value and this rule cannot fire.
        add("GC014", "warning",
            fmt::format("GC pauses took {:.1f} % of the window: throughput {:.1f} % is below {:g} %", 100.0 - *throughput,
                        *throughput, th.min_throughput_percent),
            top);
    }
    // GC015: explicit System.gc()
    if (auto hits = matching([&](const Record& r) { return cause_lower[r.cause] == "system.gc()"; }); !hits.empty())
        add("GC015", "warning", fmt::format("{} collections requested by System.gc()", hits.size()), hits.first);
    // GC016: humongous allocation pressure (G1)
    {
        // Either sign is enough: the kind itself, or a cause that mentions humongous on an event
        // of another kind. An event that has both is counted once.
        auto hits = matching([&](const Record& r) {
            return kind_names[r.kind] == "humongous_gc" || cause_has(r, {"humongous"});
        });
        const size_t collections = pause_count;
        // 12 matches among 80 pauses give 15 %. Count and share must both reach their limits, so a
        // high share alone does not raise the finding.
        const double share = collections ? static_cast<double>(hits.size()) * 100.0 / static_cast<double>(collections) : 0;
        if (static_cast<int64_t>(hits.size()) >= th.humongous_min_count && share >= th.humongous_share_percent)
            add("GC016", "warning",
                fmt::format("{} of {} collections ({:.1f} %) started by humongous allocations", hits.size(), collections,
                            share),
                hits.first);
    }
    // GC017: evacuation failure
    if (auto hits = matching([&](const Record& r) {
            return cause_has(r, {"to-space", "evacuation failure", "promotion failed"});
        });
        !hits.empty())
        add("GC017", "critical",
            fmt::format("{} collections could not evacuate (to-space exhausted, evacuation or promotion failure)",
                        hits.size()),
            hits.first);
    // GC018: full collections caused by metaspace
    if (auto hits = matching([&](const Record& r) {
            // Matches JVM causes such as "Metadata GC Threshold" and "Last ditch collection". The
            // kind is tested too, so another collection with such a cause is not reported here.
            return full_kind[r.kind] && cause_has(r, {"metadata", "metaspace", "last ditch"});
        });
        !hits.empty())
        add("GC018", "warning", fmt::format("{} full collections caused by metaspace", hits.size()), hits.first);
    // GC019: allocation stalls; the stalls themselves as evidence, else the collections they started
    {
        // The two sets cannot overlap: stalls are the per-thread events of kind unknown, started
        // are other events that name a stall as their cause.
        auto stalls = matching(is_stall);
        auto started = matching([&](const Record& r) { return !is_stall(r) && stall_cause[r.cause]; });
        if (!stalls.empty() || !started.empty())
            add("GC019", "critical",
                fmt::format("{} allocation stalls and {} collections started by one: threads waited for memory",
                            stalls.size(), started.size()),
                stalls.empty() ? started.first : stalls.first);
    }
    // GC020: degenerated or full collections under Shenandoah
    if (collector_ == "Shenandoah") {
        if (auto hits = matching([&](const Record& r) { return full_kind[r.kind]; }); !hits.empty())
            add("GC020", "warning",
                fmt::format("{} degenerated or full collections: Shenandoah fell back to stop-the-world", hits.size()),
                hits.first);
    }
    // GC021: young collections less than a second apart on average
    {
        std::optional<int64_t> lo, hi;
        auto young = matching([&](const Record& r) {
            if (!young_kind[r.kind] || r.time_ms == 0) return false;
            // The predicate also records the earliest and latest time as it runs. Taking the first
            // and last match instead would be wrong, since rotated files put older events after
            // newer ones.
            lo = std::min(lo.value_or(r.time_ms), r.time_ms);
            hi = std::max(hi.value_or(r.time_ms), r.time_ms);
            return true;
        });
        if (static_cast<int64_t>(young.size()) >= th.young_interval_min_count) {
            // n collections have n - 1 gaps: 11 of them spread over 5000 ms are 500 ms apart on
            // average. The minimum count therefore has to be at least 2.
            const double mean = static_cast<double>(*hi - *lo) / static_cast<double>(young.size() - 1);
            if (mean < th.min_young_interval_ms)
                add("GC021", "info",
                    fmt::format("{} young collections {:.0f} ms apart on average, less than {:g} ms", young.size(), mean,
                                th.min_young_interval_ms),
                    young.first);
        }
    }
    // GC022: heap after full GC close to its capacity
    {
        // Divides by the capacity, so the caller must first make sure that it is positive. 950 MB
        // left of 1000 MB is 95 %.
        auto occupancy = [](const Record& r) {
            return static_cast<double>(r.heap_after_mb) * 100.0 / static_cast<double>(r.heap_capacity_mb);
        };
        double highest = 0;
        auto hits = matching([&](const Record& r) {
            // The order of these tests matters: missing sizes are -1, and the checks on them must
            // stop the evaluation before occupancy() is reached.
            if (!full_kind[r.kind] || r.heap_after_mb < 0 || r.heap_capacity_mb <= 0 ||
                occupancy(r) <= th.max_heap_after_full_percent)
                return false;
            highest = std::max(highest, occupancy(r));
            return true;
        });
        if (!hits.empty()) {
            // Built by hand rather than through add(), because each evidence entry also carries
            // the two heap sizes behind the percentage.
            Finding f{"GC022", "critical",
                      fmt::format("{} full collections left the heap above {:g} % of its capacity (highest {:.1f} %)",
                                  hits.size(), th.max_heap_after_full_percent, highest)};
            for (size_t i : hits.first) {
                json e = evidence_of(i);
                e["heap_after_mb"] = records_[i].heap_after_mb;
                e["heap_capacity_mb"] = records_[i].heap_capacity_mb;
                f.evidence.push_back(std::move(e));
            }
            findings.push_back(std::move(f));
        }
    }

    // Findings appear in the order in which the rules ran, which is ascending by id.
    json list = json::array();
    for (Finding& f : findings)
        list.push_back(json{{"id", f.id}, {"level", f.level}, {"text", f.text}, {"evidence", std::move(f.evidence)}});
    doc["findings"] = list;

    // The document carries the limits its findings were judged by, so it can be read without
    // knowing the build's settings.
    json t;
    t["long_pause_generational_ms"] = th.long_pause_generational_ms;
    t["long_pause_concurrent_ms"] = th.long_pause_concurrent_ms;
    t["min_throughput_percent"] = th.min_throughput_percent;
    t["humongous_share_percent"] = th.humongous_share_percent;
    t["humongous_min_count"] = th.humongous_min_count;
    t["min_young_interval_ms"] = th.min_young_interval_ms;
    t["young_interval_min_count"] = th.young_interval_min_count;
    t["max_heap_after_full_percent"] = th.max_heap_after_full_percent;
    doc["thresholds"] = t;
    return doc;
}

json gc_analysis_document(const std::vector<GcEvent>& events, std::string_view collector) {
    GcAnalysis a{std::string(collector)};
    for (const GcEvent& e : events) a.add(e);
    return a.document();
}

// ---- the events file read back

namespace {

// The fixed form GcEvent::to_jsonl writes, read without a general parser; nothing when the line
// differs from it in any way (then the JSON parser reads it).
class LineReader {
public:
    explicit LineReader(std::string_view s) : s_(s) {}
    bool lit(std::string_view l) {
        // The position moves only on a match, so a caller can try one literal after another. It
        // never passes the end of the text, which substr would answer with an exception.
        if (s_.substr(p_, l.size()) != l) return false;
        p_ += l.size();
        return true;
    }
    template <class T>
    bool number(T& v) {
        // from_chars ignores the locale and skips no leading blanks. Reading "12.5" as an integer
        // stops before the point; the next literal then fails to match and the line goes to the
        // JSON parser.
        auto [ptr, ec] = std::from_chars(s_.data() + p_, s_.data() + s_.size(), v);
        if (ec != std::errc()) return false;
        p_ = static_cast<size_t>(ptr - s_.data());
        return true;
    }
    // The JSON parser accepts none of these three words, so a line that contains one can be read
    // only through this path.
    bool real(double& v) {
        // Python's float repr as to_jsonl writes it: NaN and the infinities included
        for (auto [word, value] : {std::pair<std::string_view, double>{"NaN", NAN}, {"Infinity", INFINITY},
                                   {"-Infinity", -INFINITY}})
            if (lit(word)) {
                v = value;
                return true;
            }
        return number(v);
    }
    bool opt_int(std::optional<int64_t>& v) {
        if (lit("null")) {
            // The reset is needed because the event is reused: without it the value of the
            // previous line would remain.
            v.reset();
            return true;
        }
        int64_t x = 0;
        if (!number(x)) return false;
        v = x;
        return true;
    }
    bool plain_string(std::string& out) {
        if (!lit("\"")) return false;
        const size_t end = s_.find('"', p_);
        if (end == std::string_view::npos) return false;
        std::string_view body = s_.substr(p_, end - p_);
        // The search above stops at the first quote, even an escaped one. In a\"b the part before
        // that quote ends in a backslash, so the text is refused here and left to the JSON parser,
        // which resolves escapes.
        if (body.find('\\') != std::string_view::npos) return false;
        out.assign(body);
        p_ = end + 1;
        return true;
    }
    bool at_end() const { return p_ == s_.size(); }

private:
    std::string_view s_;
    size_t p_ = 0;
};

// Expects the keys in exactly this order, without blanks and with nothing after the closing brace.
// A false result can leave the event partly overwritten, so the caller must then set all its
// fields again.
bool read_fixed_form(std::string_view line, GcEvent& e) {
    LineReader r(line);
    if (r.lit("{\"timestamp_ms\":") && r.number(e.timestamp_ms) && r.lit(",\"pause_ms\":") && r.real(e.pause_ms) &&
        r.lit(",\"gc_type\":") && r.plain_string(e.gc_type) && r.lit(",\"gc_cause\":") && r.plain_string(e.gc_cause) &&
        r.lit(",\"heap_before_mb\":") && r.opt_int(e.heap_before_mb) && r.lit(",\"heap_after_mb\":") &&
        r.opt_int(e.heap_after_mb) && r.lit(",\"heap_capacity_mb\":") && r.opt_int(e.heap_capacity_mb) && r.lit("}") &&
        r.at_end())
        return true;
    return false;
}

// An absent key and an explicit null give the same result. A value such as a text throws a JSON
// exception, which read_event_line turns into its own error.
std::optional<int64_t> opt_int_field(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return it->get<int64_t>();
}

}  // namespace

namespace {

// `e` is reused from line to line, so that its texts keep their memory.
void read_event_line(std::string_view line, GcEvent& e) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (read_fixed_form(line, e)) return;
    try {
        const nlohmann::json j = nlohmann::json::parse(line);
        // This error is not a JSON exception, so it passes the handler below and reaches the
        // caller with its text unchanged.
        if (!j.is_object()) throw std::runtime_error("not an object");
        // Each field is assigned here, with a default where the key is absent, which clears
        // whatever the failed first attempt or the previous line left behind. A field added to the
        // event must be set here too.
        e.timestamp_ms = j.value("timestamp_ms", int64_t{0});
        e.pause_ms = j.value("pause_ms", 0.0);
        e.gc_type = j.value("gc_type", std::string("unknown"));
        e.gc_cause = j.value("gc_cause", std::string());
        e.heap_before_mb = opt_int_field(j, "heap_before_mb");
        e.heap_after_mb = opt_int_field(j, "heap_after_mb");
        e.heap_capacity_mb = opt_int_field(j, "heap_capacity_mb");
    } catch (const nlohmann::json::exception& ex) {
        throw std::runtime_error(std::string("not a GC event line: ") + ex.what());
    }
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

GcEvent event_from_jsonl(std::string_view line) {
    GcEvent e;
    read_event_line(line, e);
    return e;
}

// The sink receives a reference to one event that is overwritten by the next line, so it must copy
// what it wants to keep. A line that cannot be read throws and ends the walk; events already
// handed over stay handed over.
void for_each_event_line(std::string_view text, const std::function<void(const GcEvent&)>& sink) {
    GcEvent e;
    common::for_each_line(text, [&](std::string_view line) {
        if (blank(line)) return;
        read_event_line(line, e);
        sink(e);
    });
}

std::string read_events_file(const common::HeldDirectory& dir) {
    // When no size is given for the file, the result is an empty text and not an error; a failure
    // while reading does throw.
    if (!dir.file_size(EVENTS_FILE_NAME)) return {};
    common::Fd fd = dir.open_file(EVENTS_FILE_NAME);
    std::string text;
    if (!common::read_all(fd.get(), text)) throw std::runtime_error("cannot read " + dir.file_path(EVENTS_FILE_NAME));
    return text;
}

// Returns the number of events given to the sink; blank lines are not counted.
size_t for_each_event_in_file(const common::HeldDirectory& dir, const std::function<void(const GcEvent&)>& sink) {
    if (!dir.file_size(EVENTS_FILE_NAME)) return 0;
    common::Fd fd = dir.open_file(EVENTS_FILE_NAME);
    // A small buffer read again and again: the file may hold tens of MB, and fresh pages cost
    // more than the parsing.
    constexpr size_t CHUNK = 64 << 10;
    std::string buf(CHUNK, '\0');
    size_t have = 0, count = 0;
    GcEvent e;
    for (;;) {
        // This must come before the read: a full buffer would ask for 0 bytes, and the 0 returned
        // would be taken for the end of the file.
        if (have == buf.size()) buf.resize(buf.size() * 2);  // a line longer than the buffer
        // Reads behind the unfinished line that the previous round left at the front of the
        // buffer.
        const ssize_t n = ::read(fd.get(), buf.data() + have, buf.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("cannot read " + dir.file_path(EVENTS_FILE_NAME));
        const bool end = n == 0;
        have += static_cast<size_t>(n);
        std::string_view data(buf.data(), have);
        size_t pos = 0;
        // Normally only lines closed by a newline are taken. Once the end of the file is reached,
        // the rest after the last newline is taken as a line too, so a final line without a
        // newline is not lost.
        for (size_t nl; (nl = data.find('\n', pos)) != std::string_view::npos || (end && pos < have);) {
            if (nl == std::string_view::npos) nl = have;
            std::string_view line = data.substr(pos, nl - pos);
            // For such a final line nl equals have, and the min keeps pos from going one past the
            // data.
            pos = std::min(nl + 1, have);
            if (blank(line)) continue;
            read_event_line(line, e);
            sink(e);
            ++count;
        }
        if (end) return count;
        // Moves the unfinished line to the front and restores the buffer's size. If 65536 bytes
        // were read and the last newline ends at 65500, 36 bytes move to the front and the next
        // read has room for 65500. The views into the buffer are invalid from here on.
        buf.erase(0, pos);
        buf.resize(std::max(buf.size() + pos, CHUNK));
        have -= pos;
    }
}

nlohmann::ordered_json analyse_events_text(std::string_view events_text, const std::string& collector) {
    GcAnalysis a(collector);
    for_each_event_line(events_text, [&](const GcEvent& e) { a.add(e); });
    return a.document();
}

nlohmann::ordered_json analyse_events_file(const common::HeldDirectory& dir, const std::string& collector) {
    GcAnalysis a(collector);
    // about 170 bytes a line: one allocation for the records instead of a doubling series
    if (auto size = dir.file_size(EVENTS_FILE_NAME)) a.reserve(static_cast<size_t>(*size) / 150);
    for_each_event_in_file(dir, [&](const GcEvent& e) { a.add(e); });
    return a.document();
}

namespace {

// "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".".
std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string analysis_path_beside(const std::string& events_path) {
    return directory_of(events_path) + "/" + ANALYSIS_FILE_NAME;
}

// An empty result means either that the scrape has no events file or that the analysis failed;
// only the second case is logged. One unreadable event line is enough to fail it, so no document
// is written from part of the events.
std::optional<std::string> write_analysis_beside_events(const ScrapeResult& scrape) {
    if (!scrape.gc_events_file_path) return std::nullopt;
    const std::string dir_path = directory_of(*scrape.gc_events_file_path);
    auto log = common::get_logger("teskel");
    // Declared outside the try block so that the handler can still use the directory to remove the
    // file.
    std::optional<common::HeldDirectory> dir;
    try {
        dir.emplace(common::open_store_dir(dir_path));
        const json doc = analyse_events_file(*dir, scrape.gc_type_hint);
        // The replace handler puts a substitute character where a cause holds invalid UTF-8; with
        // the default handler dump() would throw. Mode 0600 limits the file to its owner.
        dir->write_file(ANALYSIS_FILE_NAME, doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n", 0600);
        const std::string path = dir->file_path(ANALYSIS_FILE_NAME);
        log->info("gc_log.analysis: wrote {} ({} events, {} findings)", path, doc["events"].get<size_t>(),
                  doc["findings"].size());
        return path;
    } catch (const std::exception& e) {
        log->warn("gc_log.analysis: failed to write {} in {}: {}", ANALYSIS_FILE_NAME, dir_path, e.what());
        // Removes a half-written document, or one left by an earlier run that would not match
        // these events. A failure of the removal is swallowed, because the caller is to get an
        // empty result and not an exception.
        try {
            if (dir) dir->remove(ANALYSIS_FILE_NAME);
        } catch (const std::exception&) {
        }
        return std::nullopt;
    }
}

}  // namespace gc_log
