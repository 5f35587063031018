#include "teskel/gc_log/log_parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <string.h>
#include <unordered_map>
#include <vector>

#include "common/pattern.h"
#include "common/text.h"
#include "teskel/gc_log/text_util.h"

namespace gc_log {
namespace {

using common::Match;
using common::Pattern;

constexpr size_t FORMAT_SAMPLE_CHARS = 10000;
constexpr size_t GC_TYPE_SAMPLE_CHARS = 50000;

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

double to_double(std::string_view s) {
    double v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

int to_int(std::string_view s) {
    int v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// The n of "GC(n)"; none when it is no number or does not fit.
std::optional<int64_t> gc_id_of(std::string_view digits) {
    if (digits.empty() || digits[0] < '0' || digits[0] > '9') return std::nullopt;
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return v;
}

// The cause piece, one level of nested parentheses allowed.
#define CAUSE_PIECE R"(\([^()]*(?:\([^)]*\)[^()]*)*\))"

// Any number of cause pieces: JDK 21+ G1 appends "(Evacuation Failure: ...)" after the cause.
#define UNIFIED_EVENT                                                                                  \
    R"(\[([^\]]+)\](?:\[[^\]]*\])*?\[(?:info|debug)\s*\]\[gc\s*\]\s+GC\((\d+)\)\s+(Pause\s+\S+(?:\s+)" CAUSE_PIECE \
    R"()*)(?:\s+(\d+[BKMGT]?)->(\d+[BKMGT]?)\((\d+[BKMGT]?)\))?\s+(\d+\.?\d*)ms)"

#define CLASSIC_LINE                                                                                              \
    R"((?:(\d{4}-\d{2}-\d{2}T[^:]+:[^:]+:[^:]+):\s+)?(\d+\.\d+):\s+\[(GC|Full GC)\s+\(([^()]*(?:\([^)]*\)[^()]*)*)\).*(?<!\d)(\d+[kKmMgG]?)->(\d+[kKmMgG]?)\((\d+[kKmMgG]?)\)(?:,\s*\[[^\]]*\])*,\s+(\d+\.\d+)\s+secs\])"

// The same patterns tied to the search offset by \G: PCRE2's JIT cannot anchor at match time.
const Pattern& unified_event_at() {
    static const Pattern p(R"(\G(?:)" UNIFIED_EVENT ")");
    return p;
}

// The classic line pattern in two pieces around its ".*(?<!\d)<triple>": the head up to the cause
// has one parse at a given start, the tail after the triple is tried where a triple ends.
const Pattern& classic_head_at() {
    static const Pattern p(
        R"(\G(?:(\d{4}-\d{2}-\d{2}T[^:]+:[^:]+:[^:]+):\s+)?(\d+\.\d+):\s+\[(GC|Full GC)\s+\(([^()]*(?:\([^)]*\)[^()]*)*)\))");
    return p;
}

const Pattern& classic_tail_at() {
    static const Pattern p(R"(\G(?:,\s*\[[^\]]*\])*,\s+(\d+\.\d+)\s+secs\])");
    return p;
}

const Pattern& unified_pause_by_id_pattern() {
    static const Pattern p(
        R"(\[([^\]]+)\](?:\[[^\]]*\])*?\[(info|debug)\s*\]\[gc(?:,phases)?\s*\]\s+GC\((\d+)\).*?(\d+\.?\d*)ms)");
    return p;
}

const Pattern& unified_start_pattern() {
    static const Pattern p(R"(\[([^\]]+)\](?:\[[^\]]*\])*?\[(info|debug)\s*\]\[gc,start\s*\]\s+GC\((\d+)\)\s+(.*))");
    return p;
}

const Pattern& classic_line_pattern() {
    static const Pattern p(CLASSIC_LINE);
    return p;
}

const Pattern& g1_pause_pattern() {
    static const Pattern p(
        R"((?:(\d{4}-\d{2}-\d{2}T[^:]+:[^:]+:[^:]+):\s+)?(\d+\.\d+):\s+\[GC pause\s+\(([^)]+)\)\s+\((young|mixed)\).*?(\d+\.\d+)\s+secs\])");
    return p;
}

const Pattern& g1_heap_pattern() {
    static const Pattern p(R"(Heap:\s+(\d+\.?\d*[BKMGT]?)\((\d+\.?\d*[BKMGT]?)\)->(\d+\.?\d*[BKMGT]?)\((\d+\.?\d*[BKMGT]?)\))");
    return p;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What a pattern scan needs to know about one anchor: a literal piece that every match contains.
struct AnchorStarts {
    size_t lower = 0;             // no match that contains this anchor (or a later one) starts below
    std::vector<size_t> starts;   // every position where such a match can start
};

// Every match of `pattern` (tied to its start offset) over `text`, leftmost first and without overlap, exactly as a plain
// scan finds them, but trying the pattern (anchored) only at the possible starts of matches
// around each anchor instead of at every position of a 64 MiB text. `next_anchor(from)` gives the
// first anchor at or after `from`; `describe(anchor, out)` fills its starts and lower bound, which
// must not decrease from one anchor to the next.
template <class MatchAt, class NextAnchor, class Describe, class Fn>
void scan_at_anchors(MatchAt match_at, std::string_view text, NextAnchor next_anchor, Describe describe, Fn fn) {
    std::priority_queue<size_t, std::vector<size_t>, std::greater<>> heap;
    size_t pos = 0;
    std::optional<size_t> anchor = next_anchor(size_t{0});
    std::optional<AnchorStarts> pending;
    while (true) {
        // a match starting at or after pos contains an anchor after pos
        while (anchor && *anchor <= pos) {
            anchor = next_anchor(*anchor + 1);
            pending.reset();
        }
        while (anchor) {
            if (!pending) {
                pending.emplace();
                describe(*anchor, *pending);
            }
            if (!heap.empty() && pending->lower > heap.top()) break;
            for (size_t st : pending->starts)
                if (st >= pos) heap.push(st);
            pending.reset();
            anchor = next_anchor(*anchor + 1);
        }
        if (heap.empty()) return;
        size_t start = heap.top();
        while (!heap.empty() && heap.top() == start) heap.pop();
        auto m = match_at(start);
        if (!m) continue;
        fn(*m);
        pos = m->end();
        while (!heap.empty() && heap.top() < pos) heap.pop();
    }
}

// Unified pause lines: "...][gc<blanks>]" is in every match of the event pattern, and the match
// starts at a '[' of the unbroken chain of bracketed decorations in front of it.
template <class Fn>
void scan_unified_events(std::string_view text, Fn fn) {
    auto next_anchor = [&](size_t from) -> std::optional<size_t> {
        while (from < text.size()) {
            size_t i = text.find("][gc", from > 0 ? from - 1 : 0);
            if (i == std::string_view::npos) return std::nullopt;
            size_t a = i + 1, j = a + 3;
            while (j < text.size() && is_space(text[j])) ++j;
            if (a >= from && j < text.size() && text[j] == ']') return a;
            from = a + 1;
        }
        return std::nullopt;
    };
    // Anchors are described in increasing order, so the text before them is scanned only once.
    size_t scanned = 0, enumerated = 0;
    std::optional<size_t> z;  // last ']' not followed by '[' seen so far
    std::optional<size_t> last_open;  // last '[' enumerated
    auto describe = [&](size_t a, AnchorStarts& out) {
        // every ']' inside a match before the anchor is followed by '['; the last one that is
        // not, looked for back from the anchor (the one before it stays when there is none)
        for (size_t q = a > 1 ? a - 1 : 0; q > scanned;) {
            const void* hit = ::memrchr(text.data() + scanned, ']', q - scanned);
            if (!hit) break;
            q = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
            if (text[q + 1] != '[') {
                z = q;
                break;
            }
        }
        scanned = std::max(scanned, a - 1);
        out.lower = z ? *z + 1 : 0;
        // starts before `enumerated` were offered with an earlier anchor. A '[' right after
        // another, or after a non-empty "[...]" of the same chain, can only match where the
        // start before it already did (its first decoration takes in the one before), and an
        // empty "[]" never starts a match, so each chain and each run of '[' costs one search,
        // not one per bracket.
        for (size_t i = std::max(out.lower, enumerated); i < a; ++i) {
            if (text[i] != '[') continue;
            const bool covered = last_open && *last_open >= out.lower &&
                                 (text[i - 1] == '[' || (text[i - 1] == ']' && text[i - 2] != '['));
            const bool empty = text[i + 1] == ']';
            if (!covered && !empty) out.starts.push_back(i);
            last_open = i;
        }
        enumerated = std::max(enumerated, a);
    };
    scan_at_anchors([&](size_t start) { return unified_event_at().search(text, start); }, text, next_anchor, describe,
                    fn);
}

// A match of the classic line pattern: groups 1 to 8 as the pattern numbers them.
struct ClassicMatch {
    std::optional<std::string_view> groups[9];
    size_t end_ = 0;
    std::optional<std::string_view> group(size_t i) const { return groups[i]; }
    size_t end() const { return end_; }
};

bool is_size_unit(char c) { return c == 'k' || c == 'K' || c == 'm' || c == 'M' || c == 'g' || c == 'G'; }

// "<digits>[unit]" ending right before `end`: its start, or npos.
size_t size_before(std::string_view text, size_t end) {
    if (end > 0 && is_size_unit(text[end - 1])) --end;
    size_t i = end;
    while (i > 0 && is_digit(text[i - 1])) --i;
    return i < end ? i : std::string_view::npos;
}

// "<digits>[unit]" from `at` followed by `close`: the position after `close`, or npos.
size_t size_then(std::string_view text, size_t at, char close) {
    size_t i = at;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == at) return std::string_view::npos;
    if (i < text.size() && is_size_unit(text[i]) && i + 1 < text.size() && text[i + 1] == close) return i + 2;
    return i < text.size() && text[i] == close ? i + 1 : std::string_view::npos;
}

// The classic line pattern anchored at `start`, without its backtracking over every position of
// the line: the greedy ".*" before the whole-heap triple takes the last "->" of the line (not
// crossing the line end) whose triple and tail match, so only the arrows are tried, from the right.
std::optional<ClassicMatch> classic_line_at(std::string_view text, size_t start) {
    auto head = classic_head_at().search(text, start);
    if (!head) return std::nullopt;
    const size_t from = head->end();
    const void* nl = std::memchr(text.data() + from, '\n', text.size() - from);
    const size_t line_end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
    for (size_t q = line_end; q > from + 1;) {
        const void* gt = ::memrchr(text.data() + from + 1, '>', q - from - 1);
        if (!gt) break;
        const size_t g = static_cast<size_t>(static_cast<const char*>(gt) - text.data());
        q = g;
        if (text[g - 1] != '-') continue;
        const size_t arrow = g - 1;
        // (?<!\d)(\d+[unit]) before the arrow: the whole run of digits, inside the ".*"
        const size_t p = size_before(text, arrow);
        if (p == std::string_view::npos || p < from) continue;
        const size_t open = size_then(text, arrow + 2, '(');
        if (open == std::string_view::npos) continue;
        const size_t close = size_then(text, open, ')');
        if (close == std::string_view::npos) continue;
        auto tail = classic_tail_at().search(text, close);
        if (!tail) continue;
        ClassicMatch m;
        for (size_t i = 1; i <= 4; ++i) m.groups[i] = head->group(i);
        m.groups[5] = text.substr(p, arrow - p);
        m.groups[6] = text.substr(arrow + 2, open - 1 - (arrow + 2));
        m.groups[7] = text.substr(open, close - 1 - open);
        m.groups[8] = tail->group(1);
        m.end_ = tail->end();
        return m;
    }
    return std::nullopt;
}

// Classic pause lines: "[GC" or "[Full GC" is in every match, after "<uptime>:<blanks>" and an
// optional "<date-time>:<blanks>" that holds exactly three more colons.
template <class Fn>
void scan_classic_events(std::string_view text, Fn fn) {
    auto next_anchor = [&](size_t from) -> std::optional<size_t> {
        while (from < text.size()) {
            size_t i = text.find("GC", from);
            if (i == std::string_view::npos) return std::nullopt;
            if (i >= 1 && text[i - 1] == '[' && i - 1 >= from) return i - 1;
            if (i >= 6 && text.substr(i - 6, 6) == "[Full " && i - 6 >= from) return i - 6;
            from = i + 1;
        }
        return std::nullopt;
    };
    // The last five colons before the anchor, kept while walking forward through the text.
    size_t colons[5] = {};  // colons[0] is the nearest
    size_t n_colons = 0, scanned = 0, dates_enumerated = 0;
    auto describe = [&](size_t b, AnchorStarts& out) {
        for (size_t q = scanned; q < b;) {
            const void* hit = std::memchr(text.data() + q, ':', b - q);
            if (!hit) break;
            q = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
            std::memmove(colons + 1, colons, 4 * sizeof colons[0]);
            colons[0] = q;
            n_colons = std::min<size_t>(n_colons + 1, 5);
            ++q;
        }
        scanned = std::max(scanned, b);
        out.lower = n_colons == 5 ? colons[4] + 1 : 0;
        // date-time form: the date starts between the 5th and the 4th colon back; positions before
        // `dates_enumerated` were offered with an earlier anchor
        if (n_colons >= 4) {
            // every date has a '-' four bytes in: only those positions are looked at
            for (size_t x = std::max(out.lower, dates_enumerated); x + 11 <= colons[3]; ++x) {
                const void* dash = std::memchr(text.data() + x + 4, '-', colons[3] - 11 - x + 1);
                if (!dash) break;
                x = static_cast<size_t>(static_cast<const char*>(dash) - text.data()) - 4;
                if (is_digit(text[x]) && text[x + 4] == '-' && text[x + 7] == '-' && text[x + 10] == 'T' &&
                    is_digit(text[x + 1]) && is_digit(text[x + 2]) && is_digit(text[x + 3]) &&
                    is_digit(text[x + 5]) && is_digit(text[x + 6]) && is_digit(text[x + 8]) && is_digit(text[x + 9]))
                    out.starts.push_back(x);
            }
            if (colons[3] >= 11) dates_enumerated = std::max(dates_enumerated, colons[3] - 10);
        }
        // uptime form: the digit run of "<digits>.<digits>:<blanks>" right before the anchor
        size_t i = b;
        while (i > 0 && is_space(text[i - 1])) --i;
        if (i == 0 || text[i - 1] != ':') return;
        --i;
        size_t frac_end = i;
        while (i > 0 && is_digit(text[i - 1])) --i;
        if (i == frac_end || i == 0 || text[i - 1] != '.') return;
        --i;
        size_t int_end = i;
        while (i > 0 && is_digit(text[i - 1])) --i;
        if (i == int_end) return;
        out.starts.push_back(i);
    };
    scan_at_anchors([&](size_t start) { return classic_line_at(text, start); }, text, next_anchor, describe, fn);
}

// Matches of a Pattern and of the classic line reader alike.
template <class M>
std::string_view group(const M& m, size_t i) {
    return m.group(i).value_or(std::string_view{});
}

template <class M>
std::optional<int64_t> heap_group(const M& m, size_t i) {
    auto g = m.group(i);
    if (!g) return std::nullopt;
    return _parse_heap_size_mb(*g);
}

// Python-style repr of a float: shortest round-trip digits, always a decimal point or exponent.
void append_float(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "Infinity" : "-Infinity";
        return;
    }
    char buf[64];
    double a = std::fabs(v);
    bool fixed = a == 0.0 || (a >= 1e-4 && a < 1e16);
    auto res = std::to_chars(buf, buf + sizeof buf, v, fixed ? std::chars_format::fixed : std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
    out += s;
    if (fixed && s.find('.') == std::string_view::npos) out += ".0";
}

void append_json_string(std::string& out, const std::string& s) {
    bool plain = std::all_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
    });
    if (plain) {
        out += '"';
        out += s;
        out += '"';
    } else {
        out += nlohmann::json(s).dump(-1, ' ', true, nlohmann::json::error_handler_t::ignore);
    }
}

void append_opt_int(std::string& out, const std::optional<int64_t>& v) {
    if (v)
        out += std::to_string(*v);
    else
        out += "null";
}

nlohmann::ordered_json opt_json(const std::optional<int64_t>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; }

}  // namespace

size_t utf8_prefix_bytes(std::string_view text, size_t chars) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (n == chars) return i;
            ++n;
        }
    }
    return text.size();
}

double round3(double x) {
    if (!std::isfinite(x)) return x;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", x);  // glibc rounds the exact binary value, as Python does
    return std::strtod(buf, nullptr);
}

// ---- events ----

nlohmann::ordered_json GcEvent::to_json() const {
    nlohmann::ordered_json j;
    j["timestamp_ms"] = timestamp_ms;
    j["pause_ms"] = pause_ms;
    j["gc_type"] = gc_type;
    j["gc_cause"] = gc_cause;
    j["heap_before_mb"] = opt_json(heap_before_mb);
    j["heap_after_mb"] = opt_json(heap_after_mb);
    j["heap_capacity_mb"] = opt_json(heap_capacity_mb);
    return j;
}

std::string GcEvent::to_jsonl() const {
    std::string out;
    out.reserve(160);
    out += "{\"timestamp_ms\":";
    out += std::to_string(timestamp_ms);
    out += ",\"pause_ms\":";
    append_float(out, pause_ms);
    out += ",\"gc_type\":";
    append_json_string(out, gc_type);
    out += ",\"gc_cause\":";
    append_json_string(out, gc_cause);
    out += ",\"heap_before_mb\":";
    append_opt_int(out, heap_before_mb);
    out += ",\"heap_after_mb\":";
    append_opt_int(out, heap_after_mb);
    out += ",\"heap_capacity_mb\":";
    append_opt_int(out, heap_capacity_mb);
    out += "}\n";
    return out;
}

void GcEventSummary::add(const GcEvent& e) {
    ++gc_events_count;
    const std::string& t = e.gc_type;
    if (t == "young_gc") ++young_gc_count;
    else if (t == "full_gc") ++full_gc_count;
    else if (t == "mixed_gc") ++mixed_gc_count;
    else if (t == "humongous_gc") ++humongous_gc_count;
    else if (t == "cms_cycle") ++cms_cycle_count;
    else if (t == "remark_gc") ++remark_gc_count;
    else if (t == "cleanup_gc") ++cleanup_gc_count;
    total_pause_ms += e.pause_ms;
    if (e.pause_ms > max_pause_ms) max_pause_ms = e.pause_ms;
    if (e.timestamp_ms != 0) last_event_timestamp = e.timestamp_ms;
}

nlohmann::ordered_json GcEventSummary::to_json() const {
    nlohmann::ordered_json j;
    j["gc_events_count"] = gc_events_count;
    j["young_gc_count"] = young_gc_count;
    j["full_gc_count"] = full_gc_count;
    j["mixed_gc_count"] = mixed_gc_count;
    j["humongous_gc_count"] = humongous_gc_count;
    j["cms_cycle_count"] = cms_cycle_count;
    j["remark_gc_count"] = remark_gc_count;
    j["cleanup_gc_count"] = cleanup_gc_count;
    j["total_pause_ms"] = total_pause_ms;
    j["max_pause_ms"] = max_pause_ms;
    j["avg_pause_ms"] = avg_pause_ms;
    j["last_event_timestamp"] = opt_json(last_event_timestamp);
    j["parsing_quality"] = parsing_quality;
    return j;
}

// ---- detection ----

std::string detect_format(std::string_view log_text, const JvmInfo* jvm_info) {
    static const Pattern START_PADDED(R"(\[gc,start\s*\])");
    static const Pattern INFO_GC_PADDED(R"(\[info\s*\]\[gc)");
    if (log_text.empty()) return "unknown";
    std::string_view s = log_text.substr(0, utf8_prefix_bytes(log_text, FORMAT_SAMPLE_CHARS));
    if (contains(s, "[info][gc") || contains(s, "[gc,start]") || contains(s, "[gc,phases]") ||
        START_PADDED.test(s) || INFO_GC_PADDED.test(s))
        return "unified";
    for (std::string_view marker : {"[GC (", "[Full GC", "PSYoungGen", "ParNew", "DefNew", "G1 Evacuation"})
        if (contains(s, marker)) return "classic";
    if (jvm_info) {
        if (jvm_info->version_major >= 9) return "unified";
        if (jvm_info->version_major > 0) return "classic";
    }
    return "unknown";
}

std::string detect_gc_type_from_log(std::string_view log_text, std::string_view format_hint) {
    // The JVM names its collector at start-up; that line beats every guess from phase names.
    static const Pattern USING(
        R"(Using (Serial|Parallel|G1|Concurrent Mark Sweep|Shenandoah|Epsilon|The Z Garbage Collector))");
    // JDK 21+ generational ZGC prefixes its phase lines with the generation (Y/y young, O old).
    static const Pattern GENERATION_PREFIX(R"(GC\(\d+\)\s+[YyO]:\s)");
    static const Pattern ZGC_PHASE(
        R"(GC\(\d+\)\s+(?:[YyO]:\s+)?(Concurrent (?:Mark|Process Non-Strong References|Reset Relocation Set|Select Relocation Set|Relocate)|Pause Mark (?:Start|End)|Pause Relocate Start))");
    if (log_text.empty()) return "unknown";
    std::string_view s = log_text.substr(0, utf8_prefix_bytes(log_text, GC_TYPE_SAMPLE_CHARS));
    auto generational = [&] { return contains(s, "ZGenerational") || GENERATION_PREFIX.test(s); };

    if (format_hint == "classic") {
        if (contains(s, "PSYoungGen") || contains(s, "ParOldGen")) return "Parallel";
        if (contains(s, "ParNew") || contains(s, "CMS-initial-mark")) return "CMS";
        if (contains(s, "G1 Evacuation") || contains(s, "(young)") || contains(s, "(mixed)")) return "G1";
        if (contains(s, "DefNew")) return "Serial";
    } else if (format_hint == "unified") {
        if (auto m = USING.search(s)) {
            std::string_view name = group(*m, 1);
            if (name == "Concurrent Mark Sweep") return "CMS";
            if (name == "The Z Garbage Collector") return generational() ? "GenerationalZGC" : "ZGC";
            return std::string(name);
        }
        if (contains(s, "G1 Evacuation Pause") || contains(s, "G1 Humongous")) return "G1";
        if (contains(s, "Pause Mark Start") || contains(s, "Concurrent Mark")) {
            if (ZGC_PHASE.test(s)) return generational() ? "GenerationalZGC" : "ZGC";
            if (contains(s, "Shenandoah") || contains(s, "Pause Init Mark")) return "Shenandoah";
        }
        if (contains(s, "Pause Young (Allocation Failure)")) return "Parallel";
    }
    if (contains(s, "Shenandoah")) return "Shenandoah";
    if (contains(s, "ZGC")) return "ZGC";
    if (contains(s, "Epsilon")) return "Epsilon";
    return "unknown";
}

// ---- conversions ----

namespace {

// The integer part of a figure from a log line, absent when it does not fit (a number of a
// hundred digits is text, not a size).
std::optional<int64_t> whole_or(double v) {
    if (!(v > -9.2e18 && v < 9.2e18)) return std::nullopt;
    return static_cast<int64_t>(v);
}

}  // namespace

int64_t _parse_timestamp_ms(std::string_view text) {
    static const Pattern DATE_TIME(R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?([+-]\d{4}))");
    static const Pattern UPTIME(R"((\d+\.\d+)s?)");
    if (text.empty()) return 0;
    text = common::strip(text);
    if (auto m = DATE_TIME.match(text)) {
        int y = to_int(group(*m, 1)), mo = to_int(group(*m, 2)), d = to_int(group(*m, 3));
        int h = to_int(group(*m, 4)), mi = to_int(group(*m, 5)), sec = to_int(group(*m, 6));
        if (!valid_date(y, mo, d) || h > 23 || mi > 59 || sec > 59) return 0;
        int64_t micros = 0;
        if (auto f = m->group(7)) {
            std::string digits(f->substr(0, 6));
            digits.resize(6, '0');
            micros = to_int(digits);
        }
        std::string_view off = group(*m, 8);
        int sign = off[0] == '-' ? -1 : 1;
        int64_t off_min = to_int(off.substr(1, 2)) * 60 + to_int(off.substr(3, 2));
        if (off_min >= 24 * 60) return 0;
        int64_t secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                       mi * 60 + sec - sign * off_min * 60;
        return secs * 1000 + micros / 1000;
    }
    if (auto m = UPTIME.match(text)) return whole_or(to_double(group(*m, 1)) * 1000.0).value_or(0);
    return 0;
}

std::optional<int64_t> _parse_heap_size_mb(std::string_view text) {
    static const Pattern SIZE(R"((\d+\.?\d*)([bBkKmMgGtT]?))");
    if (text.empty()) return std::nullopt;
    text = common::strip(text);
    auto m = SIZE.match(text);
    if (!m) return std::nullopt;
    double value = to_double(group(*m, 1));
    std::string_view unit = group(*m, 2);
    char u = unit.empty() ? 'K' : static_cast<char>(std::toupper(static_cast<unsigned char>(unit[0])));
    double mb = 0;
    switch (u) {
        case 'B': mb = value / 1048576.0; break;
        case 'K': mb = value / 1024.0; break;
        case 'M': mb = value; break;
        case 'G': mb = value * 1024.0; break;
        case 'T': mb = value * 1048576.0; break;
    }
    return whole_or(mb);
}

std::pair<std::string, std::string> _classify_unified_desc(std::string_view desc) {
    static const Pattern CAUSE(R"(\(([^()]*(?:\([^)]*\)[^()]*)*)\))");
    std::string cause, before;
    CAUSE.for_each(desc, [&](const Match& m) {
        before = std::move(cause);
        cause = std::string(group(m, 1));
    });
    // JDK 21+ G1 names a failed evacuation after the cause: the cause stays, the failure with it
    if (!before.empty() && cause.starts_with("Evacuation Failure")) cause = before + " (" + cause + ")";
    const std::string d = to_lower(desc);
    auto has = [&](std::string_view n) { return contains(d, n); };
    if (has("pause remark")) return {"remark_gc", "G1 Remark"};
    if (has("pause cleanup")) return {"cleanup_gc", "G1 Cleanup"};
    if (has("pause young")) {
        if (has("humongous")) return {"humongous_gc", cause};
        if (has("mixed")) return {"mixed_gc", cause};
        return {"young_gc", cause};
    }
    if (has("pause full") || has("pause degenerated")) return {"full_gc", cause};
    if (has("mixed")) return {"mixed_gc", cause};
    if (has("humongous")) return {"humongous_gc", cause};
    if (has("pause mark") || has("pause init") || has("pause relocate"))
        return {"concurrent_stw", std::string(common::strip(desc))};
    if (has("garbage collection")) {
        if (has("system.gc") || has("allocation stall") || has("metadata gc threshold") || has("diagnostic command"))
            return {"full_gc", cause};
        return {"young_gc", cause};
    }
    return {"unknown", cause.empty() ? std::string(common::strip(desc)) : cause};
}

// ---- concurrent collectors ----

namespace {

// Kept outside ConcurrentReader: clang refuses std::optional of a nested class with member
// initialisers inside the class that nests it.
// A Shenandoah cycle: GC(n) lines from its reset to its cleanup.
struct Cycle {
    std::string_view id;
    std::string_view time;
    std::string cause;
    double pause_ms = 0.0;
    bool paused = false;
    // its first line was seen: the tail of a cycle that began before the text (a rotated
    // file, a cut window) is not counted again
    bool started = false;
    std::optional<int64_t> before, after, capacity;
};
// What the pause and heap lines of a ZGC collection left for its closing line.
struct Collection {
    double pause_ms = 0.0;
    std::optional<int64_t> capacity;
};

// ZGC (JDK 17 and generational) and Shenandoah log one collection over many lines: its pauses as
// phases, its sizes on a line of their own. This reads them line by line and hands out one event
// per collection, with the sum of its pauses as the pause.
class ConcurrentReader {
public:
    explicit ConcurrentReader(const EventSink& sink) : sink_(sink) {}

    void read(std::string_view text) {
        for (size_t pos = 0; pos < text.size();) {
            const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
            size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
            line(text.substr(pos, end - pos));
            pos = end + 1;
        }
        flush_cycle();
    }

    bool any() const { return any_; }

private:

    static std::string_view after_prefix(std::string_view s, std::string_view prefix) {
        return s.substr(0, prefix.size()) == prefix ? s.substr(prefix.size()) : std::string_view{};
    }

    // "<number>ms" at the end of a line.
    static std::optional<double> trailing_ms(std::string_view body) {
        body = common::rstrip(body);
        if (body.size() < 3 || body.substr(body.size() - 2) != "ms") return std::nullopt;
        body.remove_suffix(2);
        size_t i = body.size();
        while (i > 0 && (is_digit(body[i - 1]) || body[i - 1] == '.')) --i;
        if (i == body.size() || i == 0 || !is_space(body[i - 1]) || !is_digit(body[i])) return std::nullopt;
        return to_double(body.substr(i));
    }

    // "<size>[(pct)]-><size>[(capacity or pct)]": the two tokens around the last arrow.
    struct Sizes {
        std::string_view desc, before, after;
    };
    static std::optional<Sizes> sizes(std::string_view body) {
        size_t arrow = body.rfind("->");
        if (arrow == std::string_view::npos) return std::nullopt;
        size_t start = body.rfind(' ', arrow);
        if (start == std::string_view::npos) return std::nullopt;
        size_t stop = body.find(' ', arrow);
        Sizes s;
        s.desc = common::strip(body.substr(0, start));
        s.before = body.substr(start + 1, arrow - start - 1);
        s.after = body.substr(arrow + 2, stop == std::string_view::npos ? std::string_view::npos : stop - arrow - 2);
        if (s.before.empty() || !is_digit(s.before[0]) || s.after.empty() || !is_digit(s.after[0])) return std::nullopt;
        return s;
    }

    // "(<capacity>)" right after a size, as Shenandoah prints it ("38M->35M(64M)").
    static std::optional<int64_t> paren_size(std::string_view token) {
        size_t open = token.find('(');
        if (open == std::string_view::npos || token.find('%', open) != std::string_view::npos) return std::nullopt;
        return _parse_heap_size_mb(token.substr(open + 1));
    }

    static std::string last_cause(std::string_view desc) { return _classify_unified_desc(desc).second; }

    // Shenandoah names why a cycle starts on a line of its own before it.
    static std::string trigger_cause(std::string_view trigger) {
        size_t req = trigger.find("request (");
        if (req != std::string_view::npos) return last_cause(trigger.substr(req));
        std::string out;
        int depth = 0;
        for (char c : trigger) {
            if (c == '(') ++depth;
            else if (c == ')') depth = std::max(0, depth - 1);
            else if (depth == 0 && !(c == ' ' && (out.empty() || out.back() == ' '))) out += c;
        }
        return std::string(common::strip(out));
    }

    void emit(GcEvent& e) {
        any_ = true;
        sink_(e);
    }

    void flush_cycle() {
        if (cycle_ && cycle_->paused && cycle_->started) {
            GcEvent e;
            e.timestamp_ms = _parse_timestamp_ms(cycle_->time);
            e.gc_id = gc_id_of(cycle_->id);
            e.pause_ms = round3(cycle_->pause_ms);  // a sum of figures of three decimals
            e.gc_type = "cms_cycle";
            e.gc_cause = std::move(cycle_->cause);
            e.heap_before_mb = cycle_->before;
            e.heap_after_mb = cycle_->after;
            e.heap_capacity_mb = cycle_->capacity;
            emit(e);
        }
        cycle_.reset();
    }

    Cycle& cycle(std::string_view id, std::string_view time, std::string_view msg) {
        if (cycle_ && cycle_->id != id) flush_cycle();
        if (!cycle_) {
            cycle_.emplace();
            cycle_->id = id;
            cycle_->started = !after_prefix(msg, "Pause Init Mark").empty() ||
                              (!after_prefix(msg, "Concurrent reset").empty() &&
                               after_prefix(msg, "Concurrent reset after").empty());
            cycle_->cause = std::move(trigger_);
            trigger_.clear();
        }
        cycle_->time = time;
        return *cycle_;
    }

    void line(std::string_view l) {
        // [time][...][level][tags] message, the level right before the tags
        if (l.size() < 4 || l[0] != '[') return;
        size_t close = l.find(']');
        if (close == std::string_view::npos || close == 1) return;
        const std::string_view time = l.substr(1, close - 1);
        std::string_view tags;
        size_t pos = close + 1;
        bool level = false;
        while (pos < l.size() && l[pos] == '[') {
            size_t c = l.find(']', pos);
            if (c == std::string_view::npos) return;
            std::string_view inner = common::rstrip(l.substr(pos + 1, c - pos - 1));
            if (level) {
                tags = inner;
                pos = c + 1;
                break;
            }
            level = inner == "info" || inner == "debug";
            pos = c + 1;
        }
        if (tags.empty()) return;
        std::string_view msg = common::strip(l.substr(pos));
        std::string_view id;
        if (auto rest = after_prefix(msg, "GC("); !rest.empty()) {
            size_t close_id = rest.find(')');
            if (close_id == std::string_view::npos || close_id == 0) return;
            id = rest.substr(0, close_id);
            while (id.size() > 1 && id.front() == '0') id.remove_prefix(1);
            msg = common::strip(rest.substr(close_id + 1));
        }
        if (tags == "gc")
            gc_line(time, id, msg);
        else if (!id.empty() && (tags == "gc,phases" || tags == "gc,heap"))
            zgc_detail(tags == "gc,phases", id, msg);
    }

    void gc_line(std::string_view time, std::string_view id, std::string_view msg) {
        if (id.empty()) {
            if (auto t = after_prefix(msg, "Trigger: "); !t.empty()) trigger_ = trigger_cause(t);
            else if (!after_prefix(msg, "Allocation Stall (").empty()) stall(time);
            return;
        }
        for (std::string_view kind : {"Minor Collection (", "Major Collection (", "Garbage Collection ("}) {
            if (msg.substr(0, kind.size()) != kind) continue;
            if (auto s = sizes(msg)) zgc_end(time, id, kind, *s);
            return;
        }
        if (auto p = after_prefix(msg, "Pause "); !p.empty()) {
            auto ms = trailing_ms(msg);
            if (!ms) return;
            if (!after_prefix(p, "Degenerated").empty() || !after_prefix(p, "Full").empty()) {
                if (cycle_ && cycle_->id != id) flush_cycle();
                GcEvent e;
                e.timestamp_ms = _parse_timestamp_ms(time);
                e.gc_id = gc_id_of(id);
                e.pause_ms = *ms;
                std::string_view desc = msg;
                if (auto s = sizes(msg)) {
                    desc = s->desc;
                    e.heap_before_mb = _parse_heap_size_mb(s->before);
                    e.heap_after_mb = _parse_heap_size_mb(s->after);
                    e.heap_capacity_mb = paren_size(s->after);
                }
                e.gc_type = "full_gc";
                e.gc_cause = last_cause(desc);
                if (e.gc_cause.empty()) e.gc_cause = std::move(trigger_);
                trigger_.clear();
                emit(e);
                return;
            }
            Cycle& c = cycle(id, time, msg);
            c.pause_ms += *ms;
            c.paused = true;
            return;
        }
        if (!after_prefix(msg, "Concurrent ").empty()) {
            Cycle& c = cycle(id, time, msg);
            if (auto s = sizes(msg); s && !after_prefix(msg, "Concurrent cleanup").empty()) {
                if (!c.before) c.before = _parse_heap_size_mb(s->before);
                c.after = _parse_heap_size_mb(s->after);
                c.capacity = paren_size(s->after);
            }
        }
    }

    void stall(std::string_view time) {
        // a thread waited for memory; the application's latency, not a pause of the collector
        GcEvent e;
        e.timestamp_ms = _parse_timestamp_ms(time);
        e.gc_cause = "Allocation Stall";
        emit(e);
    }

    void zgc_detail(bool phases, std::string_view id, std::string_view msg) {
        // generational ZGC names the generation first: "y:" minor, "Y:" young of a major, "O:" old
        if (msg.size() > 2 && (msg[0] == 'y' || msg[0] == 'Y' || msg[0] == 'O') && msg[1] == ':')
            msg = common::strip(msg.substr(2));
        if (phases) {
            if (after_prefix(msg, "Pause ").empty()) return;
            if (auto ms = trailing_ms(msg)) collection(id).pause_ms += *ms;
        } else if (auto cap = after_prefix(msg, "Max Capacity:"); !cap.empty()) {
            auto& c = collection(id);
            if (!c.capacity) c.capacity = _parse_heap_size_mb(cap);
        }
    }

    Collection& collection(std::string_view id) {
        // a few collections run at a time; ids whose closing line never came are dropped
        // rather than kept for the whole text
        if (collections_.size() >= MAX_OPEN_COLLECTIONS && !collections_.count(id)) collections_.clear();
        return collections_[id];
    }

    void zgc_end(std::string_view time, std::string_view id, std::string_view kind, const Sizes& s) {
        GcEvent e;
        e.timestamp_ms = _parse_timestamp_ms(time);
        e.gc_id = gc_id_of(id);
        if (auto it = collections_.find(id); it != collections_.end()) {
            e.pause_ms = round3(it->second.pause_ms);
            e.heap_capacity_mb = it->second.capacity;
            collections_.erase(it);
        }
        e.heap_before_mb = _parse_heap_size_mb(s.before);
        e.heap_after_mb = _parse_heap_size_mb(s.after);
        if (kind[0] == 'G') {
            // JDK 17 ZGC collects the whole heap each time; the cause decides as for other logs
            auto [type, cause] = _classify_unified_desc(s.desc);
            e.gc_type = std::move(type);
            e.gc_cause = std::move(cause);
        } else {
            // a major collection is a concurrent old-generation cycle, not a full GC
            e.gc_type = kind[1] == 'i' ? "young_gc" : "cms_cycle";
            e.gc_cause = last_cause(s.desc);
        }
        emit(e);
    }

    static constexpr size_t MAX_OPEN_COLLECTIONS = 1024;
    const EventSink& sink_;
    bool any_ = false;
    std::optional<Cycle> cycle_;
    std::string trigger_;
    std::unordered_map<std::string_view, Collection> collections_;
};

bool iter_concurrent(std::string_view text, const EventSink& sink) {
    ConcurrentReader reader(sink);
    reader.read(text);
    return reader.any();
}

bool is_concurrent_collector(std::string_view gc_type) {
    return gc_type == "ZGC" || gc_type == "GenerationalZGC" || gc_type == "Shenandoah";
}

}  // namespace

// ---- readers ----

namespace {

void iter_unified(std::string_view text, std::optional<std::string_view> gc_type_hint, const EventSink& sink) {
    // ZGC and Shenandoah print no complete pause line of the usual form (or, for Shenandoah, only
    // for its full collections): their collections are read from their own lines.
    std::string detected;
    if (!gc_type_hint) {
        detected = detect_gc_type_from_log(text, "unified");
        gc_type_hint = detected;
    }
    if (is_concurrent_collector(*gc_type_hint) && iter_concurrent(text, sink)) return;
    bool any = false;
    scan_unified_events(text, [&](const Match& m) {
        any = true;
        GcEvent e;
        e.timestamp_ms = _parse_timestamp_ms(group(m, 1));
        e.gc_id = gc_id_of(group(m, 2));
        e.pause_ms = to_double(group(m, 7));
        auto [type, cause] = _classify_unified_desc(group(m, 3));
        e.gc_type = std::move(type);
        e.gc_cause = std::move(cause);
        e.heap_before_mb = heap_group(m, 4);
        e.heap_after_mb = heap_group(m, 5);
        e.heap_capacity_mb = heap_group(m, 6);
        sink(e);
    });
    if (any || (!is_concurrent_collector(*gc_type_hint) && iter_concurrent(text, sink))) return;

    // No complete pause line (e.g. only gc,start and gc,phases lines): pauses by GC id.
    std::unordered_map<std::string, double> pause_by_id;
    auto id_key = [](std::string_view digits) {
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        return std::string(digits);
    };
    unified_pause_by_id_pattern().for_each(
        text, [&](const Match& m) { pause_by_id[id_key(group(m, 3))] = to_double(group(m, 4)); });
    unified_start_pattern().for_each(text, [&](const Match& m) {
        GcEvent e;
        e.timestamp_ms = _parse_timestamp_ms(group(m, 1));
        e.gc_id = gc_id_of(group(m, 3));
        auto it = pause_by_id.find(id_key(group(m, 3)));
        e.pause_ms = it == pause_by_id.end() ? 0.0 : it->second;
        auto [type, cause] = _classify_unified_desc(group(m, 4));
        e.gc_type = std::move(type);
        e.gc_cause = std::move(cause);
        sink(e);
    });
}

template <class M>
int64_t classic_timestamp(const M& m) {
    if (auto date = m.group(1)) return _parse_timestamp_ms(*date);
    return _parse_timestamp_ms(group(m, 2));
}

void iter_classic(std::string_view text, std::optional<std::string_view> hint, const EventSink& sink) {
    static const Pattern CMS_PHASE(
        R"(\[(CMS-initial-mark|CMS-concurrent-mark|CMS-remark|CMS-concurrent-sweep|CMS-concurrent-reset|CMS-concurrent-abortable-preclean))");
    static const Pattern DEFNEW(R"(\[DefNew:\s+(\d+[kKmMgG]?)->(\d+[kKmMgG]?)\((\d+[kKmMgG]?)\))");
    static const Pattern SERIAL_FULL(R"(\[Full GC.*?\[Tenured:)");
    bool yielded = false;
    auto hint_is = [&](std::initializer_list<std::string_view> names) {
        if (!hint) return true;
        return std::find(names.begin(), names.end(), *hint) != names.end();
    };

    scan_classic_events(text, [&](const ClassicMatch& m) {
        GcEvent e;
        e.timestamp_ms = classic_timestamp(m);
        e.pause_ms = round3(to_double(group(m, 8)) * 1000.0);
        e.gc_type = group(m, 3) == "Full GC" ? "full_gc" : "young_gc";
        e.gc_cause = std::string(group(m, 4));
        e.heap_before_mb = heap_group(m, 5);
        e.heap_after_mb = heap_group(m, 6);
        e.heap_capacity_mb = heap_group(m, 7);
        yielded = true;
        sink(e);
    });

    if (hint_is({"G1", "unknown"})) {
        auto line_at = [&](size_t pos) {
            size_t nl = text.find('\n', pos);
            return text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos);
        };
        for (size_t pos = 0; pos < text.size();) {
            std::string_view line = line_at(pos);
            pos += line.size() + 1;
            if (!contains(line, "[GC pause")) continue;
            auto m = g1_pause_pattern().search(line);
            if (!m) continue;
            GcEvent e;
            e.timestamp_ms = classic_timestamp(*m);
            e.gc_cause = std::string(group(*m, 3));
            e.gc_type = group(*m, 4) == "mixed" ? "mixed_gc" : "young_gc";
            e.pause_ms = round3(to_double(group(*m, 5)) * 1000.0);
            // The heap figures of a detailed G1 pause come on one of the following lines.
            size_t ahead = pos;
            for (int n = 0; n < 39 && ahead < text.size(); ++n) {
                std::string_view next = line_at(ahead);
                ahead += next.size() + 1;
                if (auto h = g1_heap_pattern().search(next)) {
                    e.heap_before_mb = heap_group(*h, 1);
                    e.heap_after_mb = heap_group(*h, 3);
                    e.heap_capacity_mb = heap_group(*h, 2);
                    break;
                }
                if ((contains(next, "[GC pause") && g1_pause_pattern().test(next)) || classic_line_pattern().test(next))
                    break;
            }
            yielded = true;
            sink(e);
        }
    }

    if (hint_is({"CMS", "unknown"})) {
        CMS_PHASE.for_each(text, [&](const Match& m) {
            std::string_view phase = group(m, 1);
            if (!contains(phase, "initial-mark")) return;
            GcEvent e;
            e.gc_type = "cms_cycle";
            e.gc_cause = std::string(phase);
            yielded = true;
            sink(e);
        });
    }

    if (hint_is({"Serial", "unknown"}) && !yielded) {
        DEFNEW.for_each(text, [&](const Match& m) {
            GcEvent e;
            e.gc_type = "young_gc";
            e.heap_before_mb = heap_group(m, 1);
            e.heap_after_mb = heap_group(m, 2);
            e.heap_capacity_mb = heap_group(m, 3);
            sink(e);
        });
        SERIAL_FULL.for_each(text, [&](const Match&) {
            GcEvent e;
            e.gc_type = "full_gc";
            sink(e);
        });
    }
}

}  // namespace

void iter_events(std::string_view log_text, std::optional<std::string_view> format_hint,
                 std::optional<std::string_view> gc_type_hint, const EventSink& sink) {
    std::string detected;
    if (!format_hint) {
        detected = detect_format(log_text);
        format_hint = detected;
    }
    if (*format_hint == "unified")
        iter_unified(log_text, gc_type_hint, sink);
    else
        iter_classic(log_text, gc_type_hint, sink);
}

GcEventSummary parse_events(std::string_view log_text, std::optional<std::string_view> format_hint,
                            std::optional<std::string_view> gc_type_hint) {
    GcEventSummary s;
    if (log_text.empty()) {
        s.parsing_quality = "failed";
        return s;
    }
    iter_events(log_text, format_hint, gc_type_hint, [&](const GcEvent& e) { s.add(e); });
    if (s.gc_events_count > 0) {
        s.avg_pause_ms = round3(s.total_pause_ms / static_cast<double>(s.gc_events_count));
        s.total_pause_ms = round3(s.total_pause_ms);
        s.max_pause_ms = round3(s.max_pause_ms);
    } else {
        s.parsing_quality = "failed";
    }
    return s;
}

}  // namespace gc_log
