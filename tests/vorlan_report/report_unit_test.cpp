/*
 * Checks the calculations and the rendering behind the memory report on hand-made records, with no
 * JVM running. A JVM memory record and, where needed, an NMT result go through format_jvm_memory,
 * and the attribution, the document and the console text are then built from what it yields. That
 * step also writes into the JVM record it is given, so a test makes a fresh record before each
 * call. JVM figures are in bytes while smaps and NMT figures are in kB, hence the factors of 1024
 * in the expected values.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/console_table.h"
#include "testing/support/test_support.h"
#include "tramsel/malloc_stats.h"
#include "vorlan/report/memory_attribution.h"
#include "vorlan/report/memory_report.h"

using namespace vorlan;

namespace {

// An HTTP-shaped JVM memory record of a G1 JVM (as get_jvm_memory builds it).
OrderedJson g1_memory() {
    // The used figures fit together, and the JNI test needs that: eden 8388608 plus old 12582912
    // gives the heap's 20971520, and with nonheap 30000000 and direct 1048576 this makes
    // jvmUsedTotal 52020096. A max of -1 is the JVM's way of saying that no limit is defined.
    return OrderedJson::parse(R"({
      "heap": {"max": 268435456, "used": 20971520, "total": 67108864,
               "g1_eden_space": {"max": -1, "used": 8388608, "total": 29360128},
               "g1_old_gen": {"max": 268435456, "used": 12582912, "total": 37748736},
               "g1_survivor_space": {"max": -1, "used": 0, "total": 0}},
      "nonheap": {"max": -1, "used": 30000000, "total": 34000000,
                  "codeheap_'non-nmethods'": {"max": 5836800, "used": 1200000, "total": 2555904},
                  "metaspace": {"max": -1, "used": 20000000, "total": 20500000},
                  "codeheap_'profiled_nmethods'": {"max": 122908672, "used": 4000000, "total": 4194304},
                  "compressed_class_space": {"max": 1073741824, "used": 2000000, "total": 2300000},
                  "codeheap_'non-profiled_nmethods'": {"max": 122908672, "used": 800000, "total": 2555904}},
      "buffer_pool": {"direct": {"max": 1048576, "used": 1048576, "total": 1048576},
                      "mapped": {"max": -1, "used": 0, "total": 0},
                      "mapped - 'non-volatile memory'": {"max": 0, "used": 0, "total": 0}},
      "jvmUsedTotal": 52020096, "jvmMaxTotal": 268435454, "jvmCommittedTotal": 102156480
    })");
}

std::vector<std::string> keys(const OrderedJson& j) {
    std::vector<std::string> out;
    for (auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

// Builds an NMT result in kB whose categories are the same in both modes. Only detail mode fills
// category_rss and total_nmt_rss_kb, and those are what tell the modes apart beside the flag.
nmt::NMTResult nmt_result(bool detail) {
    nmt::NMTResult r;
    r.summary.is_detail_mode = detail;
    // Set by hand and not the sum of the categories added below. The JNI test takes it as it
    // stands.
    r.summary.total_committed_kb = 120000;
    auto add = [&](const char* name, int64_t committed, int64_t reserved, int64_t malloc_kb, int64_t rss) {
        auto& c = r.summary.categories[name];
        c.name = name;
        c.committed_kb = committed;
        c.reserved_kb = reserved;
        c.malloc_kb = malloc_kb;
        c.rss_kb = rss;
        // c.rss_kb is set in either mode, so a summary report that showed resident figures would
        // be reading them without regard to the mode.
        if (detail) r.summary.category_rss[name] = rss;
    };
    add("Java Heap", 65536, 262144, 0, 30000);
    add("Class", 21000, 1050000, 200, 18000);
    // Class is split into metadata and class space, which feed the metaspace and
    // compressed_class_space records.
    r.summary.categories["Class"].metadata_committed_kb = 19000;
    r.summary.categories["Class"].metadata_reserved_kb = 20000;
    r.summary.categories["Class"].class_space_committed_kb = 2200;
    r.summary.categories["Class"].class_space_reserved_kb = 1048576;
    add("Thread", 20000, 20000, 100, 1500);
    add("Code", 9000, 250000, 1000, 7000);
    add("GC", 50000, 50000, 3000, 40000);
    add("Internal", 300, 300, 300, 300);
    add("Other", 1024, 1024, 1024, 1024);
    add("Symbol", 1500, 1500, 1500, 1500);
    // Comes to 99324 kB, the Java heap's 30000 included.
    if (detail) r.total_nmt_rss_kb = 30000 + 18000 + 1500 + 7000 + 40000 + 300 + 1024 + 1500;
    return r;
}

}  // namespace

TEST(FormatJvmMemory, WithoutNmtSumsBufferPoolsAndCodeHeaps) {
    auto jvm = g1_memory();
    auto f = format_jvm_memory(jvm, nullptr);
    EXPECT_EQ(keys(f), (std::vector<std::string>{"heap", "nonheap"}));
    // Buffer pool sums: max only from pools that report one.
    EXPECT_EQ(jvm["buffer_pool"]["max"], 1048576);
    EXPECT_EQ(jvm["buffer_pool"]["used"], 1048576);
    const auto& non = f["nonheap"];
    // The three code heaps of the input are gone and codecache stands for them; the direct pool
    // has moved in beside it.
    EXPECT_EQ(keys(non), (std::vector<std::string>{"max", "used", "total", "metaspace", "compressed_class_space",
                                                   "codecache", "direct"}));
    // Buffer pools count as nonheap here: 30000000 + 1048576 = 31048576.
    EXPECT_EQ(non["used"], 30000000 + 1048576);
    EXPECT_EQ(non["max"], -1 + 1048576);
    // The three code heaps added up: 6000000 bytes used.
    EXPECT_EQ(non["codecache"]["used"], 1200000 + 4000000 + 800000);
    EXPECT_EQ(non["codecache"]["max"], 5836800 + 122908672 + 122908672);
    EXPECT_EQ(non["direct"]["total"], 1048576);
    EXPECT_FALSE(non.contains("committed_kb"));
}

TEST(FormatJvmMemory, NmtFieldsLandInSharedRecordsAndNmtRecordsFollow) {
    for (bool detail : {false, true}) {
        SCOPED_TRACE(detail ? "detail" : "summary");
        // Made anew for each mode, since the NMT fields of the first pass would otherwise still be
        // in the record during the second.
        auto jvm = g1_memory();
        auto nmt = nmt_result(detail);
        auto f = format_jvm_memory(jvm, &nmt);
        // The heap record is shared with the JVM record.
        EXPECT_EQ(jvm["heap"]["committed_kb"], 65536);
        EXPECT_EQ(f["heap"]["reserved_kb"], 262144);
        EXPECT_EQ(f["heap"].contains("rss_kb"), detail);
        // Class space and metadata (no Metaspace category in this report) from "Class".
        EXPECT_EQ(jvm["nonheap"]["compressed_class_space"]["committed_kb"], 2200);
        EXPECT_EQ(jvm["nonheap"]["metaspace"]["committed_kb"], 19000);
        const auto& non = f["nonheap"];
        EXPECT_EQ(non["codecache"]["committed_kb"], 9000);
        std::vector<std::string> expected_keys = {"max", "used", "total", "metaspace", "compressed_class_space",
                                                  "codecache", "direct", "thread", "gc", "internal", "other",
                                                  "symbol", "committed_kb", "reserved_kb"};
        if (detail) expected_keys.push_back("rss_kb");
        EXPECT_EQ(keys(non), expected_keys);
        // The JVM record has no figures for such a category, so its committed size stands for both
        // used and max: 50000 kB = 51200000 bytes.
        EXPECT_EQ(non["gc"]["used"], 50000 * 1024);
        EXPECT_EQ(non["gc"]["max"], 50000 * 1024);
        // Comes to 103024. Class enters through its two parts, 19000 and 2200, and not through its
        // own total of 21000; the Java heap is left out.
        EXPECT_EQ(non["committed_kb"], 19000 + 2200 + 9000 + 20000 + 50000 + 300 + 1024 + 1500);
        // Comes to 51324. The 18000 of Class is not in it, although its two parts are in the
        // committed sum above.
        if (detail) EXPECT_EQ(non["rss_kb"], 7000 + 1500 + 40000 + 300 + 1024 + 1500);
        // NMT other: thread, gc, symbol (internal and other excluded).
        EXPECT_EQ(calculate_nmt_other_memory(f, detail ? "detail" : "summary", false), (20000 + 50000 + 1500) * 1024);
        // The last argument selects resident in place of committed figures: 43000 kB here against
        // 71500 kB above.
        if (detail) EXPECT_EQ(calculate_nmt_other_memory(f, "detail", true), (1500 + 40000 + 1500) * 1024);
        // The mode decides: without one the result is 0, even though f still holds the NMT
        // records.
        EXPECT_EQ(calculate_nmt_other_memory(f, std::nullopt, true), 0);
    }
}

TEST(HeapRealUsage, MatchesMappingStartsAfterNormalising) {
    // Each entry is start, end, size and resident kB. The last start, 55d0c0000000, ends in the
    // digits of the first, so a match on the tail of an address would give 1004 where 1000 is
    // expected.
    std::vector<common::SmapsSegment> segs = {
        {"c0000000", "d5580000", 350720, 1000}, {"7f0000000000", "7f0000100000", 1024, 500},
        {"eaa80000", "100000000", 350720, 2000}, {"55d0c0000000", "55d0c0001000", 4, 4}};
    struct Case {
        const char* name;
        HeapVmaMap map;
        // No value means that no mapping matched, which is kept apart from a heap with nothing
        // resident.
        std::optional<int64_t> expect;
    } cases[] = {
        {"g1", {{"0x00000000c0000000", "heap"}}, 1000},
        {"parallel", {{"0x00000000c0000000", "ParOldGen"}, {"0x00000000eaa80000", "PSYoungGen"}}, 3000},
        {"none", {{"0x0000000080000000", "heap"}}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get_heap_real_usage(segs, c.map), c.expect);
    }
    // ZGC names no heap address: its memfd views are the heap, each counted as the kernel does.
    const std::string zgc_smaps =
        "40000000000-40017a00000 rw-s 00000000 00:01 1052                         /memfd:java_heap (deleted)\n"
        "Size:             387072 kB\nRss:              120000 kB\n"
        "7f0000000000-7f0000100000 rw-p 00000000 00:00 0 \nSize:               1024 kB\nRss:                 500 kB\n"
        "80000000000-80017a00000 rw-s 00000000 00:01 1052                         /memfd:java_heap (deleted)\n"
        "Size:             387072 kB\nRss:              110000 kB\n"
        "7f0000200000-7f0000300000 r--p 00000000 08:01 77 /usr/lib/jvm/java heap/lib/libjvm.so\nRss: 9 kB\n";
    auto zgc = common::parse_smaps_text(zgc_smaps);
    ASSERT_EQ(zgc.size(), 4u);
    EXPECT_EQ(zgc[0].path, "/memfd:java_heap (deleted)");
    // The path keeps its blank, so it is not cut at the first one. It also resembles the memfd
    // name without being one, and its 9 kB must stay out of the heap.
    EXPECT_EQ(zgc[3].path, "/usr/lib/jvm/java heap/lib/libjvm.so");
    EXPECT_EQ(zgc[2].path, "");
    // With no address to go by, both views count: 120000 + 110000.
    EXPECT_EQ(get_heap_real_usage(zgc, {}), 230000);
    // A given address takes precedence over the memfd name: only the view that starts there counts
    // and the other is left out.
    EXPECT_EQ(get_heap_real_usage(zgc, {{"0x0000040000000000", "heap"}}), 120000);
}

TEST(JniMemory, ModesAndNegativeClamp) {
    auto jvm = g1_memory();
    auto f = format_jvm_memory(jvm, nullptr);
    OrderedJson glibc = {{"glibcCachedEstimated", 4096}};
    // Without NMT: rss - jvmUsedTotal + (heap used - heap resident) - cached.
    int64_t rss_kb = 200000;
    int64_t heap_res_kb = 15000;
    // The JVM's total holds the heap as used, but only its resident part is in the RSS, so the
    // difference is given back: 204800000 - 52020096 + 5611520 - 4096 = 158387328.
    int64_t expected = rss_kb * 1024 - 52020096 + (20971520 - heap_res_kb * 1024) - 4096;
    EXPECT_EQ(calculate_jni_memory(rss_kb, jvm, heap_res_kb, glibc, std::nullopt, nullptr), expected);
    // The attribution then adds up to the RSS.
    auto rss = calculate_rss_memory(rss_kb, jvm, heap_res_kb, glibc, f, std::nullopt, nullptr);
    EXPECT_EQ(keys(rss), (std::vector<std::string>{"JNIMemory", "glibcCached", "heap", "nonheap", "buffer_pool"}));
    int64_t sum = 0;
    for (auto& [k, v] : rss.items()) sum += v.get<int64_t>();
    EXPECT_EQ(sum, rss_kb * 1024);

    auto summary = nmt_result(false);
    // The committed Java heap is swapped for the resident one: 120000 - 65536 + 15000 = 69464 kB
    // belong to the JVM, and 130536 kB less the 4096 cached bytes remain.
    EXPECT_EQ(calculate_jni_memory(rss_kb, jvm, heap_res_kb, glibc, "summary", &summary),
              rss_kb * 1024 - (120000 * 1024 - 65536 * 1024 + heap_res_kb * 1024) - 4096);
    auto detail = nmt_result(true);
    // Here NMT's own resident total is the base, with its 30000 kB for the heap replaced by the
    // 15000 from smaps: 99324 - 30000 + 15000 = 84324 kB.
    EXPECT_EQ(calculate_jni_memory(rss_kb, jvm, heap_res_kb, glibc, "detail", &detail),
              rss_kb * 1024 - (*detail.total_nmt_rss_kb * 1024 - 30000 * 1024 + heap_res_kb * 1024) - 4096);
    // RSS below the JVM's own total.
    EXPECT_EQ(calculate_jni_memory(1000, jvm, heap_res_kb, glibc, std::nullopt, nullptr), 0);
}

TEST(GlibcInfo, KeysInOrderAndEmptyWithoutStatistics) {
    EXPECT_TRUE(calculate_glibc_cached_memory(nullptr).empty());
    tramsel::MallocStatsResult r;
    r.glibc_version = 2.36;
    r.total.trimmable_bytes = 100;
    r.total.non_trimmable_bytes = 20;
    r.total.system_bytes = 1000;
    auto g = calculate_glibc_cached_memory(&r);
    // All twelve keys are present although most fields of the statistics were never set, so
    // readers can count on them whenever the record is not empty.
    EXPECT_EQ(keys(g), (std::vector<std::string>{"glibcVersion", "glibcCachedEstimated", "glibcTrimmable",
                                                 "glibcNonTrimmable", "glibcInUseRss", "glibcArenaRss",
                                                 "glibcSystemBytes", "glibcInUseBytes", "glibcFreeBytes",
                                                 "glibcMmapBytes", "arenaCount", "heapCount"}));
    // The cached estimate is the trimmable plus the non-trimmable part, 100 + 20.
    EXPECT_EQ(g["glibcCachedEstimated"], 120);
}

TEST(ReportOutput, DocumentKeyOrderAndConsoleTablesAligned) {
    MemoryReport r;
    r.pid = 42;
    r.jvm_memory = g1_memory();
    r.formatted = format_jvm_memory(r.jvm_memory, nullptr);
    r.process = {200000, 150000, 50000};
    r.flags = {{"UseG1GC", "true"}, {"MaxHeapSize", "268435456"}};
    r.heap_instances = {{"instanceData", {{{"instances", 10}, {"bytes", 2048}, {"className", "[B"}}}},
                        {"totalInstances", 10}, {"totalBytes", 2048}};
    r.class_loaders = {{{"classLoaderName", "jdk.internal.loader.ClassLoaders$AppClassLoader"},
                        {"loadedCount", 3}, {"numberOfInstance", 1}}};
    // r.glibc is still empty at this point, so the attribution has to work without a cached
    // figure.
    r.rss_memory = calculate_rss_memory(200000, r.jvm_memory, 15000, r.glibc, r.formatted, std::nullopt, nullptr);
    auto doc = build_report_document(r);
    // No ptmallocStats, containerInfo or podInfo: those keys appear only when the report has such
    // data.
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"version", "pid", "kvmFlags", "jvmMemory", "formatedJvmMemory",
                                                   "processMemory", "rssMemory", "heapInstances", "classLoader",
                                                   "glibcMemory", "nmtEnabled", "nmtMode"}));
    EXPECT_TRUE(doc["nmtMode"].is_null());
    EXPECT_EQ(doc["pid"], 42);

    std::string text = render_console_report(r);
    for (const char* title : {"Java进程内存概览", "JVM内存使用情况(JVM视角)", "JVM进程内存实际占用", "堆内内存使用情况(JVM视角)",
                              "堆外内存使用情况(JVM视角)", "堆内对象内存占用排序(Top10)",
                              "类加载器(classloader)加载数量排序(Top10)", "JVM参数列表"})
        EXPECT_NE(text.find(title), std::string::npos) << title;
    // With neither statistics nor a reason for their absence, the glibc section is dropped, title
    // included.
    EXPECT_EQ(text.find("Glibc 内存分析"), std::string::npos);
    EXPECT_NE(text.find("代码缓冲区(Code Cache)"), std::string::npos);
    // Every bordered line of one table has the same display width.
    std::istringstream lines(text);
    std::string line;
    int width = -1;
    while (std::getline(lines, line)) {
        // An unbordered line ends the table, so each table sets its own width by its first line.
        if (line.empty() || (line[0] != '+' && line[0] != '|')) {
            width = -1;
            continue;
        }
        int w = common::get_display_width(line);
        if (width < 0) width = w;
        EXPECT_EQ(w, width) << line;
    }
}

// A process whose malloc is not glibc's: the console says so where the glibc view would be;
// the document keeps its keys.
TEST(ReportOutput, MallocThatIsNotGlibcsIsSaidBesideTheEmptyGlibcView) {
    MemoryReport r;
    r.pid = 42;
    r.jvm_memory = g1_memory();
    r.formatted = format_jvm_memory(r.jvm_memory, nullptr);
    // The only difference that matters from a report without glibc data: the reason is set while
    // the glibc record stays empty.
    r.glibc_unavailable = "glibc malloc is not in use in pid 42 (libjemalloc.so.2 is loaded)";
    auto doc = build_report_document(r);
    // The reason adds no key of its own; it is for the console, and the document shows just the
    // empty glibcMemory.
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"version", "pid", "kvmFlags", "jvmMemory", "formatedJvmMemory",
                                                   "processMemory", "rssMemory", "heapInstances", "classLoader",
                                                   "glibcMemory", "nmtEnabled", "nmtMode"}));
    EXPECT_TRUE(doc["glibcMemory"].empty());
    std::string text = render_console_report(r);
    size_t title = text.find("Glibc 内存分析");
    ASSERT_NE(title, std::string::npos) << text;
    // The reason must stand alone in a bordered row below the title, with one blank on either
    // side.
    EXPECT_NE(text.find("| glibc malloc is not in use in pid 42 (libjemalloc.so.2 is loaded) |", title),
              std::string::npos)
        << text;
}
