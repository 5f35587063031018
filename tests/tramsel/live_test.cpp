// Live reads of testing/malloc_target, compared with glibc's own malloc_stats() and mallinfo2()
// figures that the target writes before it parks its threads.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "common/fd.h"
#include "common/pattern.h"
#include "common/run_cmd.h"
#include "testing/support/test_support.h"
#include "tramsel/arena_reader.h"
#include "tramsel/errors.h"
#include "tramsel/heap_walk.h"
#include "tramsel/libc_locator.h"

using namespace tramsel;
using testsupport::ChildProcess;

namespace {

struct GlibcFigures {
    std::vector<std::pair<int64_t, int64_t>> arenas;  // system bytes, in use bytes
    int64_t total_system = 0, total_in_use = 0, max_mmap_regions = 0, max_mmap_bytes = 0;
    std::map<std::string, int64_t> mallinfo;
};

GlibcFigures parse_figures(const std::string& text) {
    static const common::Pattern arena_re(R"(Arena (\d+):\nsystem bytes\s+=\s+(\d+)\nin use bytes\s+=\s+(\d+))");
    static const common::Pattern total_re(
        R"(Total \(incl\. mmap\):\nsystem bytes\s+=\s+(\d+)\nin use bytes\s+=\s+(\d+)\nmax mmap regions\s+=\s+(\d+)\nmax mmap bytes\s+=\s+(\d+))");
    static const common::Pattern info_re(R"((\w+)=(\d+))");
    GlibcFigures f;
    for (const auto& m : arena_re.find_all(text))
        f.arenas.emplace_back(std::stoll(m.str(2)), std::stoll(m.str(3)));
    if (auto m = total_re.search(text)) {
        f.total_system = std::stoll(m->str(1));
        f.total_in_use = std::stoll(m->str(2));
        f.max_mmap_regions = std::stoll(m->str(3));
        f.max_mmap_bytes = std::stoll(m->str(4));
    }
    std::string first = text.substr(0, text.find('\n'));
    for (const auto& m : info_re.find_all(first)) f.mallinfo[m.str(1)] = std::stoll(m.str(2));
    return f;
}

struct Target {
    testsupport::TempDir dir{"tramsel-live"};
    std::optional<ChildProcess> proc;
    GlibcFigures glibc;
};

std::unique_ptr<Target> start_target(const std::string& program, const std::string& mode = "fixture") {
    auto t = std::make_unique<Target>();
    std::string report = t->dir / "report.txt";
    t->proc.emplace(ChildProcess::spawn({program, report, mode}));
    if (!t->proc->wait_for_line("READY", std::chrono::seconds(60))) return nullptr;
    t->glibc = parse_figures(testsupport::read_file(report));
    return t;
}

// Every heap and arena whose rss is known splits it exactly into the three parts.
void expect_breakdown_adds_up(const MallocStatsResult& r) {
    for (const auto& a : r.arenas) {
        for (const auto& h : a.heaps) {
            if (h.rss_bytes) {
                EXPECT_EQ(*h.trimmable_bytes + *h.non_trimmable_bytes + *h.in_use_rss_bytes, *h.rss_bytes)
                    << "arena " << a.arena << " heap " << std::hex << h.base;
            }
        }
        if (a.rss_bytes) {
            EXPECT_EQ(*a.trimmable_bytes + *a.non_trimmable_bytes + *a.in_use_rss_bytes, *a.rss_bytes)
                << "arena " << a.arena;
        }
    }
    if (r.total.rss_bytes) {
        EXPECT_EQ(*r.total.trimmable_bytes + *r.total.non_trimmable_bytes + *r.total.in_use_rss_bytes,
                  *r.total.rss_bytes);
    }
}

void expect_matches_glibc(const MallocStatsResult& r, const GlibcFigures& g, int S) {
    ASSERT_FALSE(g.arenas.empty()) << "target wrote no malloc_stats figures";
    ASSERT_EQ(r.arena_count(), static_cast<int>(g.arenas.size()));
    const int64_t M = static_cast<int64_t>(*malloc_state_size(r.glibc_version, S));
    const int64_t hi = static_cast<int64_t>(heap_info_size(S, r.glibc_version));
    bool some_arena_has_heaps = false;
    for (size_t i = 0; i < g.arenas.size(); ++i) {
        const auto& a = r.arenas[i];
        SCOPED_TRACE(testing::Message() << "arena " << i);
        EXPECT_EQ(a.system_bytes, g.arenas[i].first);
        // glibc counts as in use what lies outside any chunk: in a non-main arena the
        // malloc_state and its alignment in the first heap, and each heap's heap_info plus
        // the fence-post chunks that close a full heap. The main heap has only the sbrk alignment.
        int64_t slack = i == 0 ? static_cast<int64_t>(CHUNK_ALIGNMENT)
                               : M + 2 * S + a.heap_count() * (hi + 4 * S);
        EXPECT_LE(a.in_use_bytes, g.arenas[i].second);
        EXPECT_GE(a.in_use_bytes, g.arenas[i].second - slack);
        if (i > 0 && a.heap_count() > 1) some_arena_has_heaps = true;
    }
    EXPECT_TRUE(some_arena_has_heaps) << "fixture should give an arena several heaps";
    EXPECT_EQ(r.total.system_bytes, g.total_system);
    EXPECT_EQ(r.total.free_bytes, g.mallinfo.at("fordblks"));
    EXPECT_EQ(r.par.mmapped_mem, static_cast<uint64_t>(g.mallinfo.at("hblkhd")));
    EXPECT_EQ(r.total.max_mmap_regions, g.max_mmap_regions);
    EXPECT_EQ(r.total.max_mmap_bytes, g.max_mmap_bytes);
    EXPECT_GE(g.max_mmap_regions, 2);
}

}  // namespace

TEST(Live, MatchesGlibcOwnFigures) {
    auto t = start_target(MALLOC_TARGET);
    ASSERT_TRUE(t) << "malloc_target did not get ready";
    for (bool pagemap : {false, true}) {
        SCOPED_TRACE(pagemap ? "with pagemap" : "without pagemap");
        auto r = get_stats(t->proc->pid(), pagemap, true, true, true);
        expect_matches_glibc(r, t->glibc, 8);
        expect_breakdown_adds_up(r);
        EXPECT_TRUE(r.total.rss_bytes);
        EXPECT_TRUE(r.libc_from_r_debug);
        EXPECT_TRUE(r.online_cpus);
        EXPECT_EQ(r.arenas[0].heap_count(), 1);
    }
}

// A read refused midway (a heap unmapped while read) is tried once more while the target runs;
// a gone target is not read twice.
TEST(Live, RefusedReadIsTriedOnceMore) {
    auto t = start_target(MALLOC_TARGET);
    ASSERT_TRUE(t);
    const int pid = t->proc->pid();
    int calls = 0;
    auto r = read_with_one_retry(pid, [&] {
        if (calls++ == 0) throw ReadError("Failed to read process memory at 0x7f0000000000: Input/output error");
        return get_stats(pid);
    });
    EXPECT_EQ(calls, 2);
    EXPECT_GT(r.arena_count(), 0u);
    calls = 0;
    auto refused = [&]() -> MallocStatsResult {
        ++calls;
        throw ReadError("refused");
    };
    EXPECT_THROW(read_with_one_retry(pid, refused), ReadError);
    EXPECT_EQ(calls, 2);

    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    calls = 0;
    EXPECT_THROW(read_with_one_retry(child, refused), ReadError);
    EXPECT_EQ(calls, 1);
}

// Tunings that glibc takes as they are: no mmap'ed chunks at all, a trim threshold above 1 GiB.
TEST(Live, OrdinaryTuningsStillFindMallocParameters) {
    testsupport::TempDir dir("tramsel-tuned");
    ChildProcess::Options options;
    options.env = {{"MALLOC_MMAP_MAX_", "0"}, {"MALLOC_TRIM_THRESHOLD_", "3221225472"}};
    auto proc = ChildProcess::spawn({MALLOC_TARGET, dir / "report.txt", "fixture"}, options);
    ASSERT_TRUE(proc.wait_for_line("READY", std::chrono::seconds(60)));
    auto r = get_stats(proc.pid(), false, true, false);
    EXPECT_EQ(r.par.n_mmaps_max, 0u);
    EXPECT_EQ(r.par.trim_threshold, 3221225472u);
    EXPECT_FALSE(r.arenas.empty());
}

// The reader copies each heap once and follows fast-bin lists through the copies; a plain walk
// straight over the process, with the complete fast-bin set, must give the same heap figures.
// The fixture frees a chunk of each arena's first heap between newer ones, so a list leaves the
// newest heap and comes back to it.
TEST(Live, HeapFiguresMatchAPlainWalk) {
    auto t = start_target(MALLOC_TARGET);
    ASSERT_TRUE(t);
    const int pid = t->proc->pid();
    auto r = get_stats(pid, false, true, true);
    ProcessMemory mem(pid);
    ArenaReader reader(pid);
    reader.get_result();
    const size_t M = *malloc_state_size(r.glibc_version, 8);
    for (const auto& a : r.arenas) {
        if (a.arena == 0) continue;
        SCOPED_TRACE(testing::Message() << "arena " << a.arena);
        auto st = parse_malloc_state(mem.read_memory(a.address, M), r.glibc_version, 8);
        auto fast = walk_fastbins(mem, st.fastbins, 8, r.glibc_version);
        std::unordered_set<uint64_t> fast_set(fast.addresses.begin(), fast.addresses.end());
        auto descriptors = reader.heap_descriptors(a.address, st.top);
        ASSERT_EQ(descriptors.size(), a.heaps.size());
        for (size_t i = 0; i < descriptors.size(); ++i) {
            const auto& d = descriptors[i];
            uint64_t top = d.is_top_heap ? st.top : 0;
            auto chunks = walk_heap(mem, d.first_chunk, top, 8, WALK_CHUNK_LIMIT, d.is_top_heap ? 0 : d.base + d.size);
            int64_t in_use = 0, free = 0;
            for (const auto& c : chunks) (c.in_use ? in_use : free) += static_cast<int64_t>(c.size);
            auto tr = compute_trimmable(chunks, fast_set, 8, PAGE_SIZE, top);
            const auto& h = a.heaps[i];
            EXPECT_EQ(h.base, static_cast<int64_t>(d.base));
            EXPECT_EQ(h.in_use_bytes, in_use);
            EXPECT_EQ(h.free_bytes, free);
            EXPECT_EQ(*h.trimmable_bytes, std::min<int64_t>(tr.trimmable_bytes, *h.rss_bytes));
        }
    }
}

// A main heap above 128 MiB is walked without one bulk copy and must still match glibc.
TEST(Live, MainHeapLargerThanOneCopy) {
    auto t = start_target(MALLOC_TARGET, "bigmain");
    ASSERT_TRUE(t);
    auto r = get_stats(t->proc->pid(), false, true, true);
    ASSERT_FALSE(r.arenas.empty());
    ASSERT_EQ(r.arenas[0].heaps.size(), 1u);
    EXPECT_GT(r.arenas[0].heaps[0].size, static_cast<int64_t>(MAX_BULK_COPY));
    expect_matches_glibc(r, t->glibc, 8);
    expect_breakdown_adds_up(r);
}

// A main arena that claims less memory than its chunks run on (its system_mem lowered in the
// target): the heap walk ends where the arena's memory ends and counts no chunk beyond it.
TEST(Live, MainHeapWalkEndsWhereTheArenasMemoryEnds) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to write the target's memory";
    auto t = start_target(MALLOC_TARGET, "bigmain");
    ASSERT_TRUE(t);
    const int pid = t->proc->pid();
    auto before = get_stats(pid, false, true, true);
    ASSERT_FALSE(before.arenas.empty());
    const auto& main_before = before.arenas[0];
    // Still above one bulk copy, so the walk reads the target itself rather than a copy.
    const uint64_t claimed = MAX_BULK_COPY + (4 << 20);
    ASSERT_GT(static_cast<uint64_t>(main_before.system_bytes), claimed + (8 << 20));
    const auto layout = malloc_state_layout(before.glibc_version, 8);
    ASSERT_TRUE(layout);
    {
        common::Fd mem(::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(mem);
        ASSERT_EQ(::pwrite(mem.get(), &claimed, sizeof claimed, static_cast<off_t>(main_before.address + layout->system_mem)),
                  static_cast<ssize_t>(sizeof claimed));
    }
    auto after = get_stats(pid, false, true, true);
    ASSERT_EQ(after.arenas[0].system_bytes, static_cast<int64_t>(claimed));
    const auto& heap = after.arenas[0].heaps.at(0);
    // The chunks past the claimed end are not counted: less is in use than the whole heap holds.
    EXPECT_LE(heap.in_use_bytes, static_cast<int64_t>(claimed));
    EXPECT_LT(heap.in_use_bytes, main_before.heaps.at(0).in_use_bytes);
    ASSERT_TRUE(t->proc->running());
}

TEST(Live, CountsSurviveHiddenArenas) {
    auto t = start_target(MALLOC_TARGET);
    ASSERT_TRUE(t);
    auto full = get_stats(t->proc->pid(), false, true, true);
    auto hidden = get_stats(t->proc->pid(), true, false, false, true);
    EXPECT_TRUE(hidden.arenas.empty());
    EXPECT_EQ(hidden.arena_count(), full.arena_count());
    EXPECT_EQ(hidden.total_heap_count(), full.total_heap_count());
    EXPECT_EQ(hidden.to_dict()["arenas"].size(), 0u);
    auto no_heaps = get_stats(t->proc->pid());
    for (size_t i = 0; i < no_heaps.arenas.size(); ++i) {
        EXPECT_TRUE(no_heaps.arenas[i].heaps.empty());
        EXPECT_EQ(no_heaps.arenas[i].heap_count(), full.arenas[i].heap_count());
    }
}

TEST(Live, CommandLine) {
    auto t = start_target(MALLOC_TARGET);
    ASSERT_TRUE(t);
    std::string pid = std::to_string(t->proc->pid());
    auto plain = common::run_cmd(std::vector<std::string>{TRAMSEL_BIN, pid}, 60.0);
    ASSERT_EQ(plain.code, 0) << plain.err;
    EXPECT_EQ(plain.out.rfind("Malloc Stats\n\nArenas: 4  Total Heaps: ", 0), 0u) << plain.out;
    EXPECT_EQ(plain.out.find("  Heap "), std::string::npos);
    // A pid written with a leading zero is still that pid, not an octal number.
    auto zero = common::run_cmd(std::vector<std::string>{TRAMSEL_BIN, "0" + pid}, 60.0);
    ASSERT_EQ(zero.code, 0) << zero.err;
    EXPECT_EQ(zero.out.substr(0, zero.out.find("\n\n")), plain.out.substr(0, plain.out.find("\n\n")));
    static const common::Pattern version_line(R"((?m)^INFO:tramsel: glibc version: 2\.\d+ \(struct layout\)$)");
    EXPECT_TRUE(version_line.search(plain.err)) << plain.err;

    auto heaps = common::run_cmd(std::vector<std::string>{TRAMSEL_BIN, pid, "--show-heaps", "--use-pagemap",
                                                          "--show-cpu", "--log-level", "ERROR"},
                                 60.0);
    ASSERT_EQ(heaps.code, 0) << heaps.err;
    EXPECT_NE(heaps.out.find("\n  Heap 1 @ 0x"), std::string::npos);
    EXPECT_NE(heaps.out.find("\nCPU: online_cpus="), std::string::npos);
    EXPECT_EQ(heaps.err, "");
}

TEST(Live, UsageErrorsAndGoneTarget) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"abc"}, {"1", "--bogus"}, {"1", "--log-level", "TRACE"}, {}, {"0x10"}, {"1e3"}}) {
        std::vector<std::string> argv{TRAMSEL_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = common::run_cmd(argv, 30.0);
        EXPECT_EQ(r.code, 2) << testing::PrintToString(args) << r.err;
    }
    auto help = common::run_cmd(std::vector<std::string>{TRAMSEL_BIN, "--help"}, 30.0);
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Print malloc stats for a process"), std::string::npos);

    // A process that is gone: reaped child, so its pid is free.
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    auto gone = common::run_cmd(std::vector<std::string>{TRAMSEL_BIN, std::to_string(child)}, 30.0);
    EXPECT_EQ(gone.code, 1);
    EXPECT_EQ(gone.err.rfind("get stats error: ", 0), 0u) << gone.err;
    EXPECT_EQ(gone.out, "");
}

// A process whose malloc is not a shared glibc's is named as such before anything of its heap
// is read, and is not read a second time. A wrapper that passes malloc on to glibc (glibc's own
// malloc debugging library) is no such allocator: that process is read as usual.
TEST(Live, MallocThatIsNotGlibcsIsNamedWithoutReading) {
    const std::string jemalloc = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2";
    const std::string malloc_debug = "/lib/x86_64-linux-gnu/libc_malloc_debug.so.0";
    struct Case {
        std::string name;
        std::vector<std::string> argv;
        std::string preload;
        std::string reason;  // after "glibc malloc is not in use in pid N "; empty: read as usual
    };
    testsupport::TempDir dir("tramsel-foreign");
    const std::vector<Case> cases = {
        {"jemalloc preloaded", {MALLOC_TARGET, dir / "jemalloc.txt", "fixture"}, jemalloc, "(libjemalloc.so.2 is loaded)"},
        {"statically linked", {STATIC_TARGET}, "", std::string("(statically linked: ") + STATIC_TARGET + ")"},
        {"glibc's malloc debugging preloaded", {MALLOC_TARGET, dir / "debug.txt", "fixture"}, malloc_debug, ""},
    };
    std::string missing;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.preload.empty() && ::access(c.preload.c_str(), R_OK) != 0) {
            missing += " " + c.preload;
            continue;
        }
        ChildProcess::Options options;
        if (!c.preload.empty()) options.env = {{"LD_PRELOAD", c.preload}};
        auto proc = ChildProcess::spawn(c.argv, options);
        if (c.argv.size() > 1) ASSERT_TRUE(proc.wait_for_line("READY", std::chrono::seconds(60)));
        const std::string pid = std::to_string(proc.pid());
        auto run = common::run_cmd(std::vector<std::string>{TRAMSEL_BIN, pid}, 60.0);
        if (c.reason.empty()) {
            EXPECT_EQ(run.code, 0) << run.err;
            EXPECT_EQ(run.out.rfind("Malloc Stats\n\nArenas: 4  ", 0), 0u) << run.out;
            continue;
        }
        const std::string reason = "glibc malloc is not in use in pid " + pid + " " + c.reason;
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.err, reason + "\n");  // no second read, no scan of libc's data
        EXPECT_EQ(run.out, "");
        try {
            get_stats(proc.pid());
            ADD_FAILURE() << "read a process whose malloc is not glibc's";
        } catch (const GlibcMallocNotInUse& e) {
            EXPECT_EQ(e.reason(), reason);
            EXPECT_EQ(std::string(e.what()), "get stats error: " + reason);
        }
    }
    if (!missing.empty()) GTEST_SKIP() << "not installed (libjemalloc2, libc6):" << missing;
}

TEST(Live, TargetExitingDuringTheReadFails) {
    auto t = start_target(MALLOC_TARGET);
    ASSERT_TRUE(t);
    ArenaReader reader(t->proc->pid());
    int seen = 0;
    // The target dies once the first arena is read: the next malloc_state read must fail.
    EXPECT_THROW(reader.iter_arenas([&](ArenaStats&&) {
        if (seen++ == 0) t->proc->stop(std::chrono::milliseconds(0));
    }),
                 ReadError);
    EXPECT_EQ(seen, 1);
}

TEST(Live, CorruptedHeapEndsInBoundedTime) {
    auto t = start_target(MALLOC_TARGET, "corrupt");
    ASSERT_TRUE(t);
    auto start = std::chrono::steady_clock::now();
    auto r = common::run_cmd(std::vector<std::string>{TRAMSEL_BIN, std::to_string(t->proc->pid()), "--show-heaps"},
                             60.0);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.code, 0) << r.err;  // neither a crash nor a hang
    EXPECT_LT(elapsed, std::chrono::seconds(30));
    EXPECT_NE(r.out.find("Total (including mmap):"), std::string::npos);
    EXPECT_NE(r.err.find("arena list loops back to 0x"), std::string::npos) << r.err;
    ASSERT_TRUE(t->proc->running());  // reading never harms the target
}

// Both pointer sizes on real glibc heaps. Where the kernel runs 32-bit programs the target is
// read live; where it cannot, the target runs under qemu-i386 and writes a copy of itself as
// procfs shows it (maps, smaps, mem, exe, root), which is read through ROOT_DIR.
TEST(Live, ThirtyTwoBitTarget) {
    if (::access(MALLOC_TARGET32, X_OK) != 0) GTEST_SKIP() << "32-bit malloc_target not built (gcc-multilib missing)";
    auto probe = common::run_cmd(std::vector<std::string>{MALLOC_TARGET32}, 10.0);
    bool native = probe.code == 2 && probe.err.find("usage:") != std::string::npos;
    if (native) {
        auto t = start_target(MALLOC_TARGET32);
        ASSERT_TRUE(t);
        auto r = get_stats(t->proc->pid(), true, true, true);
        expect_matches_glibc(r, t->glibc, 4);
        expect_breakdown_adds_up(r);
        return;
    }
    if (::access("/usr/bin/qemu-i386", X_OK) != 0)
        GTEST_SKIP() << "this kernel cannot run 32-bit programs and qemu-i386 (qemu-user) is not installed";
    auto t = std::make_unique<Target>();
    std::string report = t->dir / "report.txt";
    std::string root = t->dir / "root";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    t->proc.emplace(ChildProcess::spawn({"/usr/bin/qemu-i386", MALLOC_TARGET32, report, "fixture", "--snapshot", root}));
    ASSERT_TRUE(t->proc->wait_for_line("READY", std::chrono::seconds(120))) << testsupport::read_file(report);
    t->glibc = parse_figures(testsupport::read_file(report));
    std::optional<std::string> saved;
    if (const char* old = std::getenv("ROOT_DIR")) saved = old;
    ::setenv("ROOT_DIR", root.c_str(), 1);
    std::optional<MallocStatsResult> r;
    try {
        r = get_stats(4242, true, true, true);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    if (saved)
        ::setenv("ROOT_DIR", saved->c_str(), 1);
    else
        ::unsetenv("ROOT_DIR");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->libc_from_r_debug);
    expect_matches_glibc(*r, t->glibc, 4);
    expect_breakdown_adds_up(*r);
}

// The malloc_par layout of this machine's glibc against gdb's view of the real structure
// (needs gdb and libc6-dbg; tramsel itself never needs the debug symbols).
TEST(Live, MallocParOffsetsMatchGdb) {
    const std::string libc = "/lib/x86_64-linux-gnu/libc.so.6";
    if (::access("/usr/bin/gdb", X_OK) != 0) GTEST_SKIP() << "gdb not installed";
    if (::access(libc.c_str(), R_OK) != 0) GTEST_SKIP() << libc << " not present (not an x86-64 Debian system)";
    auto gdb = common::run_cmd(std::vector<std::string>{"gdb", "-batch", "-nx", "-ex", "ptype /o struct malloc_par",
                                                        "-ex", "print sizeof(struct malloc_state)", "-ex",
                                                        "print sizeof(heap_info)", libc},
                               120.0);
    if (gdb.out.find("total size") == std::string::npos)
        GTEST_SKIP() << "no debug symbols for " << libc << " (libc6-dbg missing)";
    auto version = detect_glibc_version_from_binary(libc);
    ASSERT_TRUE(version);
    auto layout = *malloc_par_layout(*version, 8, true);

    static const common::Pattern field_re(R"(/\*\s+(\d+)\s+\|\s+\d+\s+\*/\s+[\w\s\*]+?\b(\w+);)");
    std::map<std::string, size_t> offsets;
    for (const auto& m : field_re.find_all(gdb.out)) offsets[m.str(2)] = std::stoul(m.str(1));
    std::map<std::string, size_t> ours{{"trim_threshold", layout.trim_threshold},
                                       {"arena_max", layout.arena_max},
                                       {"n_mmaps", layout.n_mmaps},
                                       {"n_mmaps_max", layout.n_mmaps_max},
                                       {"max_n_mmaps", layout.max_n_mmaps},
                                       {"no_dyn_threshold", layout.no_dyn_threshold},
                                       {"mmapped_mem", layout.mmapped_mem},
                                       {"max_mmapped_mem", layout.max_mmapped_mem},
                                       {"sbrk_base", layout.sbrk_base}};
    for (const auto& [name, off] : ours) {
        ASSERT_TRUE(offsets.count(name)) << name << " missing from gdb output:\n" << gdb.out;
        EXPECT_EQ(offsets[name], off) << name;
    }
    static const common::Pattern total_re(R"(total size \(bytes\):\s+(\d+))");
    EXPECT_EQ(std::stoul(total_re.search(gdb.out)->str(1)), layout.size);
    static const common::Pattern print_re(R"(\$\d+ = (\d+))");
    auto sizes = print_re.find_all(gdb.out);
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_EQ(std::stoul(sizes[0].str(1)), *malloc_state_size(*version, 8));
    EXPECT_EQ(std::stoul(sizes[1].str(1)), heap_info_size(8, *version));

    // The pattern scan lands on the objects gdb knows by name.
    auto t = start_target(MALLOC_TARGET);
    ASSERT_TRUE(t);
    ArenaReader reader(t->proc->pid());
    reader.get_result();
    auto where = common::run_cmd(std::vector<std::string>{"gdb", "-batch", "-nx", "-p",
                                                          std::to_string(t->proc->pid()), "-ex",
                                                          "printf \"%lu %lu\\n\", &main_arena, &mp_"},
                                 120.0);
    static const common::Pattern addr_re(R"((?m)^(\d+) (\d+)$)");
    auto m = addr_re.search(where.out);
    ASSERT_TRUE(m) << where.out << where.err;
    EXPECT_EQ(std::stoull(m->str(1)), reader.main_arena_address());
    EXPECT_EQ(std::stoull(m->str(2)), reader.mp_address());
}
