/*
 * Checks how a MallocStatsResult becomes the text report and the JSON document. sample() builds a
 * result by hand and the tests adjust copies of it before calling format_report or to_dict, so no
 * process is read. Whole texts and dumps are compared, because spacing, key order and left-out
 * fields belong to the output. Optional numbers left unset vanish from both forms, except
 * max_total_mem in par, which stays as null.
 */
#include "tramsel/malloc_stats.h"

#include <gtest/gtest.h>

using namespace tramsel;

namespace {

// The figures are consistent, so they can be checked by hand: arena 0 has 4096 + 131072 = 135168,
// and its one heap repeats the same numbers.
MallocStatsResult sample(double version) {
    MallocStatsResult r;
    r.glibc_version = version;
    ArenaStats a0;
    a0.arena = 0;
    a0.address = 0x7f0000001c60;
    a0.system_bytes = 135168;
    a0.free_bytes = 4096;
    a0.in_use_bytes = 131072;
    a0.rss_bytes = 135168;
    a0.trimmable_bytes = 0;
    a0.non_trimmable_bytes = 4096;
    a0.in_use_rss_bytes = 131072;
    HeapStats h;
    h.base = 0x555500000000;
    h.size = 135168;
    h.free_bytes = 4096;
    h.in_use_bytes = 131072;
    h.rss_bytes = 135168;
    h.trimmable_bytes = 0;
    h.non_trimmable_bytes = 4096;
    h.in_use_rss_bytes = 131072;
    a0.heaps.push_back(h);
    ArenaStats a1;
    a1.arena = 1;
    a1.address = 0x7f1000000030;
    a1.system_bytes = 200704;
    // Free bytes may be negative and the sum still holds: -16 + 200720 = 200704. The rss group
    // stays unset here, to show an arena without it.
    a1.free_bytes = -16;
    a1.in_use_bytes = 200720;
    r.arenas = {a0, a1};
    // Sums over both arenas: 135168 + 200704 = 335872 and 4096 - 16 = 4080. The rss figures are
    // arena 0's alone, and the mmap maxima are not part of the sums.
    r.total.system_bytes = 335872;
    r.total.free_bytes = 4080;
    r.total.in_use_bytes = 331792;
    r.total.max_mmap_regions = 2;
    r.total.max_mmap_bytes = 266240;
    r.total.rss_bytes = 135168;
    r.total.trimmable_bytes = 0;
    r.total.non_trimmable_bytes = 4096;
    r.total.in_use_rss_bytes = 131072;
    // Set only up to 2.23, because malloc_par has no max_total_mem from 2.24 on.
    if (version <= 2.23) {
        r.total.max_system_bytes = 400000;
        r.par.max_total_mem = 400000;
    }
    r.par.sbrk_base = 0x555500000000;
    r.mp_addr = 0x7f0000001340;
    r.libc_from_r_debug = true;
    return r;
}

}  // namespace

TEST(Report, FullReportWithHeaps) {
    auto r = sample(2.36);
    r.online_cpus = 8;
    r.cgroup_cpus = 2;
    // A negative number keeps its sign in front of the hex prefix, -0x10. Arena 1 has no rss
    // figures, so those lines are missing instead of showing zero. The last line ends without a
    // newline.
    const char* expected =
        "Malloc Stats\n"
        "\n"
        "Arenas: 2  Total Heaps: 1\n"
        "CPU: online_cpus=8  cgroup_cpus=2\n"
        "\n"
        "Arena 0 @ 0x7f0000001c60 (heaps=1):\n"
        "system bytes     = 135168 (0x21000)\n"
        "free bytes       = 4096 (0x1000)\n"
        "in use bytes     = 131072 (0x20000)\n"
        "rss bytes        = 135168 (0x21000)\n"
        "trimmable        = 0 (0x0)\n"
        "non-trimmable    = 4096 (0x1000)\n"
        "in-use rss       = 131072 (0x20000)\n"
        "  Heap 0 @ 0x555500000000 (size=135168):\n"
        "    free bytes     = 4096 (0x1000)\n"
        "    in use bytes   = 131072 (0x20000)\n"
        "    rss bytes      = 135168 (0x21000)\n"
        "    trimmable      = 0 (0x0)\n"
        "    non-trimmable  = 4096 (0x1000)\n"
        "    in-use rss     = 131072 (0x20000)\n"
        "\n"
        "Arena 1 @ 0x7f1000000030 (heaps=0):\n"
        "system bytes     = 200704 (0x31000)\n"
        "free bytes       = -16 (-0x10)\n"
        "in use bytes     = 200720 (0x31010)\n"
        "\n"
        "Total (including mmap):\n"
        "system bytes     = 335872 (0x52000)\n"
        "free bytes       = 4080 (0xff0)\n"
        "in use bytes     = 331792 (0x51010)\n"
        "rss bytes        = 135168 (0x21000)\n"
        "trimmable        = 0 (0x0)\n"
        "non-trimmable    = 4096 (0x1000)\n"
        "in-use rss       = 131072 (0x20000)\n"
        "max mmap regions = 2\n"
        "max mmap bytes   = 266240";
    EXPECT_EQ(format_report(r, true), expected);
    // Without show_heaps no heap block is printed.
    EXPECT_EQ(format_report(r).find("  Heap "), std::string::npos);
}

TEST(Report, OldReleaseMaxSystemBytesAndCpuLine) {
    auto old = sample(2.17);
    // With one of the two CPU counts set, the line must show that one alone; with neither, as in
    // the 2.28 sample below, the line goes.
    old.cgroup_cpus = 2;
    std::string text = format_report(old);
    EXPECT_NE(text.find("\nCPU: cgroup_cpus=2\n"), std::string::npos);
    EXPECT_NE(text.find("\nmax system bytes = 400000\nmax mmap regions = 2\n"), std::string::npos);
    EXPECT_EQ(old.to_dict()["total"]["max_system_bytes"], 400000);

    auto now = sample(2.28);
    EXPECT_EQ(format_report(now).find("max system bytes"), std::string::npos);
    EXPECT_EQ(format_report(now).find("CPU: "), std::string::npos);
    auto j = now.to_dict();
    EXPECT_FALSE(j["total"].contains("max_system_bytes"));
    EXPECT_TRUE(j["par"]["max_total_mem"].is_null());
    EXPECT_DOUBLE_EQ(j["glibc_version"].get<double>(), 2.28);
    // The dump must be the shortest text that reads back as the same double, not
    // 2.2799999999999998.
    EXPECT_EQ(j["glibc_version"].dump(), "2.28");
}

TEST(Report, FrozenCountsSurviveEmptiedLists) {
    auto r = sample(2.36);
    // Frozen counts take precedence over the sizes of the lists, so the totals stay right after
    // the details are dropped.
    r.frozen_arena_count = 3;
    r.frozen_total_heap_count = 5;
    r.arenas.clear();
    // The 41 characters are the title, the counts line and the blank line after each; a CPU line
    // would show up here.
    EXPECT_EQ(format_report(r).substr(0, 41), "Malloc Stats\n\nArenas: 3  Total Heaps: 5\n\n");
    EXPECT_EQ(format_report(r).find("Arena 0"), std::string::npos);
    auto j = r.to_dict();
    EXPECT_EQ(j["arena_count"], 3);
    EXPECT_EQ(j["total_heap_count"], 5);
    // An emptied arena list still gives an empty array; it is to_dict(false) that removes the key.
    EXPECT_TRUE(j["arenas"].is_array() && j["arenas"].empty());
    EXPECT_FALSE(r.to_dict(false).contains("arenas"));

    auto a = sample(2.36).arenas[0];
    a.frozen_heap_count = 2;
    a.heaps.clear();
    MallocStatsResult one;
    one.arenas = {a};
    EXPECT_NE(format_report(one, true).find("(heaps=2):"), std::string::npos);
    EXPECT_EQ(format_report(one, true).find("  Heap "), std::string::npos);
    EXPECT_EQ(a.to_dict(true)["heap_count"], 2);
    // Heaps differ from arenas here: an empty list has no key even when heaps are asked for, and
    // heap_count alone tells of them.
    EXPECT_FALSE(a.to_dict(true).contains("heaps"));
}

TEST(Report, DocumentKeyOrder) {
    auto r = sample(2.36);
    r.online_cpus = 4;
    // The first argument asks for the arenas, the second for the heaps inside them. Heaps are off
    // by default, as the last check of this test shows.
    auto j = r.to_dict(true, true);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"glibc_version", "arena_count", "total_heap_count", "total", "par",
                                              "mp_addr", "libc_from_r_debug", "online_cpus", "arenas"}));
    EXPECT_EQ(j["total"].dump(),
              R"({"system_bytes":335872,"free_bytes":4080,"in_use_bytes":331792,"max_mmap_regions":2,)"
              R"("max_mmap_bytes":266240,"rss_bytes":135168,"trimmable_bytes":0,"non_trimmable_bytes":4096,)"
              R"("in_use_rss_bytes":131072})");
    EXPECT_EQ(j["arenas"][0]["heaps"][0].dump(),
              R"({"base":93823560581120,"size":135168,"free_bytes":4096,"in_use_bytes":131072,"rss_bytes":135168,)"
              R"("trimmable_bytes":0,"non_trimmable_bytes":4096,"in_use_rss_bytes":131072})");
    // Heaps were asked for, yet arena 1 has none and so gets no heaps key, only the count 0.
    EXPECT_EQ(j["arenas"][1].dump(),
              R"({"arena":1,"address":139706696204336,"system_bytes":200704,"free_bytes":-16,)"
              R"("in_use_bytes":200720,"heap_count":0})");
    EXPECT_FALSE(r.to_dict()["arenas"][0].contains("heaps"));
}
