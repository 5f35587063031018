#include "vorlan/nmt/nmt_parser.h"

#include <array>
#include <charconv>

#include "common/pattern.h"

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

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view rstrip(std::string_view s) {
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view strip(std::string_view s) {
    s = rstrip(s);
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    return s;
}

// A table: the hex digit scan runs over every frame and range line of a detail report.
constexpr auto HEX_DIGIT = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    return t;
}();

bool is_hex(char c) { return HEX_DIGIT[static_cast<unsigned char>(c)]; }

int64_t dec(const common::Match& m, size_t group) {
    auto g = m.group(group);
    int64_t v = 0;
    if (g) std::from_chars(g->data(), g->data() + g->size(), v);
    return v;
}

uint64_t hex(const common::Match& m, size_t group) {
    auto g = m.group(group);
    uint64_t v = 0;
    if (g) std::from_chars(g->data(), g->data() + g->size(), v, 16);
    return v;
}

// What an indented "[0x..." line can be, told by the character after the hex digits:
// a frame "[0x...]" or a committed range "[0x... - 0x...]". Only saves pattern runs that
// cannot match; the patterns decide, except for FRAME_ASCII below.
enum class Indented { NONE, FRAME, FRAME_ASCII, RANGE };

// FRAME_ASCII: blanks, "[0x", hex digits, "]" and then an ASCII character. Such a line
// always matches the frame pattern (its "\s*.+" needs just one character after "]", and
// the line holds no newline), so the pattern is not run on it: frames are most of a detail
// report. Any other character after "]" (none, or a byte of a multi-byte or broken UTF-8
// sequence) is left to the pattern.
Indented indented_kind(std::string_view line) {
    if (line.empty() || !is_space(line.front())) return Indented::NONE;
    size_t i = 0;
    while (i < line.size() && is_space(line[i])) ++i;
    if (line.compare(i, 3, "[0x") != 0) return Indented::NONE;
    i += 3;
    size_t digits = i;
    while (i < line.size() && is_hex(line[i])) ++i;
    if (i == digits || i == line.size()) return Indented::NONE;
    if (line[i] != ']') return Indented::RANGE;
    bool ascii_next = i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) < 0x80;
    return ascii_next ? Indented::FRAME_ASCII : Indented::FRAME;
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

}  // namespace

// The line patterns begin with "^" and are run with search(): an anchor given at match time
// would make PCRE2 leave its JIT for the interpreter, several times slower on big reports.
NMTSummary NMTParser::parse(std::string_view text) {
    NMTSummary summary;
    text = strip(text);
    MemoryCategory* category = nullptr;
    VirtualMemoryRegion* region = nullptr;
    bool in_map = false, in_metadata = false, in_class_space = false;
    // Frames go to one store shared by the regions; `first_frame` is where the current
    // region's run begins.
    std::shared_ptr<FrameStore> store;
    size_t first_frame = 0;
    auto add_frame = [&](std::string_view frame) {
        if (!store) {
            store = std::make_shared<FrameStore>();
            store->text.reserve(text.size() - static_cast<size_t>(frame.data() - text.data()));  // an upper bound: pages not written stay free
        }
        store->text.append(frame);
        store->ends.push_back(store->text.size());
    };
    auto store_frames = [&] {
        size_t end = store ? store->ends.size() : 0;
        if (region && end > first_frame) region->stack_trace = StackTrace(store, first_frame, end - first_frame);
        first_frame = end;
    };

    size_t pos = 0;
    while (pos <= text.size() && !text.empty()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = rstrip(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        if (line.empty()) continue;

        if (!summary.pid && line.front() >= '0' && line.front() <= '9') {
            if (auto m = PID_PATTERN.search(line)) {
                summary.pid = dec(*m, 1);
                continue;
            }
        }
        if (line.starts_with("Total:")) {
            if (auto m = TOTAL_PATTERN.search(line)) {
                summary.total_reserved_kb = dec(*m, 1);
                summary.total_committed_kb = dec(*m, 2);
                continue;
            }
        }
        std::string_view trimmed = strip(line);
        if (trimmed == "Virtual memory map:") {
            in_map = true;
            summary.is_detail_mode = true;
            continue;
        }
        if (in_map) {
            if (line.starts_with("[0x")) {
                if (auto m = VM_REGION_PATTERN.search(line)) {
                    VirtualMemoryRegion r;
                    r.start_addr = hex(*m, 1);
                    r.end_addr = hex(*m, 2);
                    r.mem_type = m->str(3);
                    r.size_kb = dec(*m, 4);
                    r.category = std::string(strip(m->group(5).value_or("")));
                    store_frames();
                    summary.virtual_memory_regions.push_back(std::move(r));
                    region = &summary.virtual_memory_regions.back();
                    continue;
                }
            }
            Indented kind = indented_kind(line);
            if (kind == Indented::RANGE && region) {
                if (auto m = COMMITTED_REGION_PATTERN.search(line)) {
                    VirtualMemoryRegion sub;
                    sub.start_addr = hex(*m, 1);
                    sub.end_addr = hex(*m, 2);
                    sub.size_kb = dec(*m, 3);
                    sub.mem_type = "committed";
                    sub.category = region->category;
                    region->sub_regions.push_back(std::move(sub));
                    continue;
                }
            }
            if (kind == Indented::FRAME_ASCII || (kind == Indented::FRAME && STACK_TRACE_PATTERN.search(line))) {
                if (region) add_frame(trimmed);
                continue;
            }
        }
        if (line.front() == '-') {
            if (auto m = CATEGORY_PATTERN.search(line)) {
                MemoryCategory cat;
                cat.name = std::string(strip(m->str(1)));
                cat.reserved_kb = dec(*m, 2);
                cat.committed_kb = dec(*m, 3);
                std::string name = cat.name;
                summary.categories.set(name, std::move(cat));
                category = summary.categories.find(name);
                in_metadata = in_class_space = false;
                continue;
            }
        }
        // "((malloc=..." lines are JDK 23+ malloc sites of the detail section, not category figures.
        if (category && trimmed.starts_with("(") && !trimmed.starts_with("((")) {
            read_category_figures(*category, trimmed, in_metadata, in_class_space);
        }
    }
    store_frames();
    return summary;
}

}  // namespace nmt
