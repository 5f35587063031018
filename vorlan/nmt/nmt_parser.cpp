#include "vorlan/nmt/nmt_parser.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "common/huge_pages.h"
#include "common/pattern.h"
#include "common/text.h"
#include "vorlan/nmt/hex_digits.h"
#include "vorlan/nmt/range_lines.h"
#include "vorlan/nmt/report_pass.h"
#include "vorlan/nmt/two_thread_read.h"

namespace nmt {

const std::vector<std::pair<std::string_view, std::string_view>> CATEGORY_NAME_MAPPING = {
    {"Thread Stack", "Thread"},
    {"Java Heap", "Java Heap"},
    {"Class", "Class"},
    {"Code", "Code"},
    {"GC", "GC"},
    {"Compiler", "Compiler"},
    {"Internal", "Internal"},
    {"Other", "Other"},
    {"Symbol", "Symbol"},
    {"Native Memory Tracking", "Native Memory Tracking"},
    {"Shared class space", "Shared class space"},
    {"Arena Chunk", "Arena Chunk"},
    {"Logging", "Logging"},
    {"Arguments", "Arguments"},
    {"Module", "Module"},
    {"Synchronizer", "Synchronizer"},
    {"Safepoint", "Safepoint"},
};

namespace {

using common::Pattern;
using common::is_space;
using common::rstrip;
using common::strip;

// JDK 17 and older print the forms without the optional parts. JDK 23 and later add
// "tag=<name>" to malloc figures, ", at peak" or ", peak=<n>KB" to mmap and stack figures,
// "threads" for "thread", further "<key>=<n>KB" figures on category lines, committed
// sub-regions indented with blanks, and call-stack frames with no blank after "]".
const Pattern PID_PATTERN(R"(^(\d+):)");
const Pattern TOTAL_PATTERN(R"(^Total:\s+reserved=(\d+)KB,\s*committed=(\d+)KB)");
const Pattern VM_REGION_PATTERN(
    R"(^\[0x([0-9a-fA-F]+)\s*-\s*0x([0-9a-fA-F]+)\]\s+(reserved|committed|reserved and committed)\s+(\d+)KB(?:\s+for\s+(.+?))?(?:\s+from)?\s*$)");
const Pattern COMMITTED_REGION_PATTERN(
    R"(^[\t ]+\[0x([0-9a-fA-F]+)\s*-\s*0x([0-9a-fA-F]+)\]\s+committed\s+(\d+)KB(?:\s+from)?)");
const Pattern STACK_TRACE_PATTERN(R"(^\s+\[0x[0-9a-fA-F]+\]\s*.+)");
const Pattern CATEGORY_PATTERN(
    R"(^-\s+(\S+(?:\s+\S+)*)\s+\(reserved=(\d+)KB,\s*committed=(\d+)KB(?:,\s*\w+=\d+KB)*\))");
const Pattern MALLOC_PATTERN(R"(\(malloc=(\d+)KB(?:\s+tag=[^#)]+?)?(?:\s+#(\d+))?\))");
const Pattern MMAP_PATTERN(R"(\(mmap:\s+reserved=(\d+)KB,\s*committed=(\d+)KB(?:,\s*(?:at peak|peak=\d+KB))?\))");
const Pattern ARENA_PATTERN(R"(\(arena=(\d+)KB(?:\s+#(\d+))?\))");
const Pattern CLASSES_PATTERN(R"(\(classes\s+#(\d+)\))");
const Pattern THREAD_PATTERN(R"(\(threads?\s+#(\d+)\))");
const Pattern STACK_PATTERN(R"(\(stack:\s+reserved=(\d+)KB,\s*committed=(\d+)KB(?:,\s*(?:at peak|peak=\d+KB))?\))");
const Pattern METADATA_RESERVED_PATTERN(R"(reserved=(\d+)KB,\s*committed=(\d+)KB)");
const Pattern METADATA_USED_PATTERN(R"(used=(\d+)KB)");

// The number of hex digits at the start of `s`.
inline size_t hex_run(std::string_view s) {
    size_t i = 0;
    if constexpr (SWAR) {
        for (; i + 8 <= s.size(); i += 8) {
            uint64_t hex = hex_bytes(load8(s.data() + i));
            if (hex != HIGHS) return i + static_cast<size_t>(std::countr_zero(~hex & HIGHS)) / 8;
        }
    }
    while (i < s.size() && is_hex(s[i])) ++i;
    return i;
}

// The number of blanks at the start of `s`.
inline size_t blank_run(std::string_view s) {
    size_t i = 0;
    if constexpr (SWAR) {
        for (; i + 8 <= s.size(); i += 8) {
            uint64_t other = load8(s.data() + i) ^ (ONES * ' ');  // zero bytes where blanks are
            if (other != 0) return i + static_cast<size_t>(std::countr_zero(other)) / 8;
        }
    }
    while (i < s.size() && s[i] == ' ') ++i;
    return i;
}

// Whether every byte is printable ASCII, 0x20 to 0x7e.
inline bool printable_ascii(std::string_view s) {
    size_t i = 0;
    if constexpr (SWAR) {
        for (; i + 8 <= s.size(); i += 8)
            if (bytes_in(load8(s.data() + i), 0x20, 0x7e) != HIGHS) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) < 0x20 || static_cast<unsigned char>(s[i]) > 0x7e) return false;
    return true;
}

// Decimal and hexadecimal figures as std::from_chars reads them: a figure too large for its
// type reads as 0.
int64_t dec_text(std::string_view g) {
    int64_t v = 0;
    std::from_chars(g.data(), g.data() + g.size(), v);
    return v;
}

// `g` holds hex digits only (the patterns and the quick readers see to that).
uint64_t hex_text(std::string_view g) {
    while (g.size() > 16 && g.front() == '0') g.remove_prefix(1);
    uint64_t v = 0;
    return hex_up_to_16(g, v) ? v : 0;
}

int64_t dec(const common::Match& m, size_t group) { return dec_text(m.group(group).value_or("")); }
uint64_t hex(const common::Match& m, size_t group) { return hex_text(m.group(group).value_or("")); }

// Quick readers for the two range lines of the virtual memory map, tens of thousands in a big
// detail report. They take only the plain form (blanks as the only white space, printable
// ASCII) and then give exactly the pattern's groups; for anything else they answer nothing
// and the pattern decides.
using range_lines::RangeLine;

class Reader {
public:
    explicit Reader(std::string_view s, size_t at = 0) : s_(s), i_(at) {}
    template <size_t N>
    bool literal(const char (&lit)[N]) {
        constexpr size_t n = N - 1;
        if (s_.size() - i_ < n || std::memcmp(s_.data() + i_, lit, n) != 0) return false;
        i_ += n;
        return true;
    }
    template <size_t N>
    bool at(const char (&lit)[N]) const {
        return s_.size() - i_ >= N - 1 && std::memcmp(s_.data() + i_, lit, N - 1) == 0;
    }
    size_t blanks() {
        size_t from = i_;
        while (i_ < s_.size() && s_[i_] == ' ') ++i_;
        return i_ - from;
    }
    std::string_view hex_digits() {
        size_t n = hex_run(s_.substr(i_));
        i_ += n;
        return s_.substr(i_ - n, n);
    }
    std::string_view digits() {
        size_t from = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return s_.substr(from, i_ - from);
    }
    // A blank and not some other white space: where the patterns say \s, anything but a
    // blank sends the line to the pattern.
    bool at_other_space() const { return i_ < s_.size() && is_space(s_[i_]) && s_[i_] != ' '; }
    std::string_view rest() const { return s_.substr(i_); }
    bool done() const { return i_ == s_.size(); }
    size_t pos() const { return i_; }

private:
    std::string_view s_;
    size_t i_ = 0;
};

// "[0x<16 digits> - 0x<16 digits>]", as the JVM prints every range, read at fixed places.
// Returns its width, or 0 for any other form.
size_t fixed_bounds(std::string_view s, RangeLine& out) {
    constexpr size_t WIDTH = 41;
    if constexpr (!SWAR) return 0;
    if (s.size() < WIDTH) return 0;
    const char* p = s.data();
    if (p[0] != '[' || p[1] != '0' || p[2] != 'x' || std::memcmp(p + 19, " - 0x", 5) != 0 || p[40] != ']') return 0;
    uint64_t a0 = load8(p + 3), a1 = load8(p + 11), b0 = load8(p + 24), b1 = load8(p + 32);
    if (!all_hex8(a0) || !all_hex8(a1) || !all_hex8(b0) || !all_hex8(b1)) return 0;
    out.start = hex8(a0) << 32 | hex8(a1);
    out.end = hex8(b0) << 32 | hex8(b1);
    return WIDTH;
}

// "[0x<hex> - 0x<hex>]": the shared start of both range lines.
bool read_bounds(Reader& r, RangeLine& out) {
    if (!r.literal("[0x")) return false;
    auto a = r.hex_digits();
    if (a.empty()) return false;
    r.blanks();
    if (r.at_other_space() || !r.literal("-")) return false;
    r.blanks();
    if (r.at_other_space() || !r.literal("0x")) return false;
    auto b = r.hex_digits();
    if (b.empty() || !r.literal("]")) return false;
    out.start = hex_text(a);
    out.end = hex_text(b);
    return true;
}

// A reader past the bounds of a range line, or nothing.
std::optional<Reader> after_bounds(std::string_view line, RangeLine& out) {
    if (size_t width = fixed_bounds(line, out)) return Reader(line, width);
    Reader r(line);
    if (!read_bounds(r, out)) return std::nullopt;
    return r;
}

// A figure of digits only, as dec_text reads it.
int64_t digits_value(std::string_view g) {
    if (g.size() > 18) return dec_text(g);
    int64_t v = 0;
    for (char c : g) v = v * 10 + (c - '0');
    return v;
}

// VM_REGION_PATTERN on a right-trimmed line.
std::optional<RangeLine> quick_region_line(std::string_view line) {
    RangeLine out;
    std::optional<Reader> reader = after_bounds(line, out);
    if (!reader || reader->blanks() == 0) return std::nullopt;
    Reader& r = *reader;
    // The alternatives in the pattern's order; "reserved" takes a line only when a figure follows.
    if (r.at("reserved ")) {
        Reader after = r;
        after.literal("reserved");
        after.blanks();
        if (after.digits().empty()) {
            if (!r.literal("reserved and committed")) return std::nullopt;
            out.mem_type = "reserved and committed";
        } else {
            r.literal("reserved");
            out.mem_type = "reserved";
        }
    } else if (r.literal("committed")) {
        out.mem_type = "committed";
    } else {
        return std::nullopt;
    }
    if (r.blanks() == 0) return std::nullopt;
    auto kb = r.digits();
    if (kb.empty() || !r.literal("KB")) return std::nullopt;
    out.size_kb = digits_value(kb);
    // The rest: nothing, " from", or " for <category>" with an optional " from" at the end that
    // the lazy category leaves out. The line has no trailing blanks; every character so far
    // was named, the rest must be printable ASCII.
    std::string_view rest = r.rest();
    if (rest.empty()) return out;
    if (!printable_ascii(rest)) return std::nullopt;
    Reader t(rest);
    if (t.blanks() > 0 && t.literal("for") && t.blanks() > 0 && !t.done()) {
        std::string_view category = t.rest();
        if (category.size() > 4 && category.ends_with("from")) {
            size_t cut = category.size() - 4;
            while (cut > 0 && category[cut - 1] == ' ') --cut;
            if (cut < category.size() - 4 && cut >= 1) category = category.substr(0, cut);
        }
        out.category = category;
        return out;
    }
    Reader f(rest);
    if (f.blanks() > 0 && f.literal("from") && f.done()) return out;
    return std::nullopt;
}

// COMMITTED_REGION_PATTERN: leading tabs or blanks, the bounds, "committed <n>KB"; what
// follows does not matter.
std::optional<RangeLine> quick_committed_line(std::string_view line) {
    size_t indent = 0;
    while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t')) ++indent;
    if (indent == 0) return std::nullopt;
    RangeLine out;
    std::optional<Reader> reader = after_bounds(line.substr(indent), out);
    if (!reader) return std::nullopt;
    Reader& r = *reader;
    if (r.blanks() == 0 || r.at_other_space() || !r.literal("committed") || r.blanks() == 0 || r.at_other_space())
        return std::nullopt;
    auto kb = r.digits();
    if (kb.empty() || !r.literal("KB")) return std::nullopt;
    out.size_kb = digits_value(kb);
    out.mem_type = "committed";
    return out;
}

}  // namespace

// What an indented "[0x..." line can be, told by the character after the hex digits:
// a frame "[0x...]" or a committed range "[0x... - 0x...]". Only saves pattern runs that
// cannot match; the patterns decide, except for FRAME_ASCII below.
enum class Indented { NONE, FRAME, FRAME_ASCII, RANGE };

namespace {

// FRAME_ASCII: blanks, "[0x", hex digits, "]" and then an ASCII character. Such a line
// always matches the frame pattern (its "\s*.+" needs just one character after "]", and
// the line holds no newline), so the pattern is not run on it: frames are most of a detail
// report. Any other character after "]" (none, or a byte of a multi-byte or broken UTF-8
// sequence) is left to the pattern.
inline __attribute__((always_inline)) Indented indented_kind(std::string_view line) {
    if (line.empty() || !is_space(line.front())) return Indented::NONE;
    size_t i = blank_run(line);
    while (i < line.size() && is_space(line[i])) ++i;
    if (line.size() - i < 3 || line[i] != '[' || line[i + 1] != '0' || line[i + 2] != 'x') return Indented::NONE;
    i += 3;
    size_t digits = i;
    i += hex_run(line.substr(i));
    if (i == digits || i == line.size()) return Indented::NONE;
    if (line[i] != ']') return Indented::RANGE;
    bool ascii_next = i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) < 0x80;
    return ascii_next ? Indented::FRAME_ASCII : Indented::FRAME;
}

// Whether a right-trimmed line of the virtual memory map is a call-stack frame.
bool is_frame_line(std::string_view line) {
    Indented kind = indented_kind(line);
    return kind == Indented::FRAME_ASCII || (kind == Indented::FRAME && STACK_TRACE_PATTERN.search(line));
}

void read_category_figures(MemoryCategory& cat, std::string_view trimmed, bool& in_metadata, bool& in_class_space) {
    if (auto m = MALLOC_PATTERN.search(trimmed)) {
        cat.malloc_kb = dec(*m, 1);
        if (m->has(2)) cat.malloc_count = dec(*m, 2);
    }
    if (auto m = MMAP_PATTERN.search(trimmed)) {
        cat.mmap_reserved_kb = dec(*m, 1);
        cat.mmap_committed_kb = dec(*m, 2);
    }
    if (auto m = ARENA_PATTERN.search(trimmed)) {
        cat.arena_kb = dec(*m, 1);
        if (m->has(2)) cat.arena_count = dec(*m, 2);
    }
    if (auto m = CLASSES_PATTERN.search(trimmed)) cat.classes_count = dec(*m, 1);
    if (auto m = THREAD_PATTERN.search(trimmed)) cat.thread_count = dec(*m, 1);
    if (auto m = STACK_PATTERN.search(trimmed)) {
        cat.stack_reserved_kb = dec(*m, 1);
        cat.stack_committed_kb = dec(*m, 2);
    }
    if (trimmed.find("Metadata:") != std::string_view::npos) {
        in_metadata = true;
        in_class_space = false;
    }
    if (trimmed.find("Class space:") != std::string_view::npos) {
        in_class_space = true;
        in_metadata = false;
    }
    if (!in_metadata && !in_class_space) return;
    int64_t& reserved = in_metadata ? cat.metadata_reserved_kb : cat.class_space_reserved_kb;
    int64_t& committed = in_metadata ? cat.metadata_committed_kb : cat.class_space_committed_kb;
    int64_t& used = in_metadata ? cat.metadata_used_kb : cat.class_space_used_kb;
    if (auto m = METADATA_RESERVED_PATTERN.search(trimmed)) {
        reserved = dec(*m, 1);
        committed = dec(*m, 2);
    }
    if (auto m = METADATA_USED_PATTERN.search(trimmed)) used = dec(*m, 1);
}

// The line from `pos` (right-trimmed), and where the next one begins.
inline std::string_view next_line(std::string_view text, size_t& pos, size_t end) {
    const char* nl = static_cast<const char*>(std::memchr(text.data() + pos, '\n', end - pos));
    size_t stop = nl ? static_cast<size_t>(nl - text.data()) : end;
    std::string_view line = rstrip(text.substr(pos, stop - pos));
    pos = nl ? stop + 1 : end;
    return line;
}

std::optional<RangeLine> region_by_pattern(std::string_view line) {
    auto m = VM_REGION_PATTERN.search(line);
    if (!m) return std::nullopt;
    return RangeLine{hex(*m, 1), hex(*m, 2), *m->group(3), dec(*m, 4), strip(m->group(5).value_or(""))};
}

std::optional<RangeLine> committed_by_pattern(std::string_view line) {
    auto m = COMMITTED_REGION_PATTERN.search(line);
    if (!m) return std::nullopt;
    return RangeLine{hex(*m, 1), hex(*m, 2), "committed", dec(*m, 3), {}};
}

}  // namespace

bool ReportPass::map_line(std::string_view line, Indented kind) {
    if (line.starts_with("[0x")) {
        std::optional<RangeLine> range = quick_region_line(line);
        if (!range) range = region_by_pattern(line);
        if (range) {
            store_frames();
            // Filled in place: clang 14 (the fuzzing build) lacks aggregate construction from
            // parentheses.
            region_ = &summary_.virtual_memory_regions.emplace_back();
            region_->start_addr = range->start;
            region_->end_addr = range->end;
            region_->size_kb = range->size_kb;
            region_->mem_type = std::string(range->mem_type);
            region_->category = std::string(range->category);
            return true;
        }
    }
    if (kind == Indented::RANGE && region_) {
        std::optional<RangeLine> range = quick_committed_line(line);
        if (!range) range = committed_by_pattern(line);
        if (range) {
            auto& subs = region_->sub_regions;
            if (subs.empty()) subs.reserve(2);  // most regions with committed parts have one or two
            VirtualMemoryRegion& sub = subs.emplace_back();
            sub.start_addr = range->start;
            sub.end_addr = range->end;
            sub.size_kb = range->size_kb;
            sub.mem_type = "committed";
            sub.category = region_->category;
            return true;
        }
    }
    if (kind == Indented::FRAME && STACK_TRACE_PATTERN.search(line)) {
        if (region_) add_frame(line);
        return true;
    }
    return false;
}

void ReportPass::run(size_t pos, size_t end) {
    while (pos < end) {
        std::string_view line = next_line(text_, pos, end);
        if (line.empty()) continue;

        // Frames first: they are most lines of a detail report, and no check below takes an
        // indented "[0x" line before the frame check would.
        Indented kind = in_map_ ? indented_kind(line) : Indented::NONE;
        if (kind == Indented::FRAME_ASCII) {
            if (region_) add_frame(line);
            continue;
        }

        if (!summary_.pid && line.front() >= '0' && line.front() <= '9') {
            if (auto m = PID_PATTERN.search(line)) {
                summary_.pid = dec(*m, 1);
                continue;
            }
        }
        if (line.starts_with("Total:")) {
            if (auto m = TOTAL_PATTERN.search(line)) {
                summary_.total_reserved_kb = dec(*m, 1);
                summary_.total_committed_kb = dec(*m, 2);
                continue;
            }
        }
        std::string_view trimmed = strip(line);
        if (!trimmed.empty() && trimmed.front() == 'V' && trimmed == "Virtual memory map:") {
            in_map_ = true;
            summary_.is_detail_mode = true;
            // A guess from the bytes left (a region with its frames takes a few hundred);
            // pages not written stay free.
            if (summary_.virtual_memory_regions.empty())
                common::reserve_on_huge_pages(summary_.virtual_memory_regions,
                                              std::min<size_t>((text_.size() - pos) / 256, size_t{1} << 20));
            continue;
        }
        if (in_map_ && map_line(line, kind)) continue;
        if (line.front() == '-') {
            if (auto m = CATEGORY_PATTERN.search(line)) {
                MemoryCategory cat;
                cat.name = std::string(strip(m->str(1)));
                cat.reserved_kb = dec(*m, 2);
                cat.committed_kb = dec(*m, 3);
                std::string name = cat.name;
                summary_.categories.set(name, std::move(cat));
                category_ = summary_.categories.find(name);
                in_metadata_ = in_class_space_ = false;
                continue;
            }
        }
        // "((malloc=..." lines are JDK 23+ malloc sites of the detail section, not category figures.
        if (category_ && trimmed.starts_with("(") && !trimmed.starts_with("((")) {
            read_category_figures(*category_, trimmed, in_metadata_, in_class_space_);
        }
    }
}

// In the map, run() gives a line to map_line() unless it is blank, a frame, or one of the
// lines checked before map_line(); none of those (a pid, "Total:", "Virtual memory map:")
// is a line that map_line() takes. So reading the lines that map_line() takes here gives
// what run() gives.
size_t ReportPass::run_map(size_t pos, size_t end) {
    in_map_ = true;
    while (pos < end) {
        size_t begin = pos;
        std::string_view line = next_line(text_, pos, end);
        if (line.empty()) continue;
        Indented kind = indented_kind(line);
        if (kind == Indented::FRAME_ASCII) {
            if (region_) add_frame(line);
            continue;
        }
        if (!map_line(line, kind)) {
            give_traces();
            return begin;
        }
    }
    give_traces();
    return end;
}

void ReportPass::append(ReportPass& later) {
    auto& regions = summary_.virtual_memory_regions;
    auto& more = later.summary_.virtual_memory_regions;
    if (more.empty()) return;
    store_frames();
    regions.insert(regions.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    more.clear();
    region_ = &regions.back();
    frames_begin_ = later.frames_begin_;
    frames_end_ = later.frames_end_;
    frames_ = later.frames_;
    later.region_ = nullptr;
    later.frames_ = 0;
}

// Where a region line begins at or after `from`, within `window` bytes; npos when none does.
size_t region_line_after(std::string_view text, size_t from, size_t window) {
    size_t stop = std::min(text.size(), from + window);
    const void* nl = std::memchr(text.data() + from, '\n', stop - from);
    if (!nl) return std::string_view::npos;
    size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
    while (pos < stop) {
        size_t begin = pos;
        std::string_view line = next_line(text, pos, text.size());
        if (line.starts_with("[0x") && (quick_region_line(line) || region_by_pattern(line))) return begin;
    }
    return std::string_view::npos;
}

namespace range_lines {
std::optional<RangeLine> region_by_pattern(std::string_view line) { return nmt::region_by_pattern(line); }
std::optional<RangeLine> committed_by_pattern(std::string_view line) { return nmt::committed_by_pattern(line); }
std::optional<RangeLine> quick_region(std::string_view line) { return quick_region_line(line); }
std::optional<RangeLine> quick_committed(std::string_view line) { return quick_committed_line(line); }
}  // namespace range_lines

NMTSummary NMTParser::parse(std::string&& report, RegionSink* sink) const {
    NMTSummary summary;
    // Call stacks are stretches of the report text, which moves into the holder they share.
    auto store = std::make_shared<FrameText>();
    store->report = std::move(report);
    std::string_view text = strip(store->report);
    ReportPass pass(store, text, summary);
    std::vector<size_t> bounds = text.size() >= two_thread_min ? piece_bounds(text) : std::vector<size_t>{0, text.size()};
    if (bounds.size() > 2)
        read_on_two_threads(pass, store, bounds, sink);
    else
        read_on_one_thread(pass, sink);
    return summary;
}

void StackTrace::push_back(std::string_view line) {
    if (!own() || text_.use_count() != 1) {
        auto text = std::make_shared<FrameText>();
        text->own = lines();
        text_ = std::move(text);
        begin_ = end_ = 0;
    }
    text_->own.emplace_back(line);
    ++count_;
}

namespace {

// Calls fn(frame) for each frame line from byte `begin` of `report`, trimmed, until it returns false.
template <class Fn>
void each_frame(std::string_view report, size_t begin, Fn&& fn) {
    for (size_t pos = begin; pos < report.size();) {
        std::string_view line = next_line(report, pos, report.size());
        if (!line.empty() && is_frame_line(line) && !fn(strip(line))) return;
    }
}

}  // namespace

std::string_view StackTrace::operator[](size_t i) const {
    if (own()) return text_->own.at(i);
    if (i >= count_) throw std::out_of_range("no such frame");
    std::string_view found;
    each_frame(std::string_view(text_->report).substr(0, end_), begin_, [&](std::string_view frame) {
        if (i-- > 0) return true;
        found = frame;
        return false;
    });
    if (found.empty()) throw std::out_of_range("no such frame");
    return found;
}

std::vector<std::string> StackTrace::lines() const {
    if (own()) return text_->own;
    std::vector<std::string> out;
    if (!text_ || count_ == 0) return out;
    each_frame(std::string_view(text_->report).substr(0, end_), begin_, [&](std::string_view frame) {
        out.emplace_back(frame);
        return out.size() < count_;
    });
    return out;
}

}  // namespace nmt
