// The memory report's three collectors, each run alone and then all three at once, against a
// JVM whose agent is loaded once. Prints medians in milliseconds.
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <pid> [rounds]\n", argv[0]);
        return 2;
    }
    int pid = std::atoi(argv[1]);
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    vorlan::AgentAttachment attachment(pid, std::nullopt);
    attachment.load();
    auto& client = attachment.client();

    auto process = [pid] {
        auto smaps = std::async(std::launch::async, [pid] { return common::parse_smaps_file(pid); });
        auto rss = std::async(std::launch::async, [pid] { return common::get_process_rss(pid); });
        smaps.get();
        rss.get();
    };
    auto jvm = [&client] {
        client.get_jvm_memory();
        client.get_nmt_info();
        client.get_heap_vma_addr();
    };
    auto malloc_stats = [pid] { tramsel::get_stats(pid, true, false, false, true); };

    auto together = [&] {
        auto a = std::async(std::launch::async, process);
        auto b = std::async(std::launch::async, jvm);
        auto c = std::async(std::launch::async, malloc_stats);
        a.get();
        b.get();
        c.get();
    };
    // Rounds interleave the four measurements, after one round to warm the agent and the caches,
    // so that drift in the JVM or on the machine touches all of them alike.
    std::vector<double> tp, tj, tm, ta;
    for (int i = 0; i <= rounds; ++i) {
        double rp = elapsed_ms(process), rj = elapsed_ms(jvm), rm = elapsed_ms(malloc_stats), ra = elapsed_ms(together);
        if (i == 0) continue;
        tp.push_back(rp);
        tj.push_back(rj);
        tm.push_back(rm);
        ta.push_back(ra);
    }
    double p = median(tp), j = median(tj), m = median(tm), all = median(ta);
    double slowest = std::max({p, j, m});
    std::printf("collectors alone (median of %d): process %.1f ms, jvm %.1f ms, malloc %.1f ms\n", rounds, p, j, m);
    std::printf("all three at once: %.1f ms   slowest alone: %.1f ms   ratio %.2fx (goal <= 1.2x)\n", all, slowest,
                all / slowest);
    return 0;
}
