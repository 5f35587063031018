// The watch's cost on a JVM: what one sample takes of the tool's time after the first, and how
// much the target's RSS grows because of the samples. The agent is loaded once, one collection
// warms up (as the watch's own does), then SAMPLES collections run as the watch makes them.
//
//   bench-vorlan-watch <pid> [samples]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/proc_utils.h"
#include "vorlan/arthas/agent_attachment.h"
#include "vorlan/report/memory_report.h"
#include "vorlan/watch/watch_sample.h"

using Clock = std::chrono::steady_clock;

namespace {

double cpu_ms() {
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(self.ru_utime) + ms(self.ru_stime) + ms(children.ru_utime) + ms(children.ru_stime);
}

double percentile(std::vector<double> t, double p) {
    std::sort(t.begin(), t.end());
    return t[static_cast<size_t>(p * (t.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <pid> [samples]\n", argv[0]);
        return 2;
    }
    const int pid = std::atoi(argv[1]);
    const int samples = argc > 2 ? std::atoi(argv[2]) : 100;
    vorlan::AgentAttachment attachment(pid, std::nullopt);
    attachment.load();
    auto& client = attachment.client();

    vorlan::MemoryReport first = vorlan::collect_memory_report(pid, client, {.supplementary = false});
    const vorlan::HeapVmaMap heap = first.heap_addresses;
    const int64_t rss_before = common::get_process_rss(pid).vm_rss_kb;

    std::vector<double> wall, cpu;
    for (int i = 0; i < samples; ++i) {
        const double c0 = cpu_ms();
        const auto t0 = Clock::now();
        auto report = vorlan::collect_memory_report(pid, client,
                                                    {.supplementary = false, .heap_addresses = heap.empty() ? nullptr : &heap});
        vorlan::watch::sample_from_report(report, 0, 0);
        wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        cpu.push_back(cpu_ms() - c0);
    }
    const int64_t rss_after = common::get_process_rss(pid).vm_rss_kb;
    std::printf("one sample after the first (%d samples): wall median %.1f ms, p90 %.1f ms, max %.1f ms (goal <= 100 ms)\n",
                samples, percentile(wall, 0.5), percentile(wall, 0.9), percentile(wall, 1.0));
    std::printf("tool CPU per sample (own threads and jattach children): median %.1f ms, max %.1f ms\n",
                percentile(cpu, 0.5), percentile(cpu, 1.0));
    std::printf("target VmRSS: %lld KB before, %lld KB after %d samples: %+lld KB (goal <= 1024 KB)\n",
                static_cast<long long>(rss_before), static_cast<long long>(rss_after), samples,
                static_cast<long long>(rss_after - rss_before));
    return 0;
}
