/*
 * Sends diagnostic commands to one JVM through the attach tool and turns the text answers into
 * heap figures, collector entries and recording outcomes. Commands leave through run_jcmd, which
 * folds a missing tool, a failed exit and a caught exception into one result type; the convenience
 * methods then reduce that to text, a flag or an optional. The parsers are static, read the text
 * line by line and need no JVM. The patterns are shared constants and a collector does not change
 * after construction, so a recording's start, check and stop are tied together only by its name in
 * the JVM.
 */
#include "teskel/channels/jcmd_channel.h"

#include <array>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "common/jattach.h"
#include "common/logging.h"
#include "common/pattern.h"
#include "common/text.h"

namespace teskel {
namespace {

using json = nlohmann::ordered_json;
using common::Pattern;

common::Logger logger() { return common::get_logger("teskel"); }

// The patterns pass digits only, so a failed conversion means a number too large for int64_t; it
// counts as 0 instead of raising an error.
int64_t to_i64(std::string_view digits) { return common::to_number<int64_t>(digits).value_or(0); }

// ---- GC.heap_info patterns, compiled once ----
const Pattern& total_used_re() {
    // A local static is built on the first call, and C++ runs that initialisation once even when
    // two threads arrive together. Group 1 is the committed size, group 2 the used size.
    static const Pattern p(R"(total\s+(\d+)K[,\s]+used\s+(\d+)K)", Pattern::IGNORECASE);
    return p;
}
const Pattern& used_re() {
    static const Pattern p(R"(used\s+(\d+)K)", Pattern::IGNORECASE);
    return p;
}
const Pattern& percent_used_re() {
    static const Pattern p(R"((\d+)K[,\s]+(\d+)%\s+used)", Pattern::IGNORECASE);
    return p;
}
const Pattern& metaspace_re() {
    // The lazy gap before "committed" skips a capacity figure where one is printed: "Metaspace
    // used 3000K, capacity 4486K, committed 4864K" gives 3000 and 4864.
    static const Pattern p(R"(Metaspace\s+used\s+(\d+)K.*?committed\s+(\d+)K)", Pattern::IGNORECASE);
    return p;
}
const Pattern& g1_total_re() {
    static const Pattern p(R"((?:garbage-first heap|G1 Heap)\s+total\s+(\d+)K[,\s]+used\s+(\d+)K)", Pattern::IGNORECASE);
    return p;
}
// JDK 21 and later: "garbage-first heap   total reserved 262144K, committed 221184K, used 53113K".
const Pattern& g1_total_reserved_re() {
    // The groups stand in the same order as in g1_total_re, committed then used, so one piece of
    // code reads both forms. The reserved figure is matched but not captured.
    static const Pattern p(
        R"((?:garbage-first heap|G1 Heap)\s+total\s+reserved\s+\d+K[,\s]+committed\s+(\d+)K[,\s]+used\s+(\d+)K)",
        Pattern::IGNORECASE);
    return p;
}
// Single-generation heaps print their totals in M: ZGC "ZHeap used 152M, capacity 256M, ..." and
// Shenandoah " 256M max, 256M soft max, 256M committed, 186M used". They are heap totals
// without generations all the same.
const Pattern& unsplit_heap_totals_re() {
    // Used as a yes/no test only. The sizes may be in M or G while HeapStructured holds KB, so no
    // number is taken from these lines.
    static const Pattern p(R"(ZHeap\s+used\s+\d+[KMG]\b|\d+[KMG]\s+committed[,\s]+\d+[KMG]\s+used)");
    return p;
}
const Pattern& g1_young_re() {
    // Takes the size, not the region count: "20 young (20480K)" has 20 in group 1 and 20480 in
    // group 2.
    static const Pattern p(R"((\d+)\s+young\s+\((\d+)K\))", Pattern::IGNORECASE);
    return p;
}

enum class Region { None, Young, YoungSubSpace, Old, Ignored };

// Case-sensitive substrings. "def new generation" and "tenured generation" are what JDK 17's
// Serial collector prints (older JDKs printed DefNew and Tenured).
constexpr std::array<std::string_view, 7> YOUNG_NAMES = {
    "PSYoungGen", "G1 Young Generation", "ParNew", "par new generation", "DefNew", "G1 Heap", "def new generation"};
constexpr std::array<std::string_view, 2> YOUNG_SUB_SPACES = {"Eden Space", "From Space"};
constexpr std::array<std::string_view, 6> OLD_NAMES = {
    "ParOldGen", "G1 Old Generation", "CMS", "Tenured", "concurrent mark-sweep generation", "tenured generation"};
constexpr std::string_view TO_SPACE = "To Space";

// The JVM prints at most one region name per line; when a line held two, the first kind in
// the order young, young sub-space, old, To Space counts.
Region region_of(std::string_view line) {
    auto any = [&](const auto& names) {
        for (auto name : names) {
            if (line.find(name) != std::string_view::npos) return true;
        }
        return false;
    };
    if (any(YOUNG_NAMES)) return Region::Young;
    if (any(YOUNG_SUB_SPACES)) return Region::YoungSubSpace;
    if (any(OLD_NAMES)) return Region::Old;
    if (line.find(TO_SPACE) != std::string_view::npos) return Region::Ignored;
    return Region::None;
}

constexpr std::array<std::string_view, 9> COLLECTOR_NAMES = {
    "PSYoungGen", "ParOldGen", "G1 Young Generation", "G1 Old Generation", "ParNew", "CMS", "DefNew", "Tenured", "ZGC"};

// JFR.stop answers "Stopped recording "x", 325.5 kB written to:", an empty line and the path
// (JDK 11 and later); older answers wrote "Written to" and the path on one line.
const Pattern& written_to_re() {
    // The raw string needs the delimiter "re" because the pattern itself contains a parenthesis
    // followed by a quote. The blanks after the colon may span line ends, so the path is found
    // below an empty line too; it ends at the next blank or quote.
    static const Pattern p(R"re(written to:?\s+"?([^"\s]+)"?)re", Pattern::IGNORECASE);
    return p;
}

// The JFR commands answer with exit status 0 also when they refused (a settings file that cannot
// be read or parsed, an unknown recording name): only their text tells.
bool jfr_started(const JcmdResult& r) { return r.success && r.output.find("Started recording") != std::string::npos; }
bool jfr_stopped(const JcmdResult& r) { return r.success && r.output.find("Stopped recording") != std::string::npos; }

}  // namespace

json CollectorEntry::to_json() const {
    json j = json::object();
    j["name"] = name;
    j["collection_count"] = collection_count;
    j["collection_time_ms"] = collection_time_ms;
    j["info_line"] = info_line;
    return j;
}

json HeapSnapshot::to_json() const {
    json j = json::object();
    j["heap_info"] = heap_info;
    return j;
}

json GcStatsSnapshot::to_json() const {
    json j = json::object();
    j["gc_collectors"] = json::array();
    // The array is created before the loop so that a snapshot without collectors prints [] and not
    // null.
    for (const auto& entry : gc_collectors) j["gc_collectors"].push_back(entry.to_json());
    j["heap_info_text"] = heap_info_text;
    return j;
}

json HeapStructured::to_json() const {
    json j = json::object();
    j["young_used_kb"] = young_used_kb;
    j["young_committed_kb"] = young_committed_kb;
    j["old_used_kb"] = old_used_kb;
    j["old_committed_kb"] = old_committed_kb;
    j["metaspace_used_kb"] = metaspace_used_kb;
    j["metaspace_committed_kb"] = metaspace_committed_kb;
    return j;
}

// The lookup runs only when no path was given, and only here: if it finds nothing, this
// collector's commands keep failing even if the tool appears later.
JcmdCollector::JcmdCollector(int pid, std::optional<std::string> jattach_path)
    : pid_(pid), jattach_path_(jattach_path ? std::move(jattach_path) : common::get_jattach_path()) {}

JcmdResult JcmdCollector::run_jcmd(const std::string& command, double timeout_seconds) const {
    JcmdResult result;
    std::error_code ec;
    // The error_code overload keeps a file system error from throwing outside the try block below;
    // such an error reads as a missing tool.
    if (!jattach_path_ || !std::filesystem::exists(*jattach_path_, ec)) {
        result.error = "jattach binary not found";
        return result;
    }
    try {
        auto run = common::run_jattach(*jattach_path_, pid_, {"jcmd", command}, timeout_seconds);
        result.code = run.code;
        result.timed_out = run.timed_out;
        result.success = run.code == 0;
        result.output = common::strip_attach_header(run.out);
        result.error = run.err;
    } catch (const std::exception& e) {
        // Starts again from the defaults, because the exception may come after success and code
        // were already set; without the reset a failure could carry success = true.
        result = JcmdResult{};
        result.error = e.what();
    }
    return result;
}

std::string JcmdCollector::get_vm_version() const {
    auto r = run_jcmd("VM.version");
    return r.success ? r.output : "";
}

std::string JcmdCollector::get_vm_flags() const {
    auto r = run_jcmd("VM.flags");
    return r.success ? r.output : "";
}

std::string JcmdCollector::get_heap_info() const {
    auto r = run_jcmd("GC.heap_info");
    return r.success ? r.output : "";
}

HeapSnapshot JcmdCollector::get_heap_info_snapshot() const { return HeapSnapshot{get_heap_info()}; }

// Text and entries come from a single command, so they describe the same moment. A failed command
// gives "" and therefore no entries.
GcStatsSnapshot JcmdCollector::get_gc_stats_snapshot() const {
    GcStatsSnapshot snapshot;
    snapshot.heap_info_text = get_heap_info();
    snapshot.gc_collectors = parse_gc_collectors(snapshot.heap_info_text);
    return snapshot;
}

std::vector<CollectorEntry> JcmdCollector::parse_gc_collectors(std::string_view heap_info_text) {
    std::vector<CollectorEntry> entries;
    common::for_each_line(heap_info_text, [&](std::string_view raw) {
        std::string_view line = common::strip(raw);
        if (line.empty()) return;
        // The first name in list order wins and ends the work on this line, so a line yields at
        // most one entry. Two lines with the same name yield two entries.
        for (auto name : COLLECTOR_NAMES) {
            if (line.find(name) != std::string_view::npos) {
                CollectorEntry entry;
                entry.name = std::string(name);
                entry.info_line = std::string(line);
                entries.push_back(std::move(entry));
                return;
            }
        }
    });
    return entries;
}

HeapStructured JcmdCollector::parse_heap_info_structured(std::string_view text) {
    HeapStructured h;
    bool sub_seen = false;
    int64_t sub_used = 0, sub_committed = 0;
    bool g1_totals = false;
    int64_t g1_committed = 0, g1_used = 0;
    // Optional, so that a young size of 0K that was printed differs from no young line at all;
    // only a printed one allows the split at the end.
    std::optional<int64_t> g1_young;
    // Remembers that some heap total was seen, which later separates "generations unknown" from
    // "no heap text".
    bool heap_totals = false;

    common::for_each_line(text, [&](std::string_view raw) {
        std::string_view line = common::strip(raw);
        if (line.empty()) return;
        if (auto m = metaspace_re().search(line)) {
            h.metaspace_used_kb = to_i64(*m->group(1));
            h.metaspace_committed_kb = to_i64(*m->group(2));
            return;
        }
        // Must come before region_of: "G1 Heap" is also among the young names, and the whole heap
        // would otherwise be booked as young.
        auto g1 = g1_total_re().search(line);
        if (!g1) g1 = g1_total_reserved_re().search(line);
        if (g1) {
            g1_totals = true;
            g1_committed = to_i64(*g1->group(1));
            g1_used = to_i64(*g1->group(2));
            heap_totals = true;
            return;
        }
        // The young size is accepted only after the G1 totals line, since it is meaningful only as
        // a share of that total.
        if (g1_totals) {
            if (auto m = g1_young_re().search(line)) {
                g1_young = to_i64(*m->group(2));
                return;
            }
        }
        const Region region = region_of(line);
        auto total_used = total_used_re().search(line);
        // A line without a known region adds no figures, but a total on it still proves that the
        // text describes a heap.
        if (region == Region::None) {
            if (total_used || unsplit_heap_totals_re().test(line)) heap_totals = true;
            return;
        }
        std::optional<int64_t> used;
        int64_t committed = 0;
        if (total_used) {
            committed = to_i64(*total_used->group(1));
            used = to_i64(*total_used->group(2));
            heap_totals = true;
        } else if (auto pct = percent_used_re().search(line)) {
            // This form prints a size and a fill level: "1000K, 25% used" gives 1000 * 25 / 100 =
            // 250. Multiplying first keeps the precision, and saturation keeps a huge size from
            // overflowing. Committed stays 0.
            used = common::saturating_mul(to_i64(*pct->group(1)), to_i64(*pct->group(2))) / 100;
        } else if (auto u = used_re().search(line)) {
            used = to_i64(*u->group(1));
        }
        // A line that names a region without a used figure must not overwrite values read earlier
        // with zeros.
        if (!used) return;
        switch (region) {
            case Region::Young:
                h.young_used_kb = *used;
                h.young_committed_kb = committed;
                break;
            case Region::YoungSubSpace:
                sub_seen = true;
                // Sub-spaces add up, whereas a generation line replaces the earlier value.
                sub_used = common::saturating_add(sub_used, *used);
                sub_committed = common::saturating_add(sub_committed, committed);
                break;
            case Region::Old:
                h.old_used_kb = *used;
                h.old_committed_kb = committed;
                break;
            case Region::Ignored:
            case Region::None:
                break;
        }
    });

    // The sum stands in only when no generation line gave a used size, so nothing is counted
    // twice. Eden Space with total 8192K, used 1000K and From Space with total 1024K, used 500K
    // give 1500 used and 9216 committed.
    if (sub_seen && h.young_used_kb == 0) {
        h.young_used_kb = sub_used;
        h.young_committed_kb = sub_committed;
    }
    // G1 prints one total, so old is what young leaves: 53113K used with 20480K young gives 32633K
    // old. The committed size is not split in the text, so both generations carry that of the
    // whole heap and must not be added together.
    if (g1_totals && g1_young && h.young_used_kb == 0 && h.old_used_kb == 0) {
        h.young_used_kb = *g1_young;
        h.young_committed_kb = g1_committed;
        // The young size may exceed the used total; the floor at 0 keeps a negative number from
        // being taken for the -1 marker.
        h.old_used_kb = std::max<int64_t>(0, g1_used - *g1_young);
        h.old_committed_kb = g1_committed;
    }
    // Has to run last, after both fallbacks have had their chance to fill the generations. An
    // empty text leaves heap_totals false and keeps its zeros; the metaspace figures are not
    // touched.
    if (heap_totals && h.young_used_kb == 0 && h.old_used_kb == 0) {
        h.young_used_kb = h.young_committed_kb = h.old_used_kb = h.old_committed_kb = -1;
    }
    return h;
}

bool JcmdCollector::start_jfr(const std::string& output_file, int64_t duration_seconds,
                              const std::vector<std::string>& /*events*/,
                              const std::optional<std::string>& settings_file) const {
    std::vector<std::string> candidates;
    if (settings_file) candidates.push_back(*settings_file);
    // The preset comes last, so it is tried only when the given file was refused, or at once when
    // there is none.
    candidates.push_back(JFR_FALLBACK_SETTINGS);
    for (const auto& settings : candidates) {
        auto r = run_jcmd(fmt::format("JFR.start name={} duration={}s maxsize=64m filename={} settings={}",
                                      JFR_RECORDING_NAME, duration_seconds, output_file, settings));
        if (jfr_started(r)) {
            logger()->info("jcmd: JFR.start succeeded with settings={} for pid {}", settings, pid_);
            return true;
        }
        // A refusal can exit with 0, and then the reason stands in the output and not in the error
        // text.
        logger()->warn("jcmd: JFR.start settings={} failed: {}, trying fallback", settings,
                       r.success ? r.output : r.error);
    }
    return false;
}

std::optional<std::string> JcmdCollector::stop_jfr(const std::string& name) const {
    auto r = run_jcmd(fmt::format("JFR.stop name={}", name));
    if (!jfr_stopped(r)) {
        logger()->warn("jcmd: JFR.stop failed: {}", r.success ? r.output : r.error);
        return std::nullopt;
    }
    logger()->info("jcmd: JFR recording stopped: {}", r.output);
    // Nothing is returned both for a failed stop and for a stop whose answer names no file; only
    // the log tells the two apart.
    if (auto m = written_to_re().search(r.output)) return m->str(1);
    return std::nullopt;
}

std::optional<bool> JcmdCollector::jfr_recording_listed(const std::string& name) const {
    auto r = run_jcmd("JFR.check", JFR_CHECK_TIMEOUT_SECONDS);
    // Nothing means the state is unknown. It must not be read as false, which says that the JVM
    // answered and did not list the recording.
    if (!r.success) return std::nullopt;
    return lists_recording(r.output, name);
}

bool JcmdCollector::lists_recording(std::string_view check_text, std::string_view name) {
    bool listed = false;
    // Returning true goes on to the next line, false ends the walk. Ending at the first match
    // matters because listed is assigned anew for each recording line.
    common::for_each_line(check_text, [&](std::string_view raw) {
        std::string_view line = common::strip(raw);
        if (!line.starts_with("Recording ")) return true;
        const size_t at = line.find(": name=");
        if (at == std::string_view::npos) return true;
        // 7 is the length of ": name=". From "Recording 1: name=quenlo_teskel duration=30s" this
        // leaves "quenlo_teskel duration=30s".
        std::string_view rest = line.substr(at + 7);
        // Names may share a prefix: the name ends at a blank or the line's end.
        listed = rest.starts_with(name) && (rest.size() == name.size() || rest[name.size()] == ' ');
        return !listed;
    });
    return listed;
}

}  // namespace teskel
