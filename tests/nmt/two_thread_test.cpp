// A big report is read on two threads, in pieces cut at region lines, and laid over the
// mappings as it is read. Whatever the report holds, the result must be the one reading it
// line by line on one thread gives. The reports here are small, and the two-thread read is
// forced on them, so that pieces fall everywhere: inside the summary, the map and the
// sections after it, on lines that look like regions but are not read as such.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <stdexcept>
#include <thread>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/proc_utils.h"
#include "vorlan/nmt/nmt_parser.h"
#include "vorlan/nmt/nmt_report.h"
#include "vorlan/nmt/smaps_correlation.h"

using namespace nmt;

namespace {

const NMTParser ONE_THREAD{.two_thread_min = SIZE_MAX};
const NMTParser TWO_THREADS{.two_thread_min = 0};

const char* CATEGORIES[] = {"Thread Stack", "Code", "GC", "Java Heap", "Class", "Other", "Shared class space"};

struct Generator {
    std::mt19937_64 rng;
    uint64_t addr = 0x7f0000000000;

    explicit Generator(uint64_t seed) : rng(seed) {}
    bool one_in(unsigned n) { return rng() % n == 0; }
    uint64_t pages(unsigned max) { return (1 + rng() % max) * 0x1000; }

    std::string frame(const char* indent) {
        uint64_t pc = 0x7f0000000000 + (rng() & 0xffffffff);
        switch (rng() % 8) {
            case 0: return fmt::format("{}[0x{:016x}]os::malloc(unsigned long)+0x2d\n", indent, pc);  // JDK 25: no blank
            case 1: return fmt::format("{}[0x{:016x}] \xc3\xa9t\xc3\xa9(int)+0x1\n", indent, pc);  // not ASCII
            case 2: return fmt::format("{}[0x{:016x}]\xe2\x82\xac\n", indent, pc);  // nothing ASCII after "]"
            default: return fmt::format("{}[0x{:016x}] Thread::call_run()+0xc4\n", indent, pc);
        }
    }

    // A region with its frames and committed parts, in one of the forms JDKs print.
    std::string region(bool committed_parts = true) {
        uint64_t start = addr, end = start + pages(64);
        addr = end + (one_in(3) ? pages(4) : 0);
        const char* type = one_in(5) ? "reserved and committed" : "reserved";
        std::string out;
        if (one_in(9))  // a form only the pattern reads
            out = fmt::format("[0x{:x} -\t0x{:x}] {} {}KB for {}\n", start, end, type, (end - start) / 1024,
                              CATEGORIES[rng() % 7]);
        else if (one_in(9))
            out = fmt::format("[0x{:016x} - 0x{:016x}] {} {}KB from\n", start, end, type, (end - start) / 1024);
        else
            out = fmt::format("[0x{:016x} - 0x{:016x}] {} {}KB for {} from\n", start, end, type, (end - start) / 1024,
                              CATEGORIES[rng() % 7]);
        for (int i = 0, n = static_cast<int>(rng() % 5); i < n; ++i) out += frame("    ");
        if (one_in(4)) out += "\n";
        for (uint64_t at = start; committed_parts && at < end && one_in(2);) {
            uint64_t to = std::min(end, at + pages(8));
            const char* indent = one_in(2) ? "\t" : "        ";
            out += fmt::format("{}[0x{:016x} - 0x{:016x}] committed {}KB from\n", indent, at, to, (to - at) / 1024);
            for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) out += frame("            ");
            at = to + (one_in(2) ? 0x1000 : 0);
            if (one_in(40)) out += odd_line();  // the region may go on after it
        }
        return out;
    }

    // Lines that break into the map: each is read by the line-by-line rules wherever it is.
    std::string odd_line() {
        switch (rng() % 7) {
            case 0: return "                            (malloc=12KB #3)\n";
            case 1: return "-                     Other (reserved=8KB, committed=8KB)\n";
            case 2: return "Details:\n";
            case 3: return "Virtual memory map:\n";
            case 4: return "garbage that is no line of a report\n";
            case 5: return fmt::format("\t[0x{:016x} - 0x{:016x}] committed 4KB from\n", addr, addr + 0x1000);
            default: return frame("    ");
        }
    }

    std::string report() {
        std::string out = "4321:\n\nNative Memory Tracking:\n\nTotal: reserved=9000KB, committed=4000KB\n\n";
        for (const char* c : {"Java Heap", "Class", "Thread", "Code", "Other"})
            out += fmt::format("-{:>26} (reserved=100KB, committed=50KB)\n"
                               "                            (malloc=20KB #10) (at peak)\n"
                               "                            (mmap: reserved=80KB, committed=30KB)\n\n",
                               c);
        // Region lines before the map are not regions; pieces may begin among them, and in
        // some reports the second thread takes such pieces.
        for (int i = 0, n = static_cast<int>(one_in(3) ? 2000 + rng() % 1000 : rng() % 300); i < n; ++i) out += region();
        out += "\nVirtual memory map:\n\n";
        for (int i = 0, n = 200 + static_cast<int>(rng() % 1500); i < n; ++i) {
            out += region();
            if (one_in(60)) out += odd_line();
        }
        // The malloc sites after the map: unindented frames and figures.
        out += "\nDetails:\n\n";
        for (int i = 0, n = static_cast<int>(rng() % 400); i < n; ++i) {
            out += frame("");
            out += "                             (malloc=64KB type=Other #4)\n\n";
            if (one_in(50)) out += region(false);
        }
        return out;
    }
};

void expect_same_regions(const std::vector<VirtualMemoryRegion>& got, const std::vector<VirtualMemoryRegion>& want,
                         const std::string& where) {
    ASSERT_EQ(got.size(), want.size()) << where;
    for (size_t i = 0; i < got.size(); ++i) {
        const auto& a = got[i];
        const auto& b = want[i];
        SCOPED_TRACE(fmt::format("{} region {}", where, i));
        EXPECT_EQ(a.start_addr, b.start_addr);
        EXPECT_EQ(a.end_addr, b.end_addr);
        EXPECT_EQ(a.size_kb, b.size_kb);
        EXPECT_EQ(a.mem_type, b.mem_type);
        EXPECT_EQ(a.category, b.category);
        EXPECT_EQ(a.rss_kb, b.rss_kb);
        EXPECT_EQ(a.stack_trace.lines(), b.stack_trace.lines());
        expect_same_regions(a.sub_regions, b.sub_regions, where + " sub-regions");
    }
}

void expect_same(const NMTSummary& got, const NMTSummary& want) {
    EXPECT_EQ(got.pid, want.pid);
    EXPECT_EQ(got.total_reserved_kb, want.total_reserved_kb);
    EXPECT_EQ(got.total_committed_kb, want.total_committed_kb);
    EXPECT_EQ(got.is_detail_mode, want.is_detail_mode);
    ASSERT_EQ(got.categories.size(), want.categories.size());
    for (auto a = got.categories.begin(), b = want.categories.begin(); a != got.categories.end(); ++a, ++b) {
        EXPECT_EQ(a->first, b->first);
        EXPECT_EQ(a->second.malloc_kb, b->second.malloc_kb) << a->first;
        EXPECT_EQ(a->second.mmap_committed_kb, b->second.mmap_committed_kb) << a->first;
        EXPECT_EQ(a->second.rss_kb, b->second.rss_kb) << a->first;
    }
    std::vector<std::pair<std::string, int64_t>> rss_got(got.category_rss.begin(), got.category_rss.end());
    std::vector<std::pair<std::string, int64_t>> rss_want(want.category_rss.begin(), want.category_rss.end());
    EXPECT_EQ(rss_got, rss_want);
    expect_same_regions(got.virtual_memory_regions, want.virtual_memory_regions, "");
}

// Mappings over the regions' address space: some match regions, some hold several, some
// split them; largest RSS first, as the memory tool hands them over.
std::vector<common::SmapsSegment> mappings(uint64_t seed, uint64_t top) {
    std::mt19937_64 rng(seed);
    std::vector<common::SmapsSegment> out;
    for (uint64_t at = 0x7f0000000000; at < top;) {
        uint64_t len = (1 + rng() % 48) * 0x1000;
        out.push_back({fmt::format("{:x}", at), fmt::format("{:x}", at + len), 0, static_cast<int64_t>(rng() % (len / 1024 + 1))});
        at += len + (rng() % 3 == 0 ? 0x1000 : 0);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.rss_kb > b.rss_kb; });
    return out;
}

// Holds back the reading thread before it reads (a sink's `before` runs there), so that the
// second thread takes every piece but the first; forwards the regions to `inner`, if any.
struct SlowStart final : RegionSink {
    RegionSink* inner = nullptr;
    void before() override {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (inner) inner->before();
    }
    void take(std::span<VirtualMemoryRegion> regions, RunOrder order) override {
        if (inner) inner->take(regions, order);
    }
    void drop(RunOrder order) override {
        if (inner) inner->drop(order);
    }
};

// Keeps what a read hands over as the sink's contract asks: run by run under their orders,
// forgetting dropped runs. With `fail_off_thread`, a take on any thread but the test's throws.
struct RunRecorder final : RegionSink {
    struct Taken {
        uint64_t start;
        size_t sub_regions;  // as many as when handed over: a complete region gains none later
        bool operator==(const Taken&) const = default;
    };
    std::thread::id caller = std::this_thread::get_id();
    bool fail_off_thread = false;
    std::mutex mutex;
    std::map<RunOrder, std::vector<Taken>> runs;
    int orders_taken_twice = 0;

    void take(std::span<VirtualMemoryRegion> regions, RunOrder order) override {
        if (fail_off_thread && std::this_thread::get_id() != caller) throw std::runtime_error("sink failed");
        std::vector<Taken> run;
        for (const auto& r : regions) run.push_back({r.start_addr, r.sub_regions.size()});
        std::lock_guard lock(mutex);
        if (!runs.emplace(order, std::move(run)).second) ++orders_taken_twice;
    }
    void drop(RunOrder order) override {
        std::lock_guard lock(mutex);
        runs.erase(order);
    }
    std::vector<Taken> in_order() const {
        std::vector<Taken> all;
        for (const auto& [order, run] : runs) all.insert(all.end(), run.begin(), run.end());
        return all;
    }
};

// Every region reaches the sink once and complete, and the runs kept, put together by their
// order, are the summary's regions: also when the second thread takes all but the first piece,
// and when the sink fails there (that thread's pieces are read again on the calling thread).
TEST(TwoThreadRead, HandsEveryRegionOnceInOrder) {
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        Generator gen(seed);
        std::string text = gen.report();
        NMTSummary want = ONE_THREAD.parse(std::string_view(text));
        std::vector<RunRecorder::Taken> want_taken;
        for (const auto& r : want.virtual_memory_regions) want_taken.push_back({r.start_addr, r.sub_regions.size()});
        for (bool slow : {false, true}) {
            for (bool fail : {false, true}) {
                SCOPED_TRACE(fmt::format("seed {}, slow start {}, failing sink {}", seed, slow, fail));
                RunRecorder recorder;
                recorder.fail_off_thread = fail;
                SlowStart slow_start;
                slow_start.inner = &recorder;
                RegionSink* sink = slow ? static_cast<RegionSink*>(&slow_start) : &recorder;
                NMTSummary got = TWO_THREADS.parse(std::string(text), sink);
                expect_same(got, want);
                EXPECT_EQ(recorder.orders_taken_twice, 0);
                EXPECT_EQ(recorder.in_order(), want_taken);
            }
        }
    }
}

TEST(TwoThreadRead, GivesTheOneThreadResult) {
    for (uint64_t seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE(fmt::format("seed {}", seed));
        Generator gen(seed);
        std::string text = gen.report();
        NMTSummary want = ONE_THREAD.parse(std::string_view(text));
        ASSERT_TRUE(want.is_detail_mode);
        ASSERT_GT(want.virtual_memory_regions.size(), 100u);
        expect_same(TWO_THREADS.parse(std::string_view(text)), want);
        SlowStart slow;
        expect_same(TWO_THREADS.parse(std::string(text), &slow), want);

        // Laid over mappings while read: as correlating the one-thread summary afterwards gives.
        auto segs = mappings(seed, gen.addr);
        SmapsParser smaps = SmapsParser::from_segments(segs);
        correlate_nmt_with_smaps(want, smaps);
        want.category_rss = get_category_rss(want, smaps);
        ASSERT_FALSE(want.category_rss.empty());
        SmapsCorrelation correlation(segs);
        slow.inner = &correlation;
        NMTSummary got = TWO_THREADS.parse(std::string(text), &slow);
        got.category_rss = correlation.finish(got);
        expect_same(got, want);

        // The memory report's call, on one thread and on two.
        NMTResult two = parse_nmt_with_smaps(std::string_view(text), segs, std::nullopt, TWO_THREADS);
        NMTResult one = parse_nmt_with_smaps(std::string_view(text), segs, std::nullopt, ONE_THREAD);
        expect_same(two.summary, one.summary);
        expect_same_regions(one.summary.virtual_memory_regions, want.virtual_memory_regions, "one thread");
        EXPECT_EQ(two.total_nmt_rss_kb, one.total_nmt_rss_kb);
    }
}

// Where no thread can be had (a process or container at its thread limit), the reading and
// the correlation run on the calling thread, with the same result. An unprivileged child is
// held to no processes of its own, so that every thread it starts is refused.
TEST(TwoThreadRead, WithoutThreadsLeft) {
    Generator gen(99);
    std::string text = gen.report();
    for (int i = 0; i < 9000; ++i) text += gen.region();  // over the mark for correlating on two threads
    auto segs = mappings(99, gen.addr);
    NMTResult want = parse_nmt_with_smaps(std::string_view(text), segs, std::nullopt, ONE_THREAD);
    ASSERT_GT(want.summary.virtual_memory_regions.size(), 9000u);
    NMTSummary want_separately = ONE_THREAD.parse(std::string_view(text));
    SmapsParser smaps = SmapsParser::from_segments(segs);
    correlate_nmt_with_smaps(want_separately, smaps);
    want_separately.category_rss = get_category_rss(want_separately, smaps);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit none{0, 0};
        if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &none) != 0) _exit(2);
        try {
            std::thread([] {}).join();
            _exit(3);  // the limit does not hold here
        } catch (const std::system_error&) {
        }
        NMTResult got = parse_nmt_with_smaps(std::string_view(text), segs, std::nullopt, TWO_THREADS);
        expect_same(got.summary, want.summary);
        NMTSummary separately = TWO_THREADS.parse(std::string_view(text));
        correlate_nmt_with_smaps(separately, smaps);
        separately.category_rss = get_category_rss(separately, smaps);
        expect_same(separately, want_separately);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: results differ, 2: could not drop privileges, 3: threads not refused";
}

// A summary report, a report without regions, and reports with no region line to cut at:
// the two-thread read has nothing to split and reads on one thread.
TEST(TwoThreadRead, ReportsWithoutPieces) {
    std::string summary_only =
        "Native Memory Tracking:\n\nTotal: reserved=9000KB, committed=4000KB\n\n"
        "-                      Code (reserved=64KB, committed=64KB)\n                            (malloc=20KB #10)\n";
    std::string empty_map = summary_only + "\nVirtual memory map:\n\nDetails:\n\n";
    for (const std::string& text : {summary_only, empty_map, std::string()}) {
        std::vector<common::SmapsSegment> segs{{"7f0000000000", "7f0000010000", 0, 64}};
        NMTResult two = parse_nmt_with_smaps(std::string_view(text), segs, std::nullopt, TWO_THREADS);
        NMTResult one = parse_nmt_with_smaps(std::string_view(text), segs, std::nullopt, ONE_THREAD);
        expect_same(two.summary, one.summary);
        EXPECT_EQ(two.total_nmt_rss_kb, one.total_nmt_rss_kb);
    }
}

}  // namespace
