// Parses and correlates a large synthetic NMT detail report (about 50,000 regions with call
// stacks, some 30 MB) over 40,000 mappings, and prints the time beside the time to read it.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vorlan/nmt/nmt_report.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* FRAMES[] = {
    "ReservedSpace::reserve(unsigned long, unsigned long, unsigned long, char*, bool)+0xac",
    "os::pd_commit_memory(char*, unsigned long, bool)+0x3d",
    "metaspace::VirtualSpaceNode::commit_range(MetaWordImpl**, unsigned long)+0x135",
    "G1PageBasedVirtualSpace::commit(unsigned long, unsigned long)+0x66",
    "thread_native_entry(Thread*)+0xe3",
    "CodeHeap::reserve(ReservedSpace, unsigned long, unsigned long)+0x12d",
};
const char* CATEGORIES[] = {"Thread Stack", "Code", "GC", "Metaspace", "Class", "Internal", "Other", "Java Heap"};

struct Mapping {
    uint64_t start, end;
    int64_t rss_kb;
};

void frames(std::string& out, std::mt19937_64& rng, int n, const char* indent) {
    for (int i = 0; i < n; ++i)
        out += fmt::format("{}[0x00007f{:010x}] {}\n", indent, rng() & 0xffffffffffULL, FRAMES[rng() % 6]);
}

std::string make_report(const std::vector<Mapping>& maps, size_t regions, std::mt19937_64& rng) {
    std::string out = "12345:\n\nNative Memory Tracking:\n\nTotal: reserved=9000000KB, committed=4000000KB\n\n";
    for (const char* c : {"Java Heap", "Class", "Thread", "Code", "GC", "Internal", "Other", "Metaspace"})
        out += fmt::format("-{:>26} (reserved=100000KB, committed=50000KB)\n"
                           "                            (malloc=2048KB #100) (at peak)\n"
                           "                            (mmap: reserved=98000KB, committed=48000KB)\n\n",
                           c);
    out += "Virtual memory map:\n\n";
    // The JVM lists its regions by address.
    std::vector<size_t> picks(regions);
    for (auto& p : picks) p = rng() % (maps.size() - 3);
    std::sort(picks.begin(), picks.end());
    for (size_t i = 0; i < regions; ++i) {
        const Mapping& m = maps[picks[i]];
        uint64_t start = m.start, end = m.end;
        switch (rng() % 5) {
            case 0: break;  // the mapping's own bounds
            case 1: end = start + std::max<uint64_t>(0x1000, (end - start) / 2 & ~0xfffULL); break;  // inside
            case 2: end = (&m)[2].end; break;  // over three mappings
            case 3: start += (end - start) / 2 & ~0xfffULL; end = (&m)[1].end; break;  // partial overlap
            case 4: end = (&m)[1].end; break;
        }
        out += fmt::format("[0x{:016x} - 0x{:016x}] reserved {}KB for {} from\n", start, end, (end - start) / 1024,
                           CATEGORIES[rng() % 8]);
        frames(out, rng, 3, "    ");
        out += "\n";
        int subs = static_cast<int>(rng() % 3);
        uint64_t step = std::max<uint64_t>(0x1000, ((end - start) / 4) & ~0xfffULL);
        for (int s = 0; s < subs && start + (s + 1) * step <= end; ++s) {
            uint64_t a = start + s * step, b = a + step;
            out += fmt::format("\t[0x{:016x} - 0x{:016x}] committed {}KB from\n", a, b, (b - a) / 1024);
            frames(out, rng, 2, "            ");
            out += "\n";
        }
    }
    out += "Details:\n\n(1234 call sites weighting less than 1KB each omitted.)\n";
    return out;
}

std::string read_file(const std::string& path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st {};
    if (fstat(fd, &st) == 0) out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    for (ssize_t n; got < out.size() && (n = read(fd, out.data() + got, out.size() - got)) > 0;) got += static_cast<size_t>(n);
    out.resize(got);
    close(fd);
    return out;
}

double cpu_now_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Best wall and CPU time of several runs; the CPU figure is the steadier one on a busy host.
struct Timing {
    double wall_ms = 1e18, cpu_ms = 1e18;
};

template <class F>
Timing best_of(F&& f, int runs = 5) {
    Timing t;
    for (int i = 0; i < runs; ++i) {
        auto w0 = Clock::now();
        double c0 = cpu_now_ms();
        f();
        t.cpu_ms = std::min(t.cpu_ms, cpu_now_ms() - c0);
        t.wall_ms = std::min(t.wall_ms, std::chrono::duration<double, std::milli>(Clock::now() - w0).count());
    }
    return t;
}

}  // namespace

int main() {
    // Freed memory stays with the process, so that rounds after the first reuse it and no
    // round pays for first-touch page faults (15 us a page on some virtual machines).
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    std::mt19937_64 rng(7);
    std::vector<Mapping> maps;
    uint64_t addr = 0x7f0000000000;
    for (int i = 0; i < 40000; ++i) {
        addr += (rng() % 4) * 0x1000;
        uint64_t len = (1 + rng() % 256) * 0x1000;
        maps.push_back({addr, addr + len, static_cast<int64_t>(rng() % (len / 1024 + 1))});
        addr += len;
    }
    std::string report = make_report(maps, 50000, rng);

    // The memory tool hands the mappings over largest RSS first.
    std::vector<common::SmapsSegment> segments;
    for (const auto& m : maps) segments.push_back({fmt::format("{:x}", m.start), fmt::format("{:x}", m.end), 0, m.rss_kb});
    std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) { return a.rss_kb > b.rss_kb; });

    char path[] = "/tmp/bench-nmt.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, report.data(), report.size()) != static_cast<ssize_t>(report.size())) {
        std::perror("write report");
        return 1;
    }
    close(fd);

    // PROFILE_ROUNDS=<n>: only parse and correlate an in-memory copy n times, for perf.
    if (const char* rounds = getenv("PROFILE_ROUNDS")) {
        std::string text = read_file(path);
        unlink(path);
        double copy_ms = 0, parse_ms = 0, all_ms = 0;
        int n = atoi(rounds);
        for (int i = 0; i < n; ++i) {
            auto t0 = Clock::now();
            std::string a(text), b(text);
            auto t1 = Clock::now();
            nmt::NMTParser().parse(std::move(a));
            auto t2 = Clock::now();
            nmt::parse_nmt_with_smaps(std::move(b), segments);
            auto t3 = Clock::now();
            copy_ms += std::chrono::duration<double, std::milli>(t1 - t0).count() / 2;
            parse_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
            all_ms += std::chrono::duration<double, std::milli>(t3 - t2).count();
        }
        nmt::NMTSummary parsed = nmt::NMTParser().parse(std::string(text));
        double index_ms = 1e9, corr_ms = 1e9, cat_ms = 1e9;
        for (int i = 0; i < n; ++i) {
            auto t0 = Clock::now();
            auto smaps = nmt::SmapsParser::from_segments(segments);
            auto t1 = Clock::now();
            nmt::correlate_nmt_with_smaps(parsed, smaps);
            auto t2 = Clock::now();
            auto cats = nmt::get_category_rss(parsed, smaps);
            auto t3 = Clock::now();
            index_ms = std::min(index_ms, std::chrono::duration<double, std::milli>(t1 - t0).count());
            corr_ms = std::min(corr_ms, std::chrono::duration<double, std::milli>(t2 - t1).count());
            cat_ms = std::min(cat_ms, std::chrono::duration<double, std::milli>(t3 - t2).count());
        }
        std::printf("best: index %.2f ms, correlate %.2f ms, category rss %.2f ms\n", index_ms, corr_ms, cat_ms);
        std::printf("mean of %d: copy %.2f ms, parse %.2f ms, parse + correlate %.2f ms\n", n, copy_ms / n,
                    parse_ms / n, all_ms / n);
        return 0;
    }
    size_t regions = 0;
    Timing read = best_of([&] { read_file(path); });
    Timing parse = best_of([&] { regions = nmt::NMTParser().parse(read_file(path)).virtual_memory_regions.size(); });
    int64_t nmt_rss = 0;
    Timing all = best_of([&] { nmt_rss = *nmt::parse_nmt_with_smaps(read_file(path), segments).total_nmt_rss_kb; });
    // KEEP_REPORT=<path> keeps the generated report for profiling runs.
    if (getenv("KEEP_REPORT")) rename(path, getenv("KEEP_REPORT")); else unlink(path);

    std::printf("detail report: %.1f MB, %zu regions, %zu mappings (NMT RSS %lld KB)\n", report.size() / 1048576.0,
                regions, segments.size(), static_cast<long long>(nmt_rss));
    std::printf("                            wall ms    cpu ms\n");
    std::printf("read file:                 %8.1f  %8.1f\n", read.wall_ms, read.cpu_ms);
    std::printf("read + parse:              %8.1f  %8.1f\n", parse.wall_ms, parse.cpu_ms);
    std::printf("read + parse + correlate:  %8.1f  %8.1f   = %.1fx the read (wall), %.1fx (cpu)\n", all.wall_ms,
                all.cpu_ms, all.wall_ms / read.wall_ms, all.cpu_ms / read.cpu_ms);
    std::printf("reference: under 1000 ms in all, within 5x of the read\n");
    return 0;
}
