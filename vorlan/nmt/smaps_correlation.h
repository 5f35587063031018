#pragma once
// Estimates the resident size of NMT regions by laying them over the process's mappings.
// Lookups answer exactly as a scan of the mapping list in its given order would (the first
// mapping in list order wins), but through an address index, so correlating R regions over
// M mappings costs O((R + M) log M).

#include <cstdint>
#include <cstddef>
#include <map>
#include <mutex>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/proc_utils.h"
#include "vorlan/nmt/nmt_parser.h"

namespace nmt {

struct SmapsRegion {
    uint64_t start_addr = 0;
    uint64_t end_addr = 0;
    int64_t rss_kb = 0;
    int64_t size_kb = 0;
    std::string flags;  // permissions, e.g. "rw-p"
    int64_t anon_huge_pages_kb = 0;
};

// Hexadecimal address text with or without "0x", any case; empty text reads as 0.
// Anything else is not an address.
std::optional<uint64_t> parse_address(std::string_view text);

class SmapsParser {
public:
    SmapsParser() = default;
    explicit SmapsParser(std::vector<SmapsRegion> regions);
    // From the smaps segment list; a segment whose address is not hexadecimal is dropped.
    static SmapsParser from_segments(const std::vector<common::SmapsSegment>& segments);
    // From a smaps file (the standalone command); a file that cannot be read leaves the
    // mappings gathered so far.
    static SmapsParser from_file(const std::string& path);
    static SmapsParser from_text(std::string_view text);

    const std::vector<SmapsRegion>& regions() const { return regions_; }

    // Where the last lookup ended in the index. Lookups in rising address order (as the JVM
    // lists its regions) that carry one along start from there, not from the whole index;
    // the answers are the same either way.
    struct Cursor {
        size_t at = SIZE_MAX;
    };

    // The first mapping with exactly these bounds, else the first that contains them.
    const SmapsRegion* find_exact_region(uint64_t start, uint64_t end) const {
        Cursor cursor;
        return find_exact_region(start, end, cursor);
    }
    const SmapsRegion* find_exact_region(uint64_t start, uint64_t end, Cursor& cursor) const;
    // Every mapping overlapping [start, end), in list order.
    std::vector<const SmapsRegion*> find_regions_in_range(uint64_t start, uint64_t end) const;
    // A matching or containing mapping counts whole; otherwise the overlapping mappings count
    // whole when inside the range and pro rata when they stick out of it.
    int64_t get_rss_for_range(uint64_t start, uint64_t end) const {
        Cursor cursor;
        return get_rss_for_range(start, end, cursor);
    }
    int64_t get_rss_for_range(uint64_t start, uint64_t end, Cursor& cursor) const;

private:
    void build_index();
    const SmapsRegion* scan_exact(uint64_t start, uint64_t end) const;
    std::vector<const SmapsRegion*> scan_range(uint64_t start, uint64_t end) const;
    // Calls fn for every mapping overlapping [start, end), in no particular order.
    template <class F>
    void for_each_overlapping(uint64_t start, uint64_t end, F&& fn) const;

    std::vector<SmapsRegion> regions_;
    // The mappings' bounds ordered by (start, end, position in regions_), kept apart from
    // the records so that a binary search stays in a few cache lines.
    struct Span {
        uint64_t start, end;
        int64_t rss_kb;
        uint32_t index;
    };
    static void sort_spans(std::vector<Span>& spans);
    std::vector<Span> by_start_;
    std::vector<uint64_t> starts_;  // by_start_'s starts alone, for the binary search
    // With disjoint mappings: the position in by_start_ of the last mapping starting at or
    // before `start`, or by_start_.size() when there is none.
    size_t last_starting_by(uint64_t start, Cursor& cursor) const;
    // Real mappings never overlap; the index answers only then and otherwise we scan.
    bool disjoint_ = true;
};

// Fills rss_kb of every region and sub-region.
void correlate_nmt_with_smaps(NMTSummary& summary, const SmapsParser& smaps);
// Summary category name -> resident KB, from the regions' figures.
NamedList<int64_t> get_category_rss(const NMTSummary& summary, const SmapsParser& smaps);
// Both of the above while a report is read (NMTParser::parse with this as its sink): the
// regions' resident sizes are filled as they are read, on the threads reading them, and the
// category sums are gathered by run and put together in the regions' order. The mappings'
// index is built while the other thread reads, or on the first regions.
class SmapsCorrelation final : public RegionSink {
public:
    explicit SmapsCorrelation(const std::vector<common::SmapsSegment>& segments) : segments_(segments) {}
    void before() override;
    void take(std::span<VirtualMemoryRegion> regions, size_t order) override;
    void drop(size_t order) override;
    // What get_category_rss gives for the summary read.
    NamedList<int64_t> category_rss() const;

private:
    const SmapsParser& smaps();

    const std::vector<common::SmapsSegment>& segments_;
    std::once_flag built_;
    SmapsParser smaps_;
    mutable std::mutex mutex_;
    std::map<size_t, std::vector<std::pair<std::string, int64_t>>> sums_;  // by run order
};
// "Thread Stack" -> "Thread"; any other name maps to itself.
std::string get_summary_category_name(std::string_view region_category);

}  // namespace nmt
