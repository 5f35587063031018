/*
 * Turns a finished MemoryReport into an HTML page. The one live read is read_report_context, which
 * takes command line, executable and cgroup limit from the process; build_report_html then works
 * only on that context and the report record. Its helpers each add their own sections to the one
 * page object passed along. A missing or non-numeric figure is mostly handed on as null, so that
 * it is not mistaken for a measured zero.
 */
#include "vorlan/report/report_html.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <unistd.h>

#include <fmt/format.h>

#include "common/cgroup.h"
#include "common/proc_utils.h"
#include "vorlan/report/memory_attribution.h"

namespace vorlan {
namespace {

using common::HtmlFact;
using common::HtmlJson;
using common::number_or_null;
using common::text_of;

// Limits at or above this are v1's way of saying there is none.
constexpr int64_t NO_LIMIT_FROM = int64_t{1} << 60;

// Reads to end of stream instead of asking for the size first, since files under /proc report a
// size of 0. A file that cannot be opened gives the same empty text as an empty one. The cut to
// 65536 bytes comes after the read, so it bounds the result and not the reading.
std::string read_small_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    if (!in) return text;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (text.size() > 64 * 1024) text.resize(64 * 1024);
    return text;
}

// Keyed by the member names of the rss_memory record. A key without an entry here is still shown,
// under its raw name, so a new part of the attribution does not vanish from the page.
const std::map<std::string, std::string>& attribution_labels() {
    static const std::map<std::string, std::string> labels = {
        {"JNIMemory", "JNI and other native memory (remainder)"},
        {"glibcCached", "glibc cached (freed, still resident)"},
        {"heap", "Java heap (resident)"},
        {"nonheap", "Non-heap pools"},
        {"buffer_pool", "Buffer pools"},
        {"nmtOther", "Other NMT categories"},
    };
    return labels;
}

// The collector named by the flags VM.flags lists.
std::string collector_of(const OrderedJson& flags) {
    // The order of this list decides the order of names when several flags are true: UseG1GC and
    // UseParallelGC both "true" give "G1, Parallel". With none true the result is "unknown".
    static const std::vector<std::pair<const char*, const char*>> collectors = {
        {"UseG1GC", "G1"},         {"UseParallelGC", "Parallel"},     {"UseSerialGC", "Serial"},
        {"UseZGC", "ZGC"},         {"UseShenandoahGC", "Shenandoah"}, {"UseConcMarkSweepGC", "CMS"},
        {"UseEpsilonGC", "Epsilon"}};
    std::string found;
    for (auto& [flag, name] : collectors) {
        auto it = flags.find(flag);
        // Flag values are compared as text; a JSON boolean true would not match. A flag listed as
        // "false" is passed over like an absent one.
        if (it != flags.end() && it->is_string() && it->get<std::string>() == "true")
            found += (found.empty() ? "" : ", ") + std::string(name);
    }
    return found.empty() ? "unknown" : found;
}

// The order here is the order of the facts on the page. Names the JVM did not list are skipped by
// the caller, so flags of other JVM releases can be added freely.
const std::vector<std::string>& flags_that_matter() {
    static const std::vector<std::string> names = {
        "MaxHeapSize",         "InitialHeapSize",      "MinHeapSize",       "MaxNewSize",
        "MaxMetaspaceSize",    "MaxDirectMemorySize",  "ReservedCodeCacheSize", "ThreadStackSize",
        "MaxRAMPercentage",    "InitialRAMPercentage", "UseContainerSupport", "AlwaysPreTouch",
        "ParallelGCThreads",   "ConcGCThreads",        "NativeMemoryTracking", "UseCompressedOops"};
    return names;
}

// The parts follow the member order of rss_memory, and VmRSS and the cgroup limit are marks to
// compare the stack with. Everything in the stack must be in bytes, while the process figures come
// in KB.
void add_attribution(common::HtmlReport& page, const MemoryReport& r, const ReportContext& context) {
    common::HtmlStack stack;
    stack.unit = "bytes";
    const auto& labels = attribution_labels();
    for (auto& [key, value] : r.rss_memory.items()) {
        auto it = labels.find(key);
        // A value that is not a number keeps its part, with null as the figure, so the gap stays
        // visible.
        stack.parts.push_back({"rss." + key, it != labels.end() ? it->second : key,
                               value.is_number() ? HtmlJson(value) : HtmlJson(nullptr), "bytes"});
    }
    // KB to bytes, to match the stack's unit: 2048 KB becomes 2097152.
    stack.marks.push_back({"vmrss", "VmRSS", HtmlJson(r.process.vm_rss_kb * 1024), "bytes"});
    if (context.cgroup_limit)
        stack.marks.push_back({"cgroup_limit", "cgroup memory limit", HtmlJson(*context.cgroup_limit), "bytes"});
    page.stack("Where the resident memory goes", stack);

    // The three process figures stay in KB and jvmUsedTotal is in bytes, so each fact carries its
    // own unit.
    page.facts("Process memory",
               {{"rss_total", "Resident (VmRSS)", r.process.vm_rss_kb, "kb"},
                {"rss_anon", "Anonymous (RssAnon)", r.process.rss_anon_kb, "kb"},
                {"rss_file", "File-backed (RssFile)", r.process.rss_file_kb, "kb"},
                {"jvm_used_total", "JVM's own total (jvmUsedTotal)", number_or_null(r.jvm_memory, "jvmUsedTotal"),
                 "bytes"}});
}

// NMT committed beside resident per category, from the formatted record's NMT fields.
void add_nmt(common::HtmlReport& page, const MemoryReport& r) {
    // Without an NMT mode neither the chart nor the table is added.
    if (!r.nmt_mode) return;
    common::HtmlChart chart;
    chart.x_label = "NMT category";
    chart.y_label = "size";
    chart.y_unit = "kb";
    chart.series = {{"committed", "bars"}, {"resident", "bars-inner"}};
    // Column 0 holds the x positions, columns 1 and 2 the committed and resident values in the
    // order of the series above. The lambda below pushes to all three together, which keeps them
    // equally long.
    chart.columns.resize(3);
    std::vector<std::vector<HtmlJson>> rows;
    // The heap stays out of the chart, where it would flatten every other category.
    auto add = [&](const std::string& name, const OrderedJson& record) {
        // Only records with NMT fields qualify; pools that NMT said nothing about have no
        // committed_kb and are left out.
        if (!record.is_object() || !record.contains("committed_kb")) return;
        const HtmlJson committed = number_or_null(record, "committed_kb");
        const HtmlJson resident = number_or_null(record, "rss_kb");
        // The row is added before the heap is turned away, so the heap appears in the table though
        // not in the chart.
        rows.push_back({name, committed, number_or_null(record, "reserved_kb"), resident});
        if (name == "heap") return;
        // The position is taken before the name is appended, so it equals the index the name is
        // about to get: 0 for the first category, 1 for the second.
        chart.columns[0].push_back(static_cast<int64_t>(chart.x_categories.size()));
        chart.x_categories.push_back(name);
        chart.columns[1].push_back(committed);
        chart.columns[2].push_back(resident);
    };
    // The report is const, and operator[] on a const JSON object must not be given a missing key,
    // hence the contains checks.
    if (r.formatted.contains("heap")) add("heap", r.formatted["heap"]);
    if (r.formatted.contains("nonheap"))
        for (auto& [name, record] : r.formatted["nonheap"].items()) add(name, record);
    page.chart(fmt::format("Native Memory Tracking ({}): committed and resident outside the heap", *r.nmt_mode), chart);
    page.table("NMT per category", {"Category", "Committed", "Reserved", "Resident"}, {"", "kb", "kb", "kb"}, rows);
}

// Three cases: figures give a stack and facts, an empty record with a reason gives a note, and an
// empty record without one adds nothing.
void add_glibc(common::HtmlReport& page, const MemoryReport& r) {
    if (r.glibc.empty()) {
        if (!r.glibc_unavailable.empty()) page.notes("glibc malloc arenas", {r.glibc_unavailable});
        return;
    }
    const auto& g = r.glibc;
    common::HtmlStack stack;
    stack.unit = "bytes";
    // The resident memory in use and the two kinds of free memory form the stack; the arena RSS is
    // a separate mark, read from the record and not summed here.
    stack.parts = {{"glibc.in_use_rss", "in use (resident)", number_or_null(g, "glibcInUseRss"), "bytes"},
                   {"glibc.trimmable", "free, trimmable", number_or_null(g, "glibcTrimmable"), "bytes"},
                   {"glibc.non_trimmable", "free, not trimmable", number_or_null(g, "glibcNonTrimmable"), "bytes"}};
    stack.marks = {{"glibc.arena_rss", "arena RSS", number_or_null(g, "glibcArenaRss"), "bytes"}};
    page.stack("glibc malloc arenas: resident memory", stack);
    page.facts("glibc malloc arenas",
               {{"glibc.version", "glibc version", g.value("glibcVersion", OrderedJson()), ""},
                {"glibc.arenas", "arenas", number_or_null(g, "arenaCount"), "count"},
                {"glibc.heaps", "heaps", number_or_null(g, "heapCount"), "count"},
                {"glibc.system", "arena size (system_bytes)", number_or_null(g, "glibcSystemBytes"), "bytes"},
                {"glibc.in_use", "in use (in_use_bytes)", number_or_null(g, "glibcInUseBytes"), "bytes"},
                {"glibc.free", "free (free_bytes)", number_or_null(g, "glibcFreeBytes"), "bytes"},
                {"glibc.mmap", "mmapped (mmapped_mem)", number_or_null(g, "glibcMmapBytes"), "bytes"},
                {"glibc.cached", "cached, estimated", number_or_null(g, "glibcCachedEstimated"), "bytes"}});
}

// Heap and buffer pools are read from the JVM record, the non-heap section from the formatted
// record, which also carries the NMT categories.
void add_pools(common::HtmlReport& page, const MemoryReport& r) {
    auto pool_rows = [](const OrderedJson& section) {
        std::vector<std::vector<HtmlJson>> rows;
        // A missing section arrives as null and yields no rows; its table is still added, with
        // headers only. Members that are not objects are skipped, since only a pool record has
        // used, total and max.
        if (!section.is_object()) return rows;
        for (auto& [name, pool] : section.items())
            if (pool.is_object())
                rows.push_back({name, number_or_null(pool, "used"), number_or_null(pool, "total"),
                                number_or_null(pool, "max")});
        return rows;
    };
    const std::vector<std::string> headers = {"Pool", "Used", "Committed", "Max"};
    const std::vector<std::string> units = {"", "bytes", "bytes", "bytes"};
    page.table("Heap pools", headers, units, pool_rows(r.jvm_memory.value("heap", OrderedJson())));
    page.table("Non-heap", headers, units, pool_rows(r.formatted.value("nonheap", OrderedJson())));
    page.table("Buffer pools", headers, units, pool_rows(r.jvm_memory.value("buffer_pool", OrderedJson())));

    std::vector<std::vector<HtmlJson>> classes;
    // Each row must be an object, because value() throws a type error on anything else.
    if (r.heap_instances.contains("instanceData"))
        for (const auto& row : r.heap_instances["instanceData"])
            classes.push_back({text_of(row.value("className", OrderedJson())), number_or_null(row, "instances"),
                               number_or_null(row, "bytes")});
    page.table("Largest classes on the heap", {"Class", "Instances", "Size"}, {"", "count", "bytes"}, classes);

    // Counts go through text_of here, so they are shown as they came, without a unit.
    std::vector<std::vector<HtmlJson>> loaders;
    for (const auto& row : r.class_loaders)
        loaders.push_back({text_of(row.value("classLoaderName", OrderedJson())),
                           text_of(row.value("loadedCount", OrderedJson())),
                           text_of(row.value("numberOfInstance", OrderedJson()))});
    page.table("Class loaders", {"Class loader", "Loaded classes", "Instances"}, {"", "", ""}, loaders);
}

}  // namespace

// The three reads do not depend on each other: a failed one leaves its own field empty and the
// rest are still tried.
ReportContext read_report_context(int pid) {
    ReportContext c;
    const std::string proc = common::host_path("/proc/" + std::to_string(pid));
    c.command_line = read_small_file(proc + "/cmdline");
    while (!c.command_line.empty() && c.command_line.back() == '\0') c.command_line.pop_back();
    // The kernel ends each argument with a NUL. The trailing ones are dropped first, or they would
    // turn into blanks at the end: "java\0-jar\0a.jar\0" becomes "java -jar a.jar".
    for (char& ch : c.command_line)
        if (ch == '\0') ch = ' ';
    char buf[4096];
    // readlink writes no terminating NUL, so the returned length is what bounds the text. On
    // failure it is -1 and the field stays empty; a path above 4095 bytes is cut.
    ssize_t n = ::readlink((proc + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0) c.executable.assign(buf, static_cast<size_t>(n));
    try {
        const auto cgroups = common::find_process_cgroups(pid, common::root_path());
        if (const auto& dir = cgroups.memory_dir()) {
            auto limit = common::read_memory_limit(*dir, cgroups.version == common::CgroupVersion::v1);
            // Zero, negative and huge values all count as no limit, under either cgroup version.
            // 536870912 (512 MiB) is kept, while 9223372036854771712, which v1 gives when
            // unlimited, lies above 2^60 and is dropped.
            if (limit && *limit > 0 && *limit < NO_LIMIT_FROM) c.cgroup_limit = limit;
        }
    } catch (const std::exception&) {
        // No limit is shown when the cgroup cannot be read.
    }
    c.generated_at =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return c;
}

// Reads nothing from the process itself, so a fixed report and context are enough to build a page.
common::HtmlReport build_report_html(const MemoryReport& r, const ReportContext& context) {
    common::HtmlReport page(fmt::format("Memory of Java process {}", r.pid), context.command_line);
    std::vector<HtmlFact> identity = {
        {"pid", "pid", r.pid, "count"},
        {"executable", "executable", context.executable, ""},
        {"command_line", "command line", context.command_line, ""},
        {"collector", "collector", collector_of(r.flags), ""},
        {"nmt_mode", "Native Memory Tracking", r.nmt_mode ? HtmlJson(*r.nmt_mode) : HtmlJson("off"), ""},
        {"generated_at", "report time", context.generated_at, "time"}};
    // The pair holds the pod summary first and the container summary second. The pod's name comes
    // from pod_name, the container's from its summary.
    if (r.pod) {
        identity.push_back({"pod", "pod", r.pod_name, ""});
        identity.push_back({"container", "container", r.pod->second.name, ""});
    }
    page.facts("JVM", identity);

    add_attribution(page, r, context);
    add_nmt(page, r);
    add_glibc(page, r);
    add_pools(page, r);

    // Walks the chosen names, not the flags, so the facts keep the order of flags_that_matter.
    std::vector<HtmlFact> key_flags;
    for (const auto& name : flags_that_matter())
        if (auto it = r.flags.find(name); it != r.flags.end()) key_flags.push_back({"flag." + name, name, *it, ""});
    page.facts("Flags that matter", key_flags);
    std::vector<std::vector<HtmlJson>> all_flags;
    // Here the order is that of the flags record, and values become text whatever their JSON type.
    for (auto& [name, value] : r.flags.items()) all_flags.push_back({name, text_of(value)});
    page.table("All flags (VM.flags)", {"Flag", "Value"}, {"", ""}, all_flags);
    return page;
}

}  // namespace vorlan
