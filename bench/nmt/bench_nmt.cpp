// Parses and correlates a large synthetic NMT detail report (about 50,000 regions with call
// stacks, some 30 MB) over 40,000 mappings, and prints the time beside the time to read it:
// in one process with its pages reused, and in a fresh process per run. Then the whole
// vorlan-nmt command on such a report against a live process of 40,000 mappings, beside `cat`
// of its two inputs; and the range lookups of reversed regions among 60,000 mappings.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/proc_utils.h"
#include "vorlan/nmt/smaps_correlation.h"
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

// The file read as the tools read it.
std::string read_file(const std::string& path) { return common::read_host_file(path).value_or(std::string()); }

double cpu_now_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Best wall and CPU time of several runs; the CPU figure is the steadier one on a busy host.
struct Timing {
    double wall_ms = 1e18, cpu_ms = 1e18;
};

std::vector<Mapping> make_mappings(std::mt19937_64& rng) {
    std::vector<Mapping> maps;
    uint64_t addr = 0x7f0000000000;
    for (int i = 0; i < 40000; ++i) {
        addr += (rng() % 4) * 0x1000;
        uint64_t len = (1 + rng() % 256) * 0x1000;
        maps.push_back({addr, addr + len, static_cast<int64_t>(rng() % (len / 1024 + 1))});
        addr += len;
    }
    return maps;
}

// The memory tool hands the mappings over largest RSS first.
std::vector<common::SmapsSegment> make_segments(const std::vector<Mapping>& maps) {
    std::vector<common::SmapsSegment> segments;
    for (const auto& m : maps) segments.push_back({fmt::format("{:x}", m.start), fmt::format("{:x}", m.end), 0, m.rss_kb});
    std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) { return a.rss_kb > b.rss_kb; });
    return segments;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// One measurement in this fresh process, as the standalone command runs: every page it
// touches is new to it. Prints wall and CPU ms.
int run_once(const std::string& what, const char* path) {
    std::mt19937_64 rng(7);
    auto segments = make_segments(make_mappings(rng));
    auto w0 = Clock::now();
    double c0 = cpu_now_ms();
    std::string text = read_file(path);
    if (what == "all") nmt::parse_nmt_with_smaps(std::move(text), segments);
    std::printf("%.3f %.3f\n", ms_since(w0), cpu_now_ms() - c0);
    return 0;
}

Timing fresh_process(const char* self, const char* what, const char* path, int runs = 7) {
    Timing t;
    for (int i = 0; i < runs; ++i) {
        std::string cmd = fmt::format("'{}' --once {} '{}'", self, what, path);
        FILE* p = popen(cmd.c_str(), "r");
        double wall = 0, cpu = 0;
        if (!p || std::fscanf(p, "%lf %lf", &wall, &cpu) != 2) {
            if (p) pclose(p);
            return Timing{};
        }
        pclose(p);
        t.wall_ms = std::min(t.wall_ms, wall);
        t.cpu_ms = std::min(t.cpu_ms, cpu);
    }
    return t;
}


// A process holding `count` anonymous mappings of 1 to 64 pages, a page apart, the first page of
// every other one touched; it waits to be killed. Returns its pid once they are all there.
pid_t start_mapping_holder(int count) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid != 0) {
        close(ready[1]);
        char c = 0;
        const bool ok = pid > 0 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
        return ok ? pid : -1;
    }
    close(ready[0]);
    std::mt19937_64 rng(11);
    std::vector<size_t> pages(count);
    size_t total = 0;
    for (auto& p : pages) total += (p = 1 + rng() % 64) + 1;
    auto* base = static_cast<char*>(mmap(nullptr, total * 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (base == MAP_FAILED) _exit(1);
    char* at = base;
    for (int i = 0; i < count; ++i) {
        if (mmap(at, pages[i] * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
            _exit(1);
        if (i % 2 == 0) at[0] = 1;
        at += pages[i] * 4096;
        munmap(at, 4096);  // the gap keeps neighbours apart
        at += 4096;
    }
    if (write(ready[1], "r", 1) != 1) _exit(1);
    for (;;) pause();
}

// Wall ms of a command with its output to /dev/null; negative when it failed.
double run_command_ms(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto t0 = Clock::now();
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid) return -1;
    const double ms = ms_since(t0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// vorlan-nmt as users run it, beside reading its two inputs with `cat`.
bool bench_whole_command() {
    const pid_t holder = start_mapping_holder(40000);
    if (holder < 0) {
        std::printf("whole command: cannot start a process of 40,000 mappings\n");
        return false;
    }
    std::vector<Mapping> maps;
    for (const auto& s : common::parse_smaps_file(holder)) {
        const uint64_t start = std::stoull(s.start_addr, nullptr, 16), end = std::stoull(s.end_addr, nullptr, 16);
        if (s.path.empty() && end - start <= 64 * 4096) maps.push_back({start, end, s.rss_kb});
    }
    std::sort(maps.begin(), maps.end(), [](const Mapping& a, const Mapping& b) { return a.start < b.start; });
    std::mt19937_64 rng(7);
    std::string report = make_report(maps, 50000, rng);
    report.replace(0, report.find(':'), std::to_string(holder));
    char path[] = "/tmp/bench-nmt-command.XXXXXX";
    const int fd = mkstemp(path);
    const bool written = fd >= 0 && write(fd, report.data(), report.size()) == static_cast<ssize_t>(report.size());
    if (fd >= 0) close(fd);
    // HOLD_FOR_PROFILE=1: print the command line and keep the process until a line on standard
    // input, for perf runs of the command.
    if (getenv("HOLD_FOR_PROFILE") && written) {
        std::printf("%s %s --pid %d\n", VORLAN_NMT_BIN, path, holder);
        std::fflush(stdout);
        std::getchar();
    }
    const std::string smaps = "/proc/" + std::to_string(holder) + "/smaps";
    // The smaps text copied to a file as well: `cat` of that shows what reading the bytes costs
    // without the kernel's making of the smaps text.
    const std::string smaps_text = read_file(smaps);
    const std::string smaps_mb = fmt::format("{:.1f}", smaps_text.size() / 1048576.0);
    char copy[] = "/tmp/bench-nmt-smaps.XXXXXX";
    const int copy_fd = mkstemp(copy);
    bool failed = !written || copy_fd < 0 ||
                  write(copy_fd, smaps_text.data(), smaps_text.size()) != static_cast<ssize_t>(smaps_text.size());
    if (copy_fd >= 0) close(copy_fd);
    double cat = 1e18, cat_files = 1e18, tables = 1e18, json = 1e18;
    for (int round = 0; round < 7 && !failed; ++round) {
        const double f = run_command_ms({"cat", path, copy});
        cat_files = std::min(cat_files, f);
        const double c = run_command_ms({"cat", path, smaps});
        const double t = run_command_ms({VORLAN_NMT_BIN, path, "--pid", std::to_string(holder)});
        const double j = run_command_ms({VORLAN_NMT_BIN, path, "--pid", std::to_string(holder), "--json", "-r"});
        failed = c < 0 || t < 0 || j < 0;
        cat = std::min(cat, c);
        tables = std::min(tables, t);
        json = std::min(json, j);
    }
    unlink(path);
    unlink(copy);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    if (failed) {
        std::printf("whole command: a run failed\n");
        return false;
    }
    std::printf("whole command, best of 7 (report %.1f MB, %zu mappings, smaps %s MB):\n", report.size() / 1048576.0,
                maps.size(), smaps_mb.c_str());
    std::printf("                            wall ms\n");
    std::printf("cat of both inputs:        %8.1f   (report and /proc/<pid>/smaps)\n", cat);
    std::printf("cat of both as files:      %8.1f   (report and a copy of the smaps text)\n", cat_files);
    std::printf("vorlan-nmt --pid:          %8.1f   = %.1fx cat, %.1fx cat of the files\n", tables, tables / cat,
                tables / cat_files);
    std::printf("vorlan-nmt --pid --json -r:%8.1f   = %.1fx cat, %.1fx cat of the files\n", json, json / cat,
                json / cat_files);
    const bool holds = tables <= 10 * cat && json <= 10 * cat;
    std::printf("reference: at most 10x cat of its inputs: %s\n", holds ? "goal holds" : "goal NOT met");
    return holds;
}

// Regions whose start is not below their end, 60,000 of them against 60,000 mappings four times
// over: 1.4e10 steps (about a minute) if each scanned the mappings, milliseconds by search.
void bench_reversed_lookups() {
    constexpr uint64_t M = 60000;
    std::vector<common::SmapsSegment> segs;
    for (uint64_t i = 0; i < M; ++i) {
        const uint64_t s = 0x10000 + i * 0x2000;
        segs.push_back({fmt::format("{:x}", s), fmt::format("{:x}", s + 0x1000), 4, static_cast<int64_t>(i)});
    }
    const auto parser = nmt::SmapsParser::from_segments(segs);
    const auto t0 = Clock::now();
    int64_t total = 0;
    for (int round = 0; round < 4; ++round) {
        nmt::SmapsParser::Cursor cursor;
        for (uint64_t i = 0; i < M; ++i) total += parser.get_rss_for_range(0x10800 + i * 0x2000, 0x10400 + i * 0x2000, cursor);
    }
    const double ms = ms_since(t0);
    std::printf("reversed regions, 4 x 60,000 lookups among 60,000 mappings: %.1f ms (sum %lld); "
                "reference: under 3000 ms: %s\n",
                ms, static_cast<long long>(total), ms < 3000 ? "goal holds" : "goal NOT met");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--once") return run_once(argv[2], argv[3]);
    if (getenv("HOLD_FOR_PROFILE")) return bench_whole_command() ? 0 : 1;

    std::mt19937_64 rng(7);
    std::vector<Mapping> maps = make_mappings(rng);
    std::string report = make_report(maps, 50000, rng);
    std::vector<common::SmapsSegment> segments = make_segments(maps);

    char path[] = "/tmp/bench-nmt.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, report.data(), report.size()) != static_cast<ssize_t>(report.size())) {
        std::perror("write report");
        return 1;
    }
    close(fd);

    // PROFILE_ROUNDS=<n>: only parse, and parse and correlate, in-memory copies n times and print
    // the best of each: for perf and for quick comparisons of a change.
    if (const char* rounds = getenv("PROFILE_ROUNDS")) {
        std::string text = read_file(path);
        unlink(path);
        mallopt(M_MMAP_THRESHOLD, 1 << 30);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        double parse = 1e9, all = 1e9, copy = 1e9;
        for (int i = 0, n = atoi(rounds); i < n; ++i) {
            std::string a(text), b(text);
            auto t0 = Clock::now();
            std::string c(text);
            copy = std::min(copy, ms_since(t0));
            t0 = Clock::now();
            nmt::NMTParser().parse(std::move(a));
            parse = std::min(parse, ms_since(t0));
            t0 = Clock::now();
            nmt::parse_nmt_with_smaps(std::move(b), segments);
            all = std::min(all, ms_since(t0));
        }
        std::printf("best: copy %.2f ms, parse %.2f ms, parse + correlate %.2f ms\n", copy, parse, all);
        return 0;
    }

    // In this process: the file in the page cache, and freed memory kept (no trimming, no
    // unmapping), so that every round after the first reuses its pages and the figures show
    // the work itself, not first-touch page faults (15 us a page on some virtual machines).
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    size_t regions = 0;
    int64_t nmt_rss = 0;
    Timing read, parse, all;
    for (int round = 0; round < 25; ++round) {  // interleaved, so that a noisy moment hits all three
        auto one = [](Timing& t, auto&& f) {
            auto w0 = Clock::now();
            double c0 = cpu_now_ms();
            f();
            t.cpu_ms = std::min(t.cpu_ms, cpu_now_ms() - c0);
            t.wall_ms = std::min(t.wall_ms, ms_since(w0));
        };
        one(read, [&] { read_file(path); });
        one(parse, [&] { regions = nmt::NMTParser().parse(read_file(path)).virtual_memory_regions.size(); });
        one(all, [&] { nmt_rss = *nmt::parse_nmt_with_smaps(read_file(path), segments).total_nmt_rss_kb; });
    }
    // A fresh process for each run, as `vorlan-nmt <file>` reads and parses a report once.
    Timing cold_read = fresh_process(argv[0], "read", path);
    Timing cold_all = fresh_process(argv[0], "all", path);
    // KEEP_REPORT=<path> keeps the generated report for profiling runs.
    if (getenv("KEEP_REPORT")) rename(path, getenv("KEEP_REPORT")); else unlink(path);

    std::printf("detail report: %.1f MB, %zu regions, %zu mappings (NMT RSS %lld KB)\n", report.size() / 1048576.0,
                regions, segments.size(), static_cast<long long>(nmt_rss));
    std::printf("best of 25, in one process with pages reused:\n");
    std::printf("                            wall ms    cpu ms\n");
    std::printf("read file:                 %8.1f  %8.1f\n", read.wall_ms, read.cpu_ms);
    std::printf("read + parse:              %8.1f  %8.1f\n", parse.wall_ms, parse.cpu_ms);
    std::printf("read + parse + correlate:  %8.1f  %8.1f   = %.1fx the read (wall), %.1fx (cpu)\n", all.wall_ms,
                all.cpu_ms, all.wall_ms / read.wall_ms, all.cpu_ms / read.cpu_ms);
    std::printf("best of 7, a fresh process each (as vorlan-nmt runs):\n");
    std::printf("read file:                 %8.1f  %8.1f\n", cold_read.wall_ms, cold_read.cpu_ms);
    std::printf("read + parse + correlate:  %8.1f  %8.1f   = %.1fx the read (wall), %.1fx (cpu)\n", cold_all.wall_ms,
                cold_all.cpu_ms, cold_all.wall_ms / cold_read.wall_ms, cold_all.cpu_ms / cold_read.cpu_ms);
    std::printf("reference: under 1000 ms in all, within 5x of the read\n");
    bench_reversed_lookups();
    bench_whole_command();
    return 0;
}
