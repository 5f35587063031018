/*
 * Feeds recorded JDK 17 and JDK 25 reports, and hand-written text with older forms and stray
 * lines, to NMTParser and compares the NMTSummary with exact figures. Category blocks fill the
 * figures by name; ranges after the memory map heading become regions, to which committed parts
 * and frames below them are attached. The lines that went before thus decide where a figure or
 * frame goes, and many checks look for one that landed in the wrong place. NamedList is tested by
 * itself at the end. Everything works on text alone, with no running JVM.
 */
#include "vorlan/nmt/nmt_parser.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "nmt_test_util.h"

using namespace nmt;

namespace {

// A missing name throws, which gtest reports as this test's failure, instead of a null being
// dereferenced. The reference points into s, so s must outlive it.
const MemoryCategory& cat(const NMTSummary& s, const std::string& name) {
    const MemoryCategory* c = s.categories.find(name);
    if (!c) throw std::runtime_error("no category " + name);
    return *c;
}

// Keeps the list's own order, so comparing the result checks the order of the categories along
// with their names.
std::vector<std::string> names(const NMTSummary& s) {
    std::vector<std::string> out;
    for (const auto& [name, c] : s.categories) out.push_back(name);
    return out;
}

}  // namespace

TEST(NMTParser, Jdk17Summary) {
    NMTSummary s = NMTParser().parse(nmt_fixture("jdk17_summary.txt"));
    EXPECT_EQ(s.pid, 8792);
    EXPECT_EQ(s.total_reserved_kb, 1710231);
    EXPECT_EQ(s.total_committed_kb, 332339);
    EXPECT_FALSE(s.is_detail_mode);
    EXPECT_TRUE(s.virtual_memory_regions.empty());
    EXPECT_EQ(names(s), (std::vector<std::string>{"Java Heap", "Class", "Thread", "Code", "GC", "Compiler", "Internal",
                                                  "Symbol", "Native Memory Tracking", "Shared class space",
                                                  "Arena Chunk", "Module", "Safepoint", "Synchronization",
                                                  "Serviceability", "Metaspace", "String Deduplication",
                                                  "Object Monitors"}));

    const auto& heap = cat(s, "Java Heap");
    EXPECT_EQ(heap.reserved_kb, 262144);
    EXPECT_EQ(heap.mmap_committed_kb, 262144);

    const auto& cls = cat(s, "Class");
    EXPECT_EQ(cls.classes_count, 486);  // not the instance classes of the next line
    EXPECT_EQ(cls.malloc_kb, 75);
    EXPECT_EQ(cls.malloc_count, 557);
    EXPECT_EQ(cls.mmap_reserved_kb, 1048576);
    EXPECT_EQ(cls.mmap_committed_kb, 128);
    EXPECT_EQ(cls.metadata_reserved_kb, 65536);
    EXPECT_EQ(cls.metadata_committed_kb, 192);
    EXPECT_EQ(cls.metadata_used_kb, 71);
    EXPECT_EQ(cls.class_space_reserved_kb, 1048576);
    EXPECT_EQ(cls.class_space_committed_kb, 128);
    EXPECT_EQ(cls.class_space_used_kb, 4);

    const auto& thread = cat(s, "Thread");
    EXPECT_EQ(thread.thread_count, 20);
    EXPECT_EQ(thread.stack_reserved_kb, 20480);
    EXPECT_EQ(thread.stack_committed_kb, 844);
    EXPECT_EQ(thread.malloc_kb, 31);  // the first figure, not the peak
    EXPECT_EQ(thread.malloc_count, 124);
    EXPECT_EQ(thread.arena_kb, 22);
    EXPECT_EQ(thread.arena_count, 38);
    EXPECT_EQ(cat(s, "Shared class space").committed_kb, 12060);
}

// JDK 25 prints tags, peaks and "threads"; every figure must still be read.
TEST(NMTParser, Jdk25SummaryForms) {
    NMTSummary s = NMTParser().parse(nmt_fixture("jdk25_summary.txt"));
    EXPECT_FALSE(s.pid);  // taken through jattach: no pid line
    EXPECT_EQ(s.total_reserved_kb, 1705243);
    EXPECT_EQ(s.total_committed_kb, 330255);
    EXPECT_EQ(s.categories.size(), 19u);
    EXPECT_EQ(cat(s, "Java Heap").mmap_reserved_kb, 262144);
    EXPECT_EQ(cat(s, "Java Heap").mmap_committed_kb, 262144);

    const auto& cls = cat(s, "Class");
    EXPECT_EQ(cls.malloc_kb, 61);
    EXPECT_EQ(cls.malloc_count, 558);
    EXPECT_EQ(cls.mmap_reserved_kb, 1048576);
    EXPECT_EQ(cls.classes_count, 508);
    EXPECT_EQ(cls.metadata_used_kb, 79);
    EXPECT_EQ(cls.class_space_committed_kb, 128);

    const auto& thread = cat(s, "Thread");
    EXPECT_EQ(thread.thread_count, 19);
    EXPECT_EQ(thread.stack_reserved_kb, 19456);
    EXPECT_EQ(thread.stack_committed_kb, 880);
    EXPECT_EQ(thread.malloc_kb, 42);

    const auto& cds = cat(s, "Shared class space");  // category line with a readonly figure
    EXPECT_EQ(cds.reserved_kb, 16384);
    EXPECT_EQ(cds.committed_kb, 13908);
    EXPECT_EQ(cds.mmap_committed_kb, 13908);
    EXPECT_EQ(cat(s, "Native Memory Tracking").malloc_kb, 5);
    EXPECT_EQ(cat(s, "GC").malloc_count, 1776);
}

TEST(NMTParser, DetailReportsOfJdk17And25) {
    struct Case {
        const char* file;
        // Exact counts for each fixture: a range line that is missed, or a committed part taken
        // for a region of its own, changes them.
        size_t regions, sub_regions;
        int64_t string_dedup_malloc_kb;
        // JDK 17 puts a blank between the address and the symbol and JDK 25 does not; frames are
        // kept as printed in either form.
        const char* first_frame;
    } cases[] = {
        {"jdk17_detail.txt", 38, 58, 1, "[0x00007faa5ef1a27c] ReservedSpace::reserve(unsigned long, unsigned long, unsigned long, char*, bool)+0xac"},
        {"jdk25_detail.txt", 35, 53, 1, "[0x00007ff3d73916de]initialize_assert_poison()+0x1e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        NMTSummary s = NMTParser().parse(nmt_fixture(c.file));
        EXPECT_TRUE(s.is_detail_mode);
        ASSERT_EQ(s.virtual_memory_regions.size(), c.regions);
        size_t subs = 0, frames = 0;
        for (const auto& r : s.virtual_memory_regions) {
            subs += r.sub_regions.size();
            frames += r.stack_trace.size();
            EXPECT_FALSE(r.category.empty());
            for (const auto& sub : r.sub_regions) {
                EXPECT_EQ(sub.mem_type, "committed");
                // A committed line names no category of its own and takes that of the region it
                // lies in.
                EXPECT_EQ(sub.category, r.category);
                EXPECT_GE(sub.start_addr, r.start_addr);
                EXPECT_LE(sub.end_addr, r.end_addr);
                // The JVM rounds sizes of ranges that are not page aligned (CDS heap regions).
                EXPECT_NEAR(static_cast<double>(sub.end_addr - sub.start_addr) / 1024, sub.size_kb, 1.0);
            }
        }
        EXPECT_EQ(subs, c.sub_regions);
        // More frames than regions means that traces have more than one line on average, so not
        // just the first frame was kept.
        EXPECT_GT(frames, c.regions);
        EXPECT_EQ(s.virtual_memory_regions.front().stack_trace.front(), c.first_frame);
        // Malloc sites of the detail section do not touch the last category.
        EXPECT_EQ(cat(s, "String Deduplication").malloc_kb, c.string_dedup_malloc_kb);
        EXPECT_GT(cat(s, "Java Heap").committed_kb, 0);
    }

    NMTSummary s = NMTParser().parse(nmt_fixture("jdk17_detail.txt"));
    const auto& heap = s.virtual_memory_regions.front();
    // The range and the printed size agree: 0x100000000 - 0xf0000000 = 0x10000000 bytes, which is
    // 256 MB or 262144 KB.
    EXPECT_EQ(heap.start_addr, 0xf0000000u);
    EXPECT_EQ(heap.end_addr, 0x100000000u);
    EXPECT_EQ(heap.mem_type, "reserved and committed");
    EXPECT_EQ(heap.category, "Java Heap");
    EXPECT_EQ(heap.size_kb, 262144);
    ASSERT_EQ(heap.sub_regions.size(), 5u);
    EXPECT_EQ(heap.sub_regions[0].size_kb, 260096);
    // 260096 KB are 0xfe00000 bytes, so a first part from 0xf0000000 ends at 0xffe00000, where the
    // second begins.
    EXPECT_EQ(heap.sub_regions[1].start_addr, 0xffe00000u);
    // The frames of the committed parts follow the parent's in one list.
    EXPECT_EQ(heap.stack_trace.size(), 4u + 5u * 4u);
    const auto& stack = s.virtual_memory_regions[11];
    EXPECT_EQ(stack.category, "Thread Stack");
    EXPECT_EQ(stack.mem_type, "reserved");
}

// Older report forms (JDK 8 and 11) and lines that must be passed over.
TEST(NMTParser, OlderFormsAndPassedOverLines) {
    // Besides the ordinary blocks the text holds lines placed to be passed over: a malloc line
    // before the first category, a range line before the map heading, and two malloc lines after
    // the map. The two committed parts are indented differently, and the three ranges at the end
    // lack a trace, a category or the word reserved.
    const char* text = R"(12345:

Native Memory Tracking:
                            (malloc=999KB #1)
Total: reserved=1500000KB, committed=200000KB
[0x00000000e0000000 - 0x00000000e0100000] reserved 1024KB for Java Heap from
-                 Java Heap (reserved=524288KB, committed=175104KB)
                            (mmap: reserved=524288KB, committed=175104KB)

-                     Class (reserved=1056899KB, committed=5891KB)
                            (classes #2101)
                            (  instance classes #1942, array classes #159)
                            (malloc=1181KB #3166)
                            (mmap: reserved=1055718KB, committed=4710KB)
                            (  Metadata:   )
                            (    reserved=12288KB, committed=11520KB)
                            (    used=10867KB)
                            (  Class space:)
                            (    reserved=1048576KB, committed=1280KB)
                            (    used=1102KB)

-                    Thread (reserved=25700KB, committed=1564KB)
                            (thread #25)
                            (stack: reserved=25700KB, committed=1564KB)
                            (malloc=0KB)

-                  Internal (reserved=100KB, committed=100KB)
                            (malloc=2KB type=Internal #12)

-                    Symbol (reserved=10KB, committed=10KB)
                            (malloc=10KB #10)

-                  Internal (reserved=300KB, committed=200KB)
                            (malloc=150KB #7)

Virtual memory map:

[0x00000000e0000000 - 0x0000000100000000] reserved 524288KB for Java Heap from
    [0x00007f0000001000] ReservedSpace::initialize(unsigned long, unsigned long, bool, char*, bool)+0x16c

	[0x00000000e0000000 - 0x00000000eab00000] committed 175104KB from
            [0x00007f0000002000] PSVirtualSpace::expand_by(unsigned long)+0x53
        [0x00000000f0000000 - 0x00000000f0100000] committed 1024KB

[0x00007f0000000000 - 0x00007f0000100000] reserved and committed 1024KB for Thread Stack from
[0x00007F0000200000 - 0x00007F0000300000] reserved 1024KB
[0x00007f0000400000 - 0x00007f0000500000] committed 1024KB for Other
                             ((malloc=8192KB tag=Other #8) (at peak))
                             (malloc=4096KB type=Other #4)
)";
    NMTSummary s = NMTParser().parse(text);
    EXPECT_EQ(s.pid, 12345);
    EXPECT_EQ(s.total_reserved_kb, 1500000);
    // Internal stands once, between Thread and Symbol where it first came, although its second
    // block follows Symbol.
    EXPECT_EQ(names(s), (std::vector<std::string>{"Java Heap", "Class", "Thread", "Internal", "Symbol"}));

    const auto& cls = cat(s, "Class");
    // The next line of the report also has a # figure, for instance classes (1942), and must not
    // overwrite the 2101.
    EXPECT_EQ(cls.classes_count, 2101);
    EXPECT_EQ(cls.malloc_kb, 1181);
    EXPECT_EQ(cls.malloc_count, 3166);
    // Metadata and Class space print the same reserved, committed and used lines, so only the
    // heading above tells them apart: 12288 KB after the first goes to metadata_reserved_kb,
    // 1048576 KB after the second to class_space_reserved_kb.
    EXPECT_EQ(cls.metadata_reserved_kb, 12288);
    EXPECT_EQ(cls.metadata_committed_kb, 11520);
    EXPECT_EQ(cls.metadata_used_kb, 10867);
    EXPECT_EQ(cls.class_space_reserved_kb, 1048576);
    EXPECT_EQ(cls.class_space_committed_kb, 1280);
    EXPECT_EQ(cls.class_space_used_kb, 1102);

    const auto& thread = cat(s, "Thread");
    EXPECT_EQ(thread.thread_count, 25);
    EXPECT_EQ(thread.stack_reserved_kb, 25700);
    EXPECT_EQ(thread.stack_committed_kb, 1564);
    EXPECT_EQ(thread.malloc_kb, 0);
    // The line reads "(malloc=0KB)" without a count, which leaves the count at zero.
    EXPECT_EQ(thread.malloc_count, 0);
    EXPECT_EQ(thread.metadata_reserved_kb, 0);  // the flags end with the category

    // Named twice: the second figures, in the first place. "type=" sets nothing, and the malloc
    // sites after the map ("((" and "type=") leave this last category alone.
    const auto& internal = cat(s, "Internal");
    EXPECT_EQ(internal.reserved_kb, 300);
    EXPECT_EQ(internal.malloc_kb, 150);
    EXPECT_EQ(internal.malloc_count, 7);
    EXPECT_EQ(cat(s, "Symbol").malloc_kb, 10);

    // The map has one region with two parts and then three more ranges, four regions in all; the
    // range line before the heading is not among them.
    ASSERT_EQ(s.virtual_memory_regions.size(), 4u);
    const auto& heap = s.virtual_memory_regions[0];
    EXPECT_EQ(heap.start_addr, 0xe0000000u);
    EXPECT_EQ(heap.size_kb, 524288);
    EXPECT_EQ(heap.mem_type, "reserved");
    ASSERT_EQ(heap.sub_regions.size(), 2u);  // a tab or blanks before a committed range
    EXPECT_EQ(heap.sub_regions[0].end_addr, 0xeab00000u);
    // 175104 KB are 171 MB or 0xab00000 bytes, which from 0xe0000000 reach the end address
    // 0xeab00000.
    EXPECT_EQ(heap.sub_regions[0].size_kb, 175104);
    EXPECT_EQ(heap.sub_regions[0].category, "Java Heap");
    EXPECT_EQ(heap.sub_regions[1].start_addr, 0xf0000000u);
    // One list holds the parent's frame and then that of the first part; the second part has none.
    EXPECT_EQ(heap.stack_trace.lines(),
              (std::vector<std::string>{
                  "[0x00007f0000001000] ReservedSpace::initialize(unsigned long, unsigned long, bool, char*, bool)+0x16c",
                  "[0x00007f0000002000] PSVirtualSpace::expand_by(unsigned long)+0x53"}));
    EXPECT_EQ(s.virtual_memory_regions[1].mem_type, "reserved and committed");
    EXPECT_EQ(s.virtual_memory_regions[1].category, "Thread Stack");
    // Hex digits are read in either case: this range is written with a capital F in its addresses.
    EXPECT_EQ(s.virtual_memory_regions[2].start_addr, 0x7f0000200000u);
    EXPECT_EQ(s.virtual_memory_regions[2].category, "");
    // This range starts at the left margin, so although it is committed it is a region and not a
    // part of the one before.
    EXPECT_EQ(s.virtual_memory_regions[3].mem_type, "committed");
    EXPECT_EQ(s.virtual_memory_regions[3].category, "Other");
}

TEST(NMTParser, EmptyAndPidlessReports) {
    // One parser serves both reports, so nothing may be carried over from one parse to the next.
    NMTParser parser;
    // An empty report is no error: it gives a summary with no pid, no categories and a zero total.
    NMTSummary empty = parser.parse("");
    EXPECT_FALSE(empty.pid);
    EXPECT_TRUE(empty.categories.empty());
    EXPECT_EQ(empty.total_committed_kb, 0);

    NMTSummary s = parser.parse("Native Memory Tracking:\n\nTotal: reserved=10KB, committed=5KB\n"
                                "[0x0000000000001000 - 0x0000000000002000] reserved 4KB for GC from\n");
    EXPECT_FALSE(s.pid);
    EXPECT_EQ(s.total_committed_kb, 5);
    // The map heading is what switches to detail mode; a range line without it is dropped, not
    // taken as a region.
    EXPECT_FALSE(s.is_detail_mode);
    EXPECT_TRUE(s.virtual_memory_regions.empty());
}

// What counts as a frame after "]": any character, but not a broken UTF-8 sequence and not
// nothing. Frames of consecutive regions stay apart, and a copied trace grows on its own.
TEST(NMTParser, FrameLinesAndTheirOwners) {
    // Of the first region's seven frame lines three are kept. 0x00007f01 is followed by a two-byte
    // character, 0x00007f03 by a blank, which already satisfies the rule whatever comes next, and
    // 0x7F06 shows a vertical tab as indentation. Dropped are the one with nothing after the
    // bracket, the stray 0xff, the three-byte sequence cut after two and the encoded surrogate.
    std::string text =
        "Virtual memory map:\n"
        "[0x0000000000001000 - 0x0000000000002000] reserved 4KB for GC from\n"
        "    [0x00007f00]\n"
        "    [0x00007f01]\xc3\xa9t\n"
        "    [0x00007f02]\xff broken\n"
        "    [0x00007f03] \xff after a blank\n"
        "    [0x00007f04]\xe2\x82\n"
        "    [0x00007f05]\xed\xa0\x80 surrogate\n"
        "\x0b\t[0x7F06]x\n"
        "[0x0000000000002000 - 0x0000000000003000] reserved 4KB for Code from\n"
        "    [0x00007f07]\xf0\x9f\x98\x80\n";
    NMTSummary s = NMTParser().parse(text);
    ASSERT_EQ(s.virtual_memory_regions.size(), 2u);
    const StackTrace& first = s.virtual_memory_regions[0].stack_trace;
    EXPECT_EQ(first.lines(), (std::vector<std::string>{"[0x00007f01]\xc3\xa9t", "[0x00007f03] \xff after a blank",
                                                       "[0x7F06]x"}));
    EXPECT_EQ(s.virtual_memory_regions[1].stack_trace.lines(), (std::vector<std::string>{"[0x00007f07]\xf0\x9f\x98\x80"}));

    VirtualMemoryRegion copy = s.virtual_memory_regions[0];
    copy.stack_trace.push_back("[0x1] added");
    EXPECT_EQ(copy.stack_trace.size(), 4u);
    EXPECT_EQ(copy.stack_trace.back(), "[0x1] added");
    // The copy has grown from 3 to 4 frames while the original still has 3, and the next region's
    // first frame has not been overwritten by the added one.
    EXPECT_EQ(first.size(), 3u);
    EXPECT_EQ(s.virtual_memory_regions[1].stack_trace.front(), "[0x00007f07]\xf0\x9f\x98\x80");
}

// Names keep the order they were first set in and are replaced in place, past the point where
// the list starts looking names up through its index too; copies look up on their own.
TEST(NamedList, OrderAndLookupWithManyNames) {
    NamedList<int64_t> list;
    // The first round creates each name with zero and adds i, the second finds it again and adds i
    // once more, so a value ends as 2 * i; "name 7" is then set to -7 without moving.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 100; ++i) list[fmt::format("name {}", i)] += i;
    list.set("name 7", -7);
    ASSERT_EQ(list.size(), 100u);
    int i = 0;
    for (const auto& [name, value] : list) {
        EXPECT_EQ(name, fmt::format("name {}", i));
        EXPECT_EQ(value, i == 7 ? -7 : 2 * i);
        ++i;
    }
    // Taken before the original changes, so the copy must still answer 2 * 99 = 198 from its own
    // entries while the original answers 0.
    const NamedList<int64_t> copy = list;
    list.set("name 99", 0);
    EXPECT_EQ(*copy.find("name 99"), 198);
    EXPECT_EQ(*list.find("name 99"), 0);
    EXPECT_EQ(*copy.find("name 31"), 62);  // either side of where the index starts
    EXPECT_EQ(*copy.find("name 32"), 64);
    EXPECT_FALSE(copy.contains("name 100"));
    // A bare prefix of the stored names is no match; the whole name counts.
    EXPECT_FALSE(copy.contains("name"));
}
