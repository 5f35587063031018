/*
 * Pins the text and JSON renderings of a native memory report down to key order, column padding,
 * units and truncation notes. The input is either a summary filled in by hand, whose figures can
 * be worked out on paper, or a fixture report run through the parser. Two JSON shapes are covered:
 * to_dict gives addresses as numbers and has a fixed place for RSS data, while standalone_document
 * gives addresses as hex text and adds RSS keys where figures exist. RSS comes from mappings in
 * the first and is set directly on the summary in the second.
 */
#include "vorlan/nmt/nmt_report.h"

#include <gtest/gtest.h>

#include "common/proc_utils.h"
#include "nmt_test_util.h"

using namespace nmt;

namespace {

// ordered_json iterates in insertion order, so comparing this list with a literal one checks the
// order of the keys as well as their presence.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// Categories go in as Thread, Java Heap, GC, while SummaryTable expects Java Heap, Thread, GC.
// That takes a sort by falling reserved size which leaves ties in insertion order: 1048576 KB
// first, then the two of 2048 KB as they came. Figures left unset print no detail line, so each
// category shows a different set of lines.
NMTSummary small_summary() {
    NMTSummary s;
    s.pid = 4242;
    s.total_reserved_kb = 2 * 1048576;
    s.total_committed_kb = 1536;
    MemoryCategory heap;
    heap.name = "Java Heap";
    heap.reserved_kb = 1048576;
    heap.committed_kb = 1024;
    heap.mmap_reserved_kb = 1048576;
    heap.mmap_committed_kb = 1024;
    MemoryCategory thread;
    thread.name = "Thread";
    thread.reserved_kb = 2048;
    thread.committed_kb = 512;
    thread.malloc_kb = 100;
    thread.malloc_count = 7;
    thread.thread_count = 2;
    thread.stack_reserved_kb = 2048;
    thread.stack_committed_kb = 400;
    MemoryCategory gc;  // same reserved as Thread: keeps report order after it
    gc.name = "GC";
    gc.reserved_kb = 2048;
    gc.committed_kb = 2048;
    gc.arena_kb = 3;
    gc.arena_count = 1;
    s.categories.set("Thread", thread);
    s.categories.set("Java Heap", heap);
    s.categories.set("GC", gc);
    return s;
}

}  // namespace

// The unit is chosen before rounding: 1048575 KB is one short of a GB, so it stays in MB, where
// 1023.999 rounds to 1024.00. Below 1024 KB the number is printed without decimals.
TEST(NMTReport, FormatSize) {
    struct Case {
        int64_t kb;
        const char* text;
    } cases[] = {{0, "0 KB"},          {512, "512 KB"},        {1023, "1023 KB"},       {1024, "1.00 MB"},
                 {1536, "1.50 MB"},    {1048575, "1024.00 MB"}, {1048576, "1.00 GB"}, {2097152, "2.00 GB"}};
    for (const auto& c : cases) EXPECT_EQ(format_size(c.kb), c.text) << c.kb;
}

TEST(NMTReport, ResultDocumentKeysInOrder) {
    auto segs = common::parse_smaps_text(nmt_fixture("jdk17_detail.smaps"));
    auto doc = parse_nmt_with_smaps(nmt_fixture("jdk17_detail.txt"), segs).to_dict();
    // The two totals come last and depend on mappings having been given; the plain report further
    // down has neither key.
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"pid", "total_reserved_kb", "total_committed_kb", "is_detail_mode",
                                                   "categories", "category_rss", "virtual_memory_regions",
                                                   "total_rss_kb", "total_nmt_rss_kb"}));
    // This fixture yields no pid, which is written as null rather than left out or given as 0.
    EXPECT_TRUE(doc["pid"].is_null());
    EXPECT_EQ(keys(doc["categories"]["Class"]),
              (std::vector<std::string>{"reserved_kb", "committed_kb", "malloc_kb", "malloc_count", "mmap_reserved_kb",
                                        "mmap_committed_kb", "arena_kb", "arena_count", "classes_count",
                                        "thread_count", "stack_reserved_kb", "stack_committed_kb", "rss_kb",
                                        "metadata_reserved_kb", "metadata_committed_kb", "metadata_used_kb",
                                        "class_space_reserved_kb", "class_space_committed_kb",
                                        "class_space_used_kb"}));
    EXPECT_EQ(keys(doc["categories"]).front(), "Java Heap");
    EXPECT_EQ(doc["category_rss"]["Java Heap"], 67196);
    const auto& region = doc["virtual_memory_regions"][0];
    EXPECT_EQ(keys(region), (std::vector<std::string>{"start_addr", "end_addr", "size_kb", "mem_type", "category", "rss_kb"}));
    EXPECT_EQ(region["start_addr"], 0xf0000000u);
    EXPECT_EQ(region["rss_kb"], 67196);

    // Without mappings the RSS map and the region list remain as an empty object and an empty
    // array, and just the two totals disappear.
    auto plain = parse_nmt(nmt_fixture("jdk17_summary.txt")).to_dict();
    EXPECT_EQ(plain["pid"], 8792);
    EXPECT_EQ(plain["category_rss"], nlohmann::ordered_json::object());
    EXPECT_EQ(plain["virtual_memory_regions"], nlohmann::ordered_json::array());
    EXPECT_FALSE(plain.contains("total_rss_kb"));
    EXPECT_FALSE(plain.contains("total_nmt_rss_kb"));
}

TEST(NMTReport, SummaryTable) {
    NMTSummary s = small_summary();
    std::string heavy(80, '='), light(80, '-');
    // The whole text is compared, so column widths and the blanks that pad the last column count
    // too.
    EXPECT_EQ(print_summary(s),
              heavy + "\nNMT Summary Report\n" + heavy +
                  "\nPID: 4242\n"
                  "\nTotal Memory:\n"
                  "  Reserved:  2.00 GB\n"
                  "  Committed: 1.50 MB\n"
                  "\nCategory                       Reserved        Committed      \n" +
                  light +
                  "\nJava Heap                      1.00 GB         1.00 MB        \n"
                  "  - mmap:                      reserved=1.00 GB, committed=1.00 MB\n"
                  "Thread                         2.00 MB         512 KB         \n"
                  "  - malloc:                    100 KB          (count: 7)\n"
                  "  - threads:                   2\n"
                  "  - stack:                     reserved=2.00 MB, committed=400 KB\n"
                  "GC                             2.00 MB         2.00 MB        \n"
                  "  - arena:                     3 KB            (count: 1)\n" +
                  heavy + "\n");

    // With RSS figures: a total line, a fourth column, and the figure only where a category has one.
    s.category_rss.set("Thread", 300);
    // No category is called Other, yet its figure enters the total: 300 + 1000 = 1300 KB, and 1300
    // / 1024 gives 1.27 MB.
    s.category_rss.set("Other", 1000);
    // A pid of 0 makes the PID line disappear.
    s.pid = 0;
    std::string text = print_summary(s);
    EXPECT_EQ(text.find("PID:"), std::string::npos);
    EXPECT_NE(text.find("  RSS:       1.27 MB\n"), std::string::npos);
    EXPECT_NE(text.find("Committed       RSS            \n"), std::string::npos);
    EXPECT_NE(text.find("Thread                         2.00 MB         512 KB          300 KB         \n"),
              std::string::npos);
    // The line break right after the Committed padding shows that a category without a figure
    // leaves the fourth column out instead of printing 0.
    EXPECT_NE(text.find("GC                             2.00 MB         2.00 MB        \n"), std::string::npos);
}

TEST(NMTReport, RegionTableLimit) {
    auto table_for = [](size_t count, int limit) {
        NMTSummary s;
        s.is_detail_mode = true;
        for (size_t i = 0; i < count; ++i) {
            VirtualMemoryRegion r;
            r.start_addr = 0x7f0000000000 + i * 0x1000;
            r.end_addr = r.start_addr + 0x1000;
            r.size_kb = 4;
            r.mem_type = "reserved and committed";
            r.category = "Thread Stack";
            // The table prints RSS as given: this shows as 2.00 MB although the region is 4 KB
            // long.
            r.rss_kb = 2048;
            s.virtual_memory_regions.push_back(r);
        }
        return print_detail_regions(s, limit);
    };
    auto count_rows = [](const std::string& text) {
        size_t n = 0;
        // Region rows are the lines that start with 0x; headings and the closing note do not.
        // Going on from p + 1 steps past the match just found.
        for (size_t p = text.find("\n0x"); p != std::string::npos; p = text.find("\n0x", p + 1)) ++n;
        return n;
    };
    std::string sixty = table_for(60, 50);
    EXPECT_EQ(count_rows(sixty), 50u);
    // 60 regions less the 50 shown leaves 10 for the note; a list of exactly 50 gets no note.
    EXPECT_NE(sixty.find("\n\n... and 10 more regions\n" + std::string(100, '=') + "\n"), std::string::npos);
    std::string fifty = table_for(50, 50);
    EXPECT_EQ(count_rows(fifty), 50u);
    EXPECT_EQ(fifty.find("more regions"), std::string::npos);
    // A limit of 0 means no rows, not an unlimited table.
    EXPECT_EQ(count_rows(table_for(3, 0)), 0u);

    std::string one = table_for(1, 50);
    EXPECT_NE(one.find("\nAddress Range                            Size         Type                      "
                       "Category             RSS         \n" +
                       std::string(100, '-') + "\n"),
              std::string::npos);
    EXPECT_NE(one.find("\n0x00007f0000000000-0x00007f0000001000    4 KB         reserved and committed    "
                       "Thread Stack         2.00 MB     \n"),
              std::string::npos);
}

TEST(NMTReport, StandaloneDocument) {
    NMTSummary s = NMTParser().parse(nmt_fixture("jdk25_detail.txt"));
    // With false and no RSS set, the document has no region list and no RSS total, and a category
    // ends with its stack figures.
    auto doc = standalone_document(s, false, 50);
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"pid", "total_reserved_kb", "total_committed_kb", "is_detail_mode",
                                                   "categories"}));
    EXPECT_EQ(keys(doc["categories"]["Thread"]).back(), "stack_committed_kb");

    s.category_rss.set("Thread", 10);
    s.category_rss.set("Java Heap", 20);
    // The list is cut to 2 regions. The total is the sum of category_rss, 10 + 20 = 30, and a
    // category's rss_kb is taken from the same map.
    doc = standalone_document(s, true, 2);
    EXPECT_EQ(keys(doc).back(), "virtual_memory_regions");
    EXPECT_EQ(doc["total_rss_kb"], 30);
    EXPECT_EQ(doc["categories"]["Thread"]["rss_kb"], 10);
    EXPECT_FALSE(doc["categories"]["Class"].contains("rss_kb"));
    // An ASSERT, since the lines below index into the list.
    ASSERT_EQ(doc["virtual_memory_regions"].size(), 2u);
    const auto& r = doc["virtual_memory_regions"][0];
    EXPECT_EQ(keys(r), (std::vector<std::string>{"start_addr", "end_addr", "size_kb", "mem_type", "category", "rss_kb",
                                                 "sub_regions"}));
    EXPECT_EQ(r["start_addr"], "0x7ff3d8761000");
    EXPECT_EQ(r["sub_regions"][0]["end_addr"], "0x7ff3d8762000");
    // Parts carry bounds, size and RSS but no type or category of their own.
    EXPECT_EQ(keys(r["sub_regions"][0]), (std::vector<std::string>{"start_addr", "end_addr", "size_kb", "rss_kb"}));
}
