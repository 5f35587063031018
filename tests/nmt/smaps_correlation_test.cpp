/*
 * Tests how resident memory from a process's smaps mappings is assigned to the regions, committed
 * parts and categories of a memory report. Small reports with hand-made mappings fix the sharing
 * rules in exact numbers, and real fixtures check that no mapping gives out more than it holds.
 * The second half tests the lookup underneath: parsing smaps from text and from a file, and
 * finding the mappings for a range. There the answers are compared with plain scans of the mapping
 * list, which define what is correct, including ties and reversed ranges.
 */
#include "vorlan/nmt/smaps_correlation.h"

#include <gtest/gtest.h>

#include <map>
#include <system_error>
#include <tuple>
#include <random>

#include <fmt/format.h>

#include "common/proc_utils.h"
#include "nmt_test_util.h"
#include "testing/support/test_support.h"
#include "vorlan/nmt/nmt_report.h"

using namespace nmt;

namespace {

// Addresses stay text because the cases vary their spelling: with or without 0x, in either case,
// or not hex at all.
struct Seg {
    std::string start, end;
    int64_t rss_kb;
};

// Keeps the order of the list, which decides between mappings that fit equally well.
std::vector<common::SmapsSegment> segments(const std::vector<Seg>& segs) {
    std::vector<common::SmapsSegment> out;
    for (const auto& s : segs) {
        common::SmapsSegment seg;
        seg.start_addr = s.start;
        seg.end_addr = s.end;
        seg.rss_kb = s.rss_kb;
        out.push_back(seg);
    }
    return out;
}

// The smallest report with a region map. The Total line is fixed and unrelated to the categories
// passed in, so no expectation may be built on it.
std::string detail_report(const std::string& categories, const std::string& regions) {
    return "Native Memory Tracking:\n\nTotal: reserved=100000KB, committed=50000KB\n\n" + categories +
           "\nVirtual memory map:\n\n" + regions;
}

// Has no malloc line, so the RSS expected for Code is that of its regions alone.
const std::string CODE_CATEGORY = "-                      Code (reserved=64KB, committed=64KB)\n";

}  // namespace

// Resident figures of regions, committed parts and categories, from mapping lists as the
// memory tool gets them (text addresses, largest RSS first).
TEST(Correlation, RegionAndCategoryResidentSizes) {
    struct Case {
        const char* name;
        // Order matters: with 0-100000 listed first and two mappings of 10000-11000 after it, the
        // exact bounds beat the earlier, larger mapping, and of the two exact ones the first wins,
        // giving 5 and not 6.
        std::vector<Seg> segs;
        std::string categories;
        std::string regions;
        // One figure for each region, in report order. A region half covered by a mapping of 1000
        // KB gets 500. Two regions of 1 MB and 2 MB inside one mapping of 1000 KB share it by
        // length, 333 and 666; the division truncates, so 1 KB is handed to neither.
        std::vector<int64_t> region_rss;
        // One list for each region, empty if it has no parts. Where the parent sits on a mapping,
        // its parts get their portion of its RSS by length: of 1000 KB over 4 MB, a 1 MB part gets
        // 250 and a 2 MB part 500. Where the parent fits no single mapping, the parts are looked
        // up themselves and the parent gets their sum, as in 7 + 9 = 16; a mapping of 1000 KB
        // between those parts is left out.
        std::vector<std::vector<int64_t>> sub_rss;
        // Malloc counts as fully resident on top of the regions, and Thread Stack regions count
        // for Thread: 64 KB of stack and 36 KB of malloc make 100. Internal has no region and gets
        // its 1000 KB from malloc alone.
        std::vector<std::pair<std::string, int64_t>> category_rss;
    } cases[] = {
        {"exact bounds",
         {{"10000", "11000", 40}, {"11000", "20000", 99}},
         CODE_CATEGORY,
         "[0x0000000000010000 - 0x0000000000011000] reserved and committed 4KB for Code from\n",
         {40}, {{}}, {{"Code", 40}}},
        {"inside a larger mapping counts the whole mapping",
         {{"0", "100000", 100}},
         CODE_CATEGORY,
         "[0x0000000000010000 - 0x0000000000011000] reserved and committed 4KB for Code from\n",
         {100}, {{}}, {{"Code", 100}}},
        {"over two mappings",
         {{"20000", "30000", 20}, {"10000", "20000", 10}},
         CODE_CATEGORY,
         "[0x0000000000010000 - 0x0000000000030000] reserved and committed 128KB for Code from\n",
         {30}, {{}}, {{"Code", 30}}},
        {"partial overlap counts pro rata",
         {{"0", "100000", 1000}},
         CODE_CATEGORY,
         "[0x0000000000080000 - 0x0000000000180000] reserved and committed 1024KB for Code from\n",
         {500}, {{}}, {{"Code", 500}}},
        {"parent mapping shared out over committed parts",
         {{"100000", "500000", 1000}},
         CODE_CATEGORY,
         "[0x0000000000100000 - 0x0000000000500000] reserved 4096KB for Code from\n"
         "\t[0x0000000000100000 - 0x0000000000200000] committed 1024KB from\n"
         "\t[0x0000000000200000 - 0x0000000000400000] committed 2048KB from\n",
         {1000}, {{250, 500}}, {{"Code", 1000}}},
        {"committed parts on their own mappings",
         {{"100000", "200000", 7}, {"300000", "400000", 9}, {"200000", "300000", 1000}},
         CODE_CATEGORY,
         "[0x0000000000100000 - 0x0000000000500000] reserved 4096KB for Code from\n"
         "        [0x0000000000100000 - 0x0000000000200000] committed 1024KB from\n"
         "        [0x0000000000300000 - 0x0000000000400000] committed 1024KB\n",
         {16}, {{7, 9}}, {{"Code", 16}}},
        {"malloc added as resident, thread stacks count for Thread",
         {{"7f0000000000", "7f0000100000", 64}},
         "-                    Thread (reserved=2048KB, committed=100KB)\n"
         "                            (thread #1)\n"
         "                            (malloc=36KB #10)\n"
         "-                  Internal (reserved=1000KB, committed=1000KB)\n"
         "                            (malloc=1000KB #5)\n",
         "[0x00007f0000000000 - 0x00007f0000100000] reserved and committed 1024KB for Thread Stack from\n"
         "[0x00007f0000200000 - 0x00007f0000300000] reserved 1024KB for Thread Stack from\n",
         {64, 0}, {{}, {}}, {{"Thread", 100}, {"Internal", 1000}}},
        {"0x-prefixed and upper-case addresses, a bad one dropped",
         {{"0x7F05E0000000", "0x7F05E0100000", 12}, {"zz", "7f05e0300000", 500}, {"7f05e0100000", "7F05E0200000", 30}},
         CODE_CATEGORY,
         "[0x00007f05e0000000 - 0x00007f05e0200000] reserved and committed 2048KB for Code from\n",
         {42}, {{}}, {{"Code", 42}}},
        {"first mapping in list order wins",
         {{"0", "100000", 100}, {"10000", "11000", 5}, {"10000", "11000", 6}},
         CODE_CATEGORY,
         "[0x0000000000010000 - 0x0000000000011000] reserved and committed 4KB for Code from\n",
         {5}, {{}}, {{"Code", 5}}},
        {"ranges inside one mapping share it by length",
         {{"0", "400000", 1000}},
         CODE_CATEGORY,
         "[0x0000000000100000 - 0x0000000000200000] reserved and committed 1024KB for Code from\n"
         "[0x0000000000200000 - 0x0000000000400000] reserved and committed 2048KB for Code from\n",
         {333, 666}, {{}, {}}, {{"Code", 999}}},
        {"committed parts inside one mapping share it, the parent on no mapping",
         {{"0", "400000", 1000}},
         CODE_CATEGORY,
         "[0x0000000000100000 - 0x0000000000500000] reserved 4096KB for Code from\n"
         "        [0x0000000000100000 - 0x0000000000200000] committed 1024KB from\n"
         "        [0x0000000000200000 - 0x0000000000400000] committed 2048KB\n",
         {999}, {{333, 666}}, {{"Code", 999}}},
        {"a parent inside a mapping shares it with a neighbour and splits its share",
         {{"0", "800000", 800}},
         CODE_CATEGORY,
         "[0x0000000000000000 - 0x0000000000400000] reserved 4096KB for Code from\n"
         "        [0x0000000000000000 - 0x0000000000200000] committed 2048KB from\n"
         "[0x0000000000400000 - 0x0000000000800000] reserved and committed 4096KB for Code from\n",
         {400, 400}, {{200}, {}}, {{"Code", 800}}},
        {"no mapping",
         {{"900000", "a00000", 77}},
         CODE_CATEGORY,
         "[0x0000000000010000 - 0x0000000000011000] reserved 4KB for Code from\n",
         {0}, {{}}, {{"Code", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NMTResult r = parse_nmt_with_smaps(detail_report(c.categories, c.regions), segments(c.segs));
        const auto& regions = r.summary.virtual_memory_regions;
        // Stops here on a wrong number of regions, because the loop below indexes the expected
        // lists by region.
        ASSERT_EQ(regions.size(), c.region_rss.size());
        for (size_t i = 0; i < regions.size(); ++i) {
            EXPECT_EQ(regions[i].rss_kb, c.region_rss[i]) << "region " << i;
            std::vector<int64_t> subs;
            for (const auto& s : regions[i].sub_regions) subs.push_back(s.rss_kb);
            EXPECT_EQ(subs, c.sub_rss[i]) << "region " << i;
        }
        // Copied into a vector so that the order of the categories is compared along with their
        // figures.
        std::vector<std::pair<std::string, int64_t>> got(r.summary.category_rss.begin(), r.summary.category_rss.end());
        EXPECT_EQ(got, c.category_rss);
        int64_t nmt_total = 0;
        for (const auto& [name, kb] : c.category_rss) {
            // The NMT total is built from categories the report lists, and their own rss_kb has to
            // repeat the figure in category_rss.
            if (const auto* cat = r.summary.categories.find(name)) {
                EXPECT_EQ(cat->rss_kb, kb) << name;
                nmt_total += kb;
            }
        }
        EXPECT_EQ(r.total_nmt_rss_kb, nmt_total);
        // The process total takes in every mapping, even one that no region can use: in the case
        // with the address zz it is 12 + 500 + 30 = 542, while the region gets 42.
        int64_t seg_total = 0;
        for (const auto& s : c.segs) seg_total += s.rss_kb;
        EXPECT_EQ(r.total_rss_kb, seg_total);
    }
}

TEST(Correlation, SummaryModeOrNoMappingsComputesNothing) {
    std::vector<Seg> segs;
    // Twenty mappings of 100 KB each give the total of 2000 below.
    for (int i = 0; i < 20; ++i) segs.push_back({fmt::format("{:x}", 0x10000 * (i + 1)), fmt::format("{:x}", 0x10000 * (i + 2) - 1), 100});
    NMTResult r = parse_nmt_with_smaps(nmt_fixture("jdk17_summary.txt"), segments(segs));
    // The process total needs only the mappings, so it is there even though a summary report has
    // no regions to assign them to.
    EXPECT_EQ(r.total_rss_kb, 2000);
    EXPECT_EQ(r.total_nmt_rss_kb, 0);
    EXPECT_TRUE(r.summary.category_rss.empty());
    for (const auto& [name, cat] : r.summary.categories) EXPECT_EQ(cat.rss_kb, 0) << name;

    // The reverse case: regions but no mappings. Both totals are present and 0, and no category
    // gets an entry.
    NMTResult detail = parse_nmt_with_smaps(nmt_fixture("jdk17_detail.txt"), {});
    EXPECT_EQ(detail.total_rss_kb, 0);
    EXPECT_EQ(detail.total_nmt_rss_kb, 0);
    EXPECT_TRUE(detail.summary.category_rss.empty());
}

// Real reports over the smaps taken with them: the ranges looked up inside one mapping never
// take more than it holds, and the NMT total stays below the process's.
TEST(Correlation, FixturesNeverHandOutAMappingTwice) {
    for (const char* name : {"jdk17_detail", "jdk25_detail"}) {
        SCOPED_TRACE(name);
        auto segs = common::parse_smaps_text(nmt_fixture(std::string(name) + ".smaps"));
        ASSERT_FALSE(segs.empty());
        NMTResult r = parse_nmt_with_smaps(nmt_fixture(std::string(name) + ".txt"), segs);
        SmapsParser smaps = SmapsParser::from_segments(segs);
        // Keyed by pointers into the parser's own list, so smaps has to outlive this map.
        std::map<const SmapsRegion*, int64_t> handed;
        auto hand = [&](uint64_t start, uint64_t end, int64_t rss_kb) {
            // A range that no single mapping contains returns null and is not counted; what it got
            // was put together from several mappings and cannot be charged to one.
            if (const SmapsRegion* m = smaps.find_exact_region(start, end)) handed[m] += rss_kb;
        };
        for (const auto& region : r.summary.virtual_memory_regions) {
            // A parent found on a mapping is charged once, since its parts merely split its share
            // and would count it twice. Otherwise the parts are charged where they lie.
            if (region.sub_regions.empty() || smaps.find_exact_region(region.start_addr, region.end_addr)) {
                hand(region.start_addr, region.end_addr, region.rss_kb);
            } else {
                for (const auto& sub : region.sub_regions) hand(sub.start_addr, sub.end_addr, sub.rss_kb);
            }
        }
        // Without this the loop below would pass on an empty map and prove nothing.
        ASSERT_FALSE(handed.empty());
        for (const auto& [m, kb] : handed)
            EXPECT_LE(kb, m->rss_kb) << std::hex << m->start_addr << "-" << m->end_addr;
        // Category figures include malloc as if all of it were resident, which no mapping bears
        // out. It is taken off before the comparison with the process total.
        int64_t malloc_kb = 0;
        for (const auto& [n, c] : r.summary.categories) malloc_kb += c.malloc_kb;
        EXPECT_LE(*r.total_nmt_rss_kb - malloc_kb, *r.total_rss_kb);
        // The oracle path gives the same figures as the one laid over the report while read.
        NMTSummary separately = NMTParser().parse(nmt_fixture(std::string(name) + ".txt"));
        // Here the report is parsed in full first and the mappings are laid over the finished
        // summary.
        correlate_nmt_with_smaps(separately, smaps);
        for (size_t i = 0; i < separately.virtual_memory_regions.size(); ++i)
            EXPECT_EQ(separately.virtual_memory_regions[i].rss_kb, r.summary.virtual_memory_regions[i].rss_kb) << i;
    }
}

// A real JDK 17 detail report over the smaps taken with it: the heap's committed parts sit on
// their own mappings, and the heap's RSS is theirs.
TEST(Correlation, RealDetailReportOverItsSmaps) {
    auto segs = common::parse_smaps_text(nmt_fixture("jdk17_detail.smaps"));
    ASSERT_FALSE(segs.empty());
    NMTResult r = parse_nmt_with_smaps(nmt_fixture("jdk17_detail.txt"), segs);
    const auto& heap = r.summary.virtual_memory_regions.front();
    // The figures below hold for the heap alone, so the test ends if another region comes first.
    ASSERT_EQ(heap.category, "Java Heap");
    std::vector<int64_t> subs;
    for (const auto& s : heap.sub_regions) subs.push_back(s.rss_kb);
    // A committed part can have an RSS of 0. The five add up to 66248 + 468 + 480 = 67196, the
    // figure expected for the region, the category map and the category itself.
    EXPECT_EQ(subs, (std::vector<int64_t>{66248, 468, 0, 480, 0}));
    EXPECT_EQ(heap.rss_kb, 67196);
    EXPECT_EQ(*r.summary.category_rss.find("Java Heap"), 67196);
    EXPECT_EQ(r.summary.categories.find("Java Heap")->rss_kb, 67196);
    // Thread: stacks plus malloc.
    const auto* thread = r.summary.categories.find("Thread");
    ASSERT_TRUE(thread);
    // Strictly greater, so the stacks must have added something to the malloc share.
    EXPECT_GT(thread->rss_kb, thread->malloc_kb);
    int64_t total = 0;
    for (const auto& [name, c] : r.summary.categories) total += c.rss_kb;
    EXPECT_EQ(r.total_nmt_rss_kb, total);
    // For this fixture the total stays below the process's even with malloc left in.
    EXPECT_LT(*r.total_nmt_rss_kb, *r.total_rss_kb);
}

TEST(SmapsParser, AddressesAndSmapsFile) {
    // The prefix and the case of the digits make no difference to the value.
    EXPECT_EQ(parse_address("0x7F05E0000000"), 0x7f05e0000000u);
    EXPECT_EQ(parse_address("7f05e0000000"), 0x7f05e0000000u);
    EXPECT_EQ(parse_address(""), 0u);
    EXPECT_FALSE(parse_address("0xzz"));
    // The whole text has to be an address: digits followed by anything else are refused, not read
    // up to the blank.
    EXPECT_FALSE(parse_address("12 34"));
    // A value beyond 64 bits is refused here, whereas the range line readers keep its low bits.
    EXPECT_FALSE(parse_address("1ffffffffffffffff"));

    SmapsParser p = SmapsParser::from_text(
        "00400000-0040b000 r-xp 00000000 fd:01 123  /bin/cat\n"
        "Size:                 44 kB\n"
        "KernelPageSize:        4 kB\n"
        "Rss:                  40 kB\n"
        "VmFlags: rd ex mr mw me dw\n"
        "7f05e0000000-7f05e4000000 rw-p 00000000 00:00 0\n"
        "Size:              65536 kB\n"
        "Rss:               1024 kB\n"
        "AnonHugePages:      2048 kB\n"
        "not-a-header line\n"
        "Rss: 7 kB\n");
    // The line that is no header neither opens a third mapping nor closes the second, so the Rss
    // line after it still belongs to the second.
    ASSERT_EQ(p.regions().size(), 2u);
    EXPECT_EQ(p.regions()[0].start_addr, 0x400000u);
    EXPECT_EQ(p.regions()[0].flags, "r-xp");
    EXPECT_EQ(p.regions()[0].size_kb, 44);
    EXPECT_EQ(p.regions()[0].rss_kb, 40);
    EXPECT_EQ(p.regions()[1].end_addr, 0x7f05e4000000u);
    EXPECT_EQ(p.regions()[1].anon_huge_pages_kb, 2048);
    EXPECT_EQ(p.regions()[1].rss_kb, 7);  // a later Rss line of the same mapping wins
    EXPECT_THROW(SmapsParser::from_file("/nonexistent/smaps"), std::system_error);
}

// The file is read in pieces: lines cut at a piece's end, a path longer than a piece and a last
// line without its newline give what the whole text gives.
TEST(SmapsParser, FileReadInPiecesAsTheWholeText) {
    std::string text;
    for (int i = 0; i < 3000; ++i) {
        // Each mapping is 0x2000 long and the next starts 0x3000 further on, so none overlap. The
        // RSS and huge page figures change with i, so a line credited to the wrong mapping shows
        // up.
        const uint64_t start = 0x7f0000000000 + i * 0x3000;
        text += fmt::format("{:x}-{:x} rw-p 00000000 00:00 0 {}\nSize: 12 kB\nRss: {} kB\nAnonHugePages: {} kB\n", start,
                            start + 0x2000, i == 1500 ? "/" + std::string(600 << 10, 'p') : std::string(), i % 13, i % 3);
    }
    // Ends without a newline, so the last Rss line has to be picked up at the end of the input.
    text += "7ff000000000-7ff000001000 r--p 00000000 00:00 0\nRss: 4 kB";
    testsupport::TempDir dir("nmt-smaps");
    testsupport::write_file(dir / "smaps", text);
    const SmapsParser whole = SmapsParser::from_text(text);
    const SmapsParser pieces = SmapsParser::from_file(dir / "smaps");
    ASSERT_EQ(pieces.regions().size(), 3001u);
    ASSERT_EQ(whole.regions().size(), 3001u);
    for (size_t i = 0; i < whole.regions().size(); ++i) {
        const auto &a = whole.regions()[i], &b = pieces.regions()[i];
        // Ties all six fields of both mappings, so a damaged line shows in whichever field it
        // spoiled.
        ASSERT_EQ(std::tie(a.start_addr, a.end_addr, a.rss_kb, a.size_kb, a.anon_huge_pages_kb, a.flags),
                  std::tie(b.start_addr, b.end_addr, b.rss_kb, b.size_kb, b.anon_huge_pages_kb, b.flags))
            << i;
    }
    // The comparison above would pass if both readers made the same mistake. These two values come
    // from the generator instead: 2999 % 13 is 9, and 4 stands on the unterminated last line.
    EXPECT_EQ(pieces.regions()[2999].rss_kb, 2999 % 13);
    EXPECT_EQ(pieces.regions().back().rss_kb, 4);
}

// The address index must answer exactly as scans of the list in its order.
TEST(SmapsParser, IndexAnswersAsListScans) {
    // Two passes, because exact bounds win over mere containment wherever they stand in the list;
    // within each pass the first in list order wins.
    auto reference_exact = [](const std::vector<SmapsRegion>& l, uint64_t s, uint64_t e) -> const SmapsRegion* {
        for (const auto& r : l)
            if (r.start_addr == s && r.end_addr == e) return &r;
        for (const auto& r : l)
            if (r.start_addr <= s && r.end_addr >= e) return &r;
        return nullptr;
    };
    std::mt19937_64 rng(42);
    for (int round = 0; round < 40; ++round) {
        // One round in four steps back to make mappings overlap; in the others they are disjoint
        // or touch.
        const bool overlapping = round % 4 == 3;
        std::vector<SmapsRegion> list;
        uint64_t addr = 0x1000;
        for (int i = 0; i < 60; ++i) {
            addr += (rng() % 3) * 0x1000;  // gaps and adjacent mappings
            uint64_t len = (rng() % 5) * 0x1000;  // some of length 0
            // The step is capped at addr, as the unsigned subtraction would otherwise wrap to a
            // huge address.
            if (overlapping && i % 7 == 0) addr -= std::min<uint64_t>(addr, 0x2000);
            list.push_back({addr, addr + len, static_cast<int64_t>(rng() % 1000), 0, "", 0});
            addr += len;
        }
        // Separates list order from address order, so an index that settled ties by address would
        // be caught.
        std::shuffle(list.begin(), list.end(), rng);
        SmapsParser p(list);
        // Results are compared as pointers, so the reference has to scan the parser's own list and
        // not the local one.
        const auto& kept = p.regions();
        for (int q = 0; q < 300; ++q) {
            // Starts can lie below the first mapping or past the last. Lengths run from 0 to
            // 0x3800 in half pages, so empty ranges and partial overlaps both occur.
            uint64_t s = rng() % (addr + 0x3000);
            uint64_t e = s + (rng() % 8) * 0x800;
            const SmapsRegion* want = reference_exact(kept, s, e);
            ASSERT_EQ(p.find_exact_region(s, e), want) << std::hex << s << "-" << e;
            std::vector<const SmapsRegion*> want_range;
            // A mapping that matches or contains the range gives its whole RSS, not a share by
            // length. Only without one are the overlapping mappings added up.
            int64_t want_rss = want ? want->rss_kb : 0;
            for (const auto& r : kept) {
                // Both comparisons are strict, so a mapping that just touches the range does not
                // count as overlapping.
                if (r.start_addr < e && r.end_addr > s) {
                    want_range.push_back(&r);
                    // The RSS is settled already, but the mapping still belongs in the list that
                    // find_regions_in_range must return.
                    if (want) continue;
                    // Also takes in mappings of length 0 that pass the overlap test, so the
                    // division below never sees a zero length.
                    if (r.start_addr >= s && r.end_addr <= e) {
                        want_rss += r.rss_kb;
                    } else if (r.end_addr > r.start_addr) {
                        uint64_t overlap = std::min(r.end_addr, e) - std::max(r.start_addr, s);
                        // Multiplies before dividing and truncates for each mapping separately:
                        // 999 KB with half of the mapping covered gives 499. Rounding once over
                        // the sum could give a different total.
                        want_rss += static_cast<int64_t>(r.rss_kb * overlap / (r.end_addr - r.start_addr));
                    }
                }
            }
            ASSERT_EQ(p.find_regions_in_range(s, e), want_range) << std::hex << s << "-" << e;
            ASSERT_EQ(p.get_rss_for_range(s, e), want_rss) << std::hex << s << "-" << e;
        }
    }
}

// Regions whose start is not below their end (a hostile JVM can list any number) are answered by
// search, as a scan of every mapping would answer them, not by that scan.
TEST(Correlation, ReversedRegionsAreAnsweredWithoutScanningEveryMapping) {
    constexpr uint64_t M = 60000;
    std::vector<Seg> segs;
    struct Bounds {
        uint64_t start, end;
        int64_t rss;
    };
    std::vector<Bounds> maps;
    for (uint64_t i = 0; i < M; ++i) {
        // Mapping i covers 0x1000 bytes, is followed by a gap of the same size and has an RSS of
        // i, so the figure tells which mapping was found.
        const uint64_t s = 0x10000 + i * 0x2000;
        maps.push_back({s, s + 0x1000, static_cast<int64_t>(i)});
        segs.push_back({fmt::format("{:x}", s), fmt::format("{:x}", s + 0x1000), static_cast<int64_t>(i)});
    }
    const SmapsParser parser = SmapsParser::from_segments(segments(segs));
    // Reversed and empty ranges inside a mapping, at its end, across several and below all of
    // them. With the end below the start the containment test gets easier to pass: for UINT64_MAX
    // to 0 every mapping meets it and the first one is the answer, while none meets the overlap
    // test.
    const std::vector<std::pair<uint64_t, uint64_t>> probes = {
        {0x10800, 0x10400}, {0x10400, 0x10400}, {0x11000, 0x11000}, {0x12800, 0x10800},
        {0x10000 + (M - 1) * 0x2000 + 0x10, 0x10000}, {0x8000, 0x4000}, {UINT64_MAX, 0}};
    for (auto [start, end] : probes) {
        SCOPED_TRACE(fmt::format("[{:#x}, {:#x})", start, end));
        const Bounds* first = nullptr;
        size_t overlapping = 0;
        for (const auto& m : maps) {
            if (!first && m.start <= start && m.end >= end) first = &m;
            if (m.start < end && m.end > start) ++overlapping;
        }
        const SmapsRegion* found = parser.find_exact_region(start, end);
        // Also guards the dereference of first below: once both agree on whether there is a match,
        // found being set means that first is too.
        ASSERT_EQ(found != nullptr, first != nullptr);
        if (found) {
            EXPECT_EQ(found->rss_kb, first->rss);
        }
        EXPECT_EQ(parser.find_regions_in_range(start, end).size(), overlapping);
    }
    // Sixty thousand such regions against sixty thousand mappings through one cursor (the time
    // of this is a figure of bench/nmt).
    int64_t total = 0;
    // The same cursor goes through all calls, whose ranges climb in address order, each reversed
    // inside its own mapping.
    SmapsParser::Cursor cursor;
    for (uint64_t i = 0; i < M; ++i) total += parser.get_rss_for_range(0x10800 + i * 0x2000, 0x10400 + i * 0x2000, cursor);
    // Range i lies within mapping i and gets its whole RSS of i, so the sum is 0 + 1 + ... + 59999
    // = 1799970000.
    EXPECT_EQ(total, static_cast<int64_t>(M * (M - 1) / 2));
}
