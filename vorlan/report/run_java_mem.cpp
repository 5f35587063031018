// Collection of the three views at once and assembly of the report.
#include <chrono>
#include <exception>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <unistd.h>

#include <fmt/format.h>

#include "common/cli_document.h"
#include "common/logging.h"
#include "tramsel/arena_reader.h"
#include "tramsel/errors.h"
#include "tramsel/log.h"
#include "tramsel/malloc_stats.h"
#include "vorlan/arthas/arthas_client.h"
#include "vorlan/report/memory_attribution.h"
#include "vorlan/report/memory_report.h"
#include "vorlan/report/report_html.h"
#include "vorlan/vorlan_app.h"

namespace vorlan {
namespace {

// Seconds since the Unix epoch, as a double. The timer prints this reading as a timestamp and also
// subtracts two of them, so a logged duration follows any adjustment of the system clock made in
// between.
double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Logs "<tag> Start collecting at ..." now and the end line with the duration when it goes away.
class CollectorTimer {
public:
    // The parameter has been moved from by the time the body runs, so the message must use the
    // member tag_, not tag.
    explicit CollectorTimer(std::string tag) : tag_(std::move(tag)), start_(wall_seconds()) {
        common::get_logger("vorlan")->info("{} Start collecting at {:.6f}", tag_, start_);
    }
    // Being a destructor, this also runs when a collector leaves by an exception, so a failed
    // collection still gets its end line. A start of 10.0 and an end of 10.25 print as 250.000ms.
    ~CollectorTimer() {
        double end = wall_seconds();
        common::get_logger("vorlan")->info("{} End collecting at {:.6f}, duration: {:.3f}ms", tag_, end,
                                           (end - start_) * 1000.0);
    }

private:
    std::string tag_;
    double start_;
};

struct ProcessView {
    std::vector<common::SmapsSegment> segments;
    common::ProcessRss rss;
};

struct JvmView {
    OrderedJson memory;
    NmtInfo nmt;
    // Either the map the caller handed in through the scope or a fresh answer from the client.
    HeapVmaMap heap_addresses;
    // Supplementary: the flags, the top heap classes and the class loaders.
    OrderedJson flags = OrderedJson::object();
    OrderedJson heap_instances = OrderedJson::object();
    OrderedJson class_loaders = OrderedJson::array();
};

// The collectors run side by side. The sanitizer runtime of GCC 12 has no fork handlers for its
// allocator: a namespace child forked by the agent requests while another thread allocates can
// inherit a held allocator lock and hang until its time-out. Sanitized builds therefore run the
// collectors one after another, when their results are asked for.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto COLLECTORS = std::launch::deferred;
#else
// Tasks start at once on threads of their own. Under the deferred policy they run inside get()
// instead, so code below has to be correct both ways: each future must be asked for its result, or
// its work might never happen.
constexpr auto COLLECTORS = std::launch::async;
#endif

// The two reads always overlap, whatever COLLECTORS says, and see the process at slightly
// different moments, so segment sums and the RSS need not match exactly. If the smaps read throws,
// the other future's destructor still waits for its thread before the exception reaches the
// caller.
ProcessView collect_process(int pid) {
    CollectorTimer timer("[Process Memory]");
    auto smaps = std::async(std::launch::async, [pid] { return common::parse_smaps_file(pid); });
    auto rss = std::async(std::launch::async, [pid] { return common::get_process_rss(pid); });
    ProcessView view;
    view.segments = smaps.get();
    view.rss = rss.get();
    return view;
}

// A supplementary query that fails leaves its part empty.
template <class Fn>
void supplementary(Fn&& fn) {
    // Callers assign to the view inside fn, after both the query and its conversion have
    // succeeded. A throw from either therefore leaves the member's default, an empty object or
    // array, in place.
    try {
        fn();
    } catch (const std::exception& e) {
        common::get_logger("vorlan")->warn("Get supplementary info failed: {}", e.what());
    }
}

// Two chains at once: the agent's answers, and the attach tool's commands, which the JVM's single
// attach listener takes one after another anyway. A failed memory query fails the view once both
// have ended.
JvmView collect_jvm(Arthas& client, const CollectionScope& scope) {
    CollectorTimer timer("[JVM Memory]");
    JvmView view;
    // The task fills nmt, heap_addresses, flags and heap_instances while this thread fills memory
    // and class_loaders. No lock is needed as long as the two sets of members stay disjoint. The
    // view is declared before the future, so it outlives the task on every path. The client is
    // used from both threads.
    auto through_jattach = std::async(COLLECTORS, [&client, &scope, &view] {
        view.nmt = client.get_nmt_info();
        // A map supplied by the caller saves a query. Like the NMT query above, this one is not
        // wrapped in supplementary(), so its failure fails the whole view.
        view.heap_addresses = scope.heap_addresses ? *scope.heap_addresses : client.get_heap_vma_addr();
        if (!scope.supplementary) return;
        supplementary([&] { view.flags = to_json(client.get_jvm_flags()); });
        supplementary([&] { view.heap_instances = to_json(client.get_heap_instances_memory(10)); });
    });
    // Holds a failure of this chain until the other one has been collected. Leaving at once would
    // skip the deferred task altogether.
    std::exception_ptr failure;
    try {
        view.memory = client.get_jvm_memory();
        if (scope.supplementary) supplementary([&] { view.class_loaders = to_json(client.get_class_loader_info(10)); });
    } catch (...) {
        failure = std::current_exception();
    }
    // Rethrows a failure of the attach chain, which therefore wins over the one saved above when
    // both chains fail.
    through_jattach.get();
    if (failure) std::rethrow_exception(failure);
    return view;
}

// Three outcomes are possible: stats present, stats absent with a reason, or both empty after some
// other failure.
struct MallocView {
    std::optional<tramsel::MallocStatsResult> stats;
    std::string not_glibc;  // why there are none when the process's malloc is not glibc's
};

MallocView collect_malloc(int pid) {
    auto log = common::get_logger("vorlan");
    log->info("Collecting glibc malloc stats using tramsel");
    CollectorTimer timer("[Ptmalloc Stats]");
    MallocView view;
    try {
        // Gives tramsel the level of the vorlan logger before it does any work, so both show the
        // same amount of detail.
        tramsel::set_log_level(log->level());
        view.stats = tramsel::get_stats(pid, /*use_pagemap=*/true, /*show_arena=*/false, /*show_heaps=*/false,
                                        /*show_cpu=*/true);
    } catch (const tramsel::GlibcMallocNotInUse& e) {
        log->warn("Failed to get ptmalloc stats: {}", e.what());
        // The reason is kept apart from the logged text because the report carries it on as
        // glibc_unavailable. The general handler below leaves it empty.
        view.not_glibc = e.reason();
    } catch (const std::exception& e) {
        log->warn("Failed to get ptmalloc stats: {}", e.what());
    }
    return view;
}

}  // namespace

// Starts the three collectors, waits for them, then merges their views. The process and JVM views
// are required and a failure in either ends in an exception. The malloc view is optional, and
// without it the report simply lacks the glibc figures.
MemoryReport collect_memory_report(int pid, Arthas& client, const CollectionScope& scope) {
    auto log = common::get_logger("vorlan");

    auto process_f = std::async(COLLECTORS, [pid] { return collect_process(pid); });
    auto jvm_f = std::async(COLLECTORS, [&client, &scope] { return collect_jvm(client, scope); });
    auto malloc_f = std::async(COLLECTORS, [pid] { return collect_malloc(pid); });

    // Wait for all three before passing a failure on.
    std::optional<ProcessView> process;
    std::optional<JvmView> jvm;
    MallocView malloc_view;
    std::string failure;
    try {
        process = process_f.get();
    } catch (const std::exception& e) {
        // Keeps the first message, so a process failure hides a later JVM failure.
        if (failure.empty()) failure = e.what();
    }
    try {
        jvm = jvm_f.get();
    } catch (const std::exception& e) {
        if (failure.empty()) failure = e.what();
    }
    // Not guarded like the two above, because collect_malloc already turns standard exceptions
    // into an empty view.
    malloc_view = malloc_f.get();
    const auto& mstats = malloc_view.stats;
    if (!failure.empty()) {
        log->error("Get memory info failed: {}", failure);
        // Only the text survives: callers see a runtime_error whatever type the collector threw.
        throw std::runtime_error(failure);
    }

    MemoryReport report;
    report.pid = pid;
    // Copied, not moved, since get_heap_real_usage below still reads the map from the JVM view.
    report.heap_addresses = jvm->heap_addresses;
    report.jvm_memory = std::move(jvm->memory);
    report.process = process->rss;
    report.nmt_mode = jvm->nmt.mode;
    report.glibc_unavailable = malloc_view.not_glibc;
    // Declared outside the try block because calculate_rss_memory needs them after it, even when a
    // step inside has thrown. They then keep zero and "no result", or whatever had been computed
    // so far.
    int64_t heap_resident_kb = 0;
    std::optional<nmt::NMTResult> nmt_result;

    try {
        // A first formatting without NMT, which stands when NMT is off or its text cannot be
        // parsed.
        report.formatted = format_jvm_memory(report.jvm_memory, nullptr);
        auto real = get_heap_real_usage(process->segments, jvm->heap_addresses);
        heap_resident_kb = real.value_or(0);
        // Falls back to the used heap the JVM reports when smaps gives no resident size or zero.
        // The record is in bytes and the variable in kB: 536870912 / 1024 = 524288.
        if (heap_resident_kb == 0) heap_resident_kb = record_int(report.jvm_memory["heap"], "used") / 1024;
        if (report.nmt_mode) {
            try {
                // The NMT text is moved away here, so it can be parsed once. The inner try keeps a
                // parse failure from skipping the glibc calculation further down.
                nmt_result = nmt::parse_nmt_with_smaps(std::move(jvm->nmt.text), process->segments, pid);
                report.formatted = format_jvm_memory(report.jvm_memory, &*nmt_result);
                // Works on the formatting that already includes NMT, so it has to follow the line
                // above.
                int64_t other = calculate_nmt_other_memory(report.formatted, report.nmt_mode, false);
                report.formatted["nmtOther"] = {{"used", other}, {"total", other}, {"max", -1}};
                // Replaces the total with heap + nonheap + other: 500 MB, 100 MB and 50 MB give
                // 650 MB.
                report.jvm_memory["jvmUsedTotal"] = record_int(report.formatted["heap"], "used") +
                                                    record_int(report.formatted["nonheap"], "used") + other;
                log->debug("NMT info integrated (mode={})", *report.nmt_mode);
            } catch (const std::exception& e) {
                log->warn("Parse NMT info failed: {}", e.what());
            }
        }
        if (mstats) report.glibc = calculate_glibc_cached_memory(&*mstats);
    } catch (const std::exception& e) {
        log->warn("Process memory data failed: {}", e.what());
    }

    report.flags = std::move(jvm->flags);
    report.heap_instances = std::move(jvm->heap_instances);
    report.class_loaders = std::move(jvm->class_loaders);

    // Gets a null pointer when NMT was off or failed to parse. This call is outside the try block,
    // so an exception from it reaches the caller.
    report.rss_memory = calculate_rss_memory(report.process.vm_rss_kb, report.jvm_memory, heap_resident_kb, report.glibc,
                                             report.formatted, report.nmt_mode, nmt_result ? &*nmt_result : nullptr);
    if (mstats) report.ptmalloc_stats = mstats->to_dict();
    return report;
}

// JSON takes the place of the console text, while HTML comes in addition to either. A failed JSON
// write throws before the HTML step is reached.
void run_java_mem(VorlanApp& app, int pid, Arthas& client) {
    auto log = common::get_logger("vorlan");
    MemoryReport report = collect_memory_report(pid, client);

    // Both records are checked because get_pod_meminfo throws when either is missing.
    if (app.get_args().pod && app.target_pod_info && app.target_con_info) {
        report.pod = app.get_pod_meminfo();
        report.pod_name = *app.get_args().pod;
    }

    if (app.get_args().json) {
        const std::string& path = *app.get_args().json;
        try {
            common::write_json_document(path, build_report_document(report),
                                        {.indent = 4, .escape_non_ascii = true, .make_directory = true});
            log->info("Result written to {}", path);
        } catch (const std::exception& e) {
            const std::string message = fmt::format("Failed to write JSON file: {}", e.what());
            log->error("{}", message);
            // Logged just above and thrown as ReportError, which run_vorlan turns into status 1
            // without logging it a second time.
            throw ReportError(message);
        }
    } else {
        std::string text = render_console_report(report);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    if (app.get_args().html) {
        const std::string& path = *app.get_args().html;
        try {
            common::write_html_report(path, build_report_html(report, read_report_context(pid)), true);
            log->info("HTML report written to {}", path);
        } catch (const std::exception& e) {
            const std::string message = fmt::format("Failed to write HTML file: {}", e.what());
            log->error("{}", message);
            throw ReportError(message);
        }
    }
}

}  // namespace vorlan
