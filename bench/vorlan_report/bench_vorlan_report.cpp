// The memory report's views, each alone, beside the report's whole collection (all views at
// once), against a JVM whose agent is loaded once. Prints medians in milliseconds.
//
//   bench-vorlan-report <pid> [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <vector>

#include "common/proc_utils.h"
#include "tramsel/arena_reader.h"
#include "vorlan/arthas/agent_attachment.h"
#include "vorlan/report/memory_report.h"

using Clock = std::chrono::steady_clock;

namespace {

double elapsed_ms(const std::function<void()>& fn) {
    auto start = Clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

struct View {
    const char* name;
    std::function<void()> run;
    std::vector<double> times;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <pid> [rounds]\n", argv[0]);
        return 2;
    }
    int pid = std::atoi(argv[1]);
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    vorlan::AgentAttachment attachment(pid, std::nullopt);
    const double load = elapsed_ms([&] { attachment.load(); });
    auto& client = attachment.client();

    std::vector<View> views = {
        {"agent queries (memory, classloader)", [&] { client.get_jvm_memory(); client.get_class_loader_info(10); }, {}},
        {"NMT detail (jcmd)", [&] { client.get_nmt_info(); }, {}},
        {"other jcmd (GC.heap_info, VM.flags, inspectheap)",
         [&] { client.get_heap_vma_addr(); client.get_jvm_flags(); client.get_heap_instances_memory(10); }, {}},
        {"smaps and RSS", [pid] {
             auto rss = std::async(std::launch::async, [pid] { return common::get_process_rss(pid); });
             common::parse_smaps_file(pid);
             rss.get();
         }, {}},
        {"glibc (malloc arenas, pagemap)", [pid] { tramsel::get_stats(pid, true, false, false, true); }, {}},
        {"the report's collection, all views at once", [&] { vorlan::collect_memory_report(pid, client); }, {}},
    };
    // Rounds interleave the measurements, after one round to warm the agent and the caches, so
    // that drift in the JVM or on the machine touches all of them alike.
    for (int i = 0; i <= rounds; ++i) {
        for (auto& view : views) {
            const double t = elapsed_ms(view.run);
            if (i > 0) view.times.push_back(t);
        }
    }
    std::printf("agent load in this process: %.1f ms\n", load);
    double slowest = 0;
    for (size_t i = 0; i + 1 < views.size(); ++i) {
        const double m = median(views[i].times);
        slowest = std::max(slowest, m);
        std::printf("  %-52s %7.1f ms (median of %d)\n", views[i].name, m, rounds);
    }
    const double all = median(views.back().times);
    std::printf("  %-52s %7.1f ms (median of %d), %.2fx the slowest view alone\n", views.back().name, all, rounds,
                all / slowest);
    return 0;
}
