/*
 * Takes memory reports from one JVM on a fixed schedule, reduces each to a sample and prints it as
 * a line at once. A warm-up report comes first, and only its heap addresses are kept, for later
 * collections to reuse. When the loop ends, by count, stop request or a later failure, one verdict
 * is computed from the samples and feeds the console table, the JSON document and the HTML page
 * alike. A failure held back from the loop is rethrown after all of these.
 */
#include "vorlan/watch/run_watch.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "common/cli_document.h"
#include "common/logging.h"
#include "vorlan/arthas/arthas_client.h"
#include "vorlan/report/memory_report.h"
#include "vorlan/vorlan_app.h"
#include "vorlan/watch/growth.h"
#include "vorlan/watch/watch_html.h"
#include "vorlan/watch/watch_output.h"
#include "vorlan/watch/watch_sample.h"

namespace vorlan {
namespace {

// Flushes on each call because stdio buffers a piped stdout in full: without it a reader of the
// pipe would see sample lines late and in blocks.
void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Wall clock, for showing the time of day only. Elapsed seconds come from the steady clock, which
// a clock adjustment does not move.
int64_t epoch_ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void run_watch(VorlanApp& app, int pid, Arthas& client, const common::StopRequests& stop) {
    auto log = common::get_logger("vorlan");
    const Options& args = app.get_args();
    const auto interval = std::chrono::seconds(*args.interval);

    watch::WatchRun run;
    run.pid = pid;
    run.interval_seconds = *args.interval;
    std::optional<watch::SampleLines> lines;
    HeapVmaMap heap_addresses;
    std::exception_ptr failure;

    // The first report a JVM makes sets up its own reporting (NMT's report buffers, glibc arenas
    // for the attach threads): that collection only warms up, so the series shows the target alone.
    {
        MemoryReport warm = collect_memory_report(pid, client, {.supplementary = false});
        heap_addresses = warm.heap_addresses;
    }
    const auto start = std::chrono::steady_clock::now();
    // Sample i is due at start + i * interval. With an interval of 10 s, a collection that runs
    // from 10 s to 14 s leaves a wait of 6 s until 20 s.
    for (int i = 0; args.count == 0 || i < args.count; ++i) {
        // A fixed schedule: a slow sample shortens the next wait instead of shifting every later one.
        if (i > 0 && stop.wait_until(start + i * interval)) break;
        // Sample 0 has no wait before it, so this is where a request made during the warm-up is
        // seen. The series is then empty, and the code after the loop runs on it.
        if (stop.requested()) break;
        MemoryReport report;
        try {
            // The heap's reservation does not move: its addresses are asked once.
            report = collect_memory_report(
                pid, client, {.supplementary = false, .heap_addresses = heap_addresses.empty() ? nullptr : &heap_addresses});
        } catch (const std::exception& e) {
            if (run.samples.empty()) throw;
            log->error("Sampling ended after {} samples: {}", run.samples.size(), e.what());
            failure = std::current_exception();
            break;
        }
        // The warm-up may have found no addresses; the first report that has some then supplies
        // them for the rest of the watch.
        if (heap_addresses.empty()) heap_addresses = report.heap_addresses;
        if (!run.nmt_mode) run.nmt_mode = report.nmt_mode;
        // Read after the collection returns, so a slow sample carries the time it was really
        // finished and not its due time.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.samples.push_back(watch::sample_from_report(report, seconds, epoch_ms_now()));
        if (!lines) {
            lines.emplace(run.samples.front());
            print(lines->header() + "\n");
        }
        print(lines->line(run.samples.back()) + "\n");
    }
    // Asked after the loop, so a request that arrives during the last counted sample also marks
    // the run as interrupted.
    run.interrupted = stop.requested();
    if (run.interrupted) log->info("Watch stopped by {}", common::signal_name(*stop.first()));

    const watch::GrowthVerdict verdict = watch::analyse_growth(run.samples);
    print("\n" + watch::render_growth(verdict, run.samples.size()));

    if (args.json) {
        const std::string& path = *args.json;
        try {
            common::write_json_document(path, watch::build_watch_document(run, verdict),
                                        {.indent = 4, .escape_non_ascii = true, .make_directory = true});
            log->info("Result written to {}", path);
        } catch (const std::exception& e) {
            const std::string message = fmt::format("Failed to write JSON file: {}", e.what());
            log->error("{}", message);
            throw ReportError(message);
        }
    }
    if (args.html) {
        const std::string& path = *args.html;
        try {
            common::write_html_report(path, watch::build_watch_html(run, verdict), true);
            log->info("HTML report written to {}", path);
        } catch (const std::exception& e) {
            const std::string message = fmt::format("Failed to write HTML file: {}", e.what());
            log->error("{}", message);
            throw ReportError(message);
        }
    }
    // Comes last so that the samples taken before the failure are already shown and written; the
    // caller still gets the original exception with its own type.
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vorlan
