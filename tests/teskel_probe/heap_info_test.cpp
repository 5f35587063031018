// Structured figures and collector entries read from GC.heap_info text: short constructed
// cases for each rule, then the texts real JDKs print (fixtures/heap_info).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "teskel/channels/jcmd_channel.h"

using namespace teskel;

namespace {

// Arguments run young, old, metaspace, each as used then committed, in KB.
HeapStructured figures(int64_t yu, int64_t yc, int64_t ou, int64_t oc, int64_t mu, int64_t mc) {
    return HeapStructured{yu, yc, ou, oc, mu, mc};
}

// A missing file throws, since empty text would parse to all zeros and look like a result.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(HEAP_INFO_FIXTURES) + "/" + name);
    if (!in) throw std::runtime_error("missing fixture " + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each case pins one rule of the parser. 0 stands for a figure the text does not give, -1 for a
// heap whose text gives totals but no generations.
TEST(HeapStructured, Rules) {
    struct Case {
        const char* name;
        std::string text;
        HeapStructured expected;
    };
    // In the parallel case the young line wins and its eden line is not added, which would give
    // 131072. Metaspace takes committed 512, not capacity 400. G1 prints one total, so old is the
    // rest: 300 - 64 = 236, and 53113 - 20480 = 32633 in the newer form. Both generations then
    // report the whole committed size, never the reserved one. Without a young line the sub-spaces
    // add up: 50% of 1000 plus 10% of 200 plus 0 is 520. An oversized percentage product stops at
    // 9223372036854775807 before the division by 100, giving 92233720368547758.
    const std::vector<Case> cases = {
        {"parallel",
         " PSYoungGen      total 76288K, used 65536K [0x1, 0x2, 0x3)\n"
         "  eden space 65536K, 100% used [0x1,0x2,0x3)\n"
         " ParOldGen       total 173568K, used 173567K [0x1, 0x2, 0x3)\n"
         " Metaspace       used 300K, capacity 400K, committed 512K, reserved 900K\n",
         figures(65536, 76288, 173567, 173568, 300, 512)},
        {"G1 before JDK 21",
         " garbage-first heap   total 512K, used 300K [0x1, 0x2)\n"
         "  region size 1K, 64 young (64K), 0 survivors (0K)\n",
         figures(64, 512, 236, 512, 0, 0)},
        {"G1 from JDK 21",
         " garbage-first heap   total reserved 262144K, committed 221184K, used 53113K [0x1, 0x2)\n"
         "  region size 1024K, 20 young (20480K), 2 survivors (2048K)\n"
         " Metaspace       used 6489K, committed 6656K, reserved 1114112K\n",
         figures(20480, 221184, 32633, 221184, 6489, 6656)},
        {"CMS",
         " par new generation   total 600K, used 120K [0x1, 0x2, 0x3)\n"
         " concurrent mark-sweep generation total 900K, used 0K [0x1, 0x2)\n",
         figures(120, 600, 0, 900, 0, 0)},
        {"JDK 17 Serial",
         " def new generation   total 4928K, used 1525K [0x1, 0x2, 0x3)\n"
         "  eden space 4416K,  34% used [0x1, 0x2, 0x3)\n"
         " tenured generation   total 10944K, used 311K [0x1, 0x2, 0x3)\n"
         "   the space 10944K,   2% used [0x1, 0x2, 0x3, 0x4)\n",
         figures(1525, 4928, 311, 10944, 0, 0)},
        {"sub-spaces sum when no young line",
         " Eden Space 1000K, 50% used\n From Space 200K, 10% used\n To Space 200K, 0% used\n",
         figures(520, 0, 0, 0, 0, 0)},
        {"used only", " Tenured used 77K\n", figures(0, 0, 77, 0, 0, 0)},
        // Figures no 64-bit count holds are held at the range's end, products and sums alike.
        {"percentages beyond the range", " Eden Space 175104K, 5730767975834131570% used\n",
         figures(92233720368547758, 0, 0, 0, 0, 0)},
        {"sub-space sums beyond the range",
         " Eden Space used 9223372036854775807K\n From Space used 9223372036854775807K\n",
         figures(9223372036854775807, 0, 0, 0, 0, 0)},
        {"totals without generations", " total 1000K, used 500K\n", figures(-1, -1, -1, -1, 0, 0)},
        {"empty", "", figures(0, 0, 0, 0, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the JSON forms checks all six figures at once; the trace names the case that
        // failed.
        EXPECT_EQ(JcmdCollector::parse_heap_info_structured(c.text).to_json(), c.expected.to_json());
    }
}

// GC.heap_info as JDK 17 (Debian) and JDK 25 (Temurin) print it, 256 MiB heap, sample workload.
TEST(HeapStructured, RealJdkTexts) {
    // collectors holds the names parse_gc_collectors must find in the same text, in order; an
    // empty list means that it must find none.
    struct Case {
        const char* file;
        HeapStructured expected;
        std::vector<std::string> collectors;
    };
    // The G1 old figures are left as subtractions to show the total the file prints: 85632 - 45056
    // is 40576, and 113968 - 72704 is 41264. Collector entries are expected only where a
    // generation is printed under a one-word name such as PSYoungGen or DefNew, so G1, ZGC,
    // Shenandoah and the worded Serial text of JDK 17 give none.
    const std::vector<Case> cases = {
        // G1 total and young region figures: old = total used - young.
        {"jdk17_g1.txt", figures(45056, 262144, 85632 - 45056, 262144, 346, 512), {}},
        // JDK 21+ prints "total reserved ..., committed ..., used ..." and no Metaspace line.
        {"jdk25_g1.txt", figures(72704, 262144, 113968 - 72704, 262144, 0, 0), {}},
        {"jdk17_parallel.txt", figures(42464, 72704, 21116, 175104, 404, 576), {"PSYoungGen", "ParOldGen"}},
        {"jdk25_parallel.txt", figures(9499, 53760, 21839, 175104, 0, 0), {"PSYoungGen", "ParOldGen"}},
        // JDK 17 Serial names its generations in words, JDK 25 as DefNew and Tenured again.
        {"jdk17_serial.txt", figures(32208, 78656, 21073, 174784, 385, 576), {}},
        {"jdk25_serial.txt", figures(64404, 78656, 21801, 174784, 0, 0), {"DefNew", "Tenured"}},
        // One heap, totals in M: no generations to tell apart.
        {"jdk17_zgc.txt", figures(-1, -1, -1, -1, 392, 576), {}},
        {"jdk25_zgc.txt", figures(-1, -1, -1, -1, 0, 0), {}},
        {"jdk17_shenandoah.txt", figures(-1, -1, -1, -1, 397, 576), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string text = fixture(c.file);
        EXPECT_EQ(JcmdCollector::parse_heap_info_structured(text).to_json(), c.expected.to_json());
        std::vector<std::string> names;
        // Only names are compared here; the other fields of an entry are checked in
        // CollectorEntries.
        for (const auto& e : JcmdCollector::parse_gc_collectors(text)) names.push_back(e.name);
        EXPECT_EQ(names, c.collectors);
    }
}

// Six different values make a swapped pair of fields visible, and comparing the dumped text also
// fixes the key order, which a comparison by key would miss.
TEST(HeapStructured, KeysInOrder) {
    EXPECT_EQ(figures(1, 2, 3, 4, 5, 6).to_json().dump(),
              R"({"young_used_kb":1,"young_committed_kb":2,"old_used_kb":3,"old_committed_kb":4,)"
              R"("metaspace_used_kb":5,"metaspace_committed_kb":6})");
}

// The indented eden line belongs to PSYoungGen and must not become an entry, so three lines of
// text give two entries.
TEST(CollectorEntries, FromHeapInfo) {
    auto entries = JcmdCollector::parse_gc_collectors(
        " PSYoungGen      total 76288K, used 65536K\n  eden space 65536K, 100% used\n"
        " ParOldGen       total 173568K, used 173567K\n");
    // An assertion rather than an expectation, because the lines below index into the list.
    ASSERT_EQ(entries.size(), 2u);
    // The heap text holds no collection counts or times, so both are -1. info_line keeps the
    // source line without its leading blank.
    EXPECT_EQ(entries[0].to_json().dump(),
              R"({"name":"PSYoungGen","collection_count":-1,"collection_time_ms":-1,)"
              R"("info_line":"PSYoungGen      total 76288K, used 65536K"})");
    EXPECT_EQ(entries[1].name, "ParOldGen");
    EXPECT_TRUE(JcmdCollector::parse_gc_collectors(" garbage-first heap   total 512K, used 300K\n").empty());
    EXPECT_TRUE(JcmdCollector::parse_gc_collectors("").empty());
}

// With no tool at the given path, each call must report its own kind of nothing instead of
// throwing: a failed result with a reason, empty text, an empty list, false or no value. stop_jfr
// has nothing to stop because start_jfr failed before it.
TEST(JcmdCollector, MissingToolStartsNothing) {
    JcmdCollector jcmd(1, std::string("/nonexistent/jattach-x86_64"));
    auto r = jcmd.run_jcmd("VM.version");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.error, "jattach binary not found");
    EXPECT_EQ(jcmd.get_heap_info(), "");
    EXPECT_TRUE(jcmd.get_gc_stats_snapshot().gc_collectors.empty());
    EXPECT_FALSE(jcmd.start_jfr("/tmp/x.jfr", 10));
    EXPECT_EQ(jcmd.stop_jfr(), std::nullopt);
}

}  // namespace
