#pragma once
// Estimates the resident size of NMT regions by laying them over the process's mappings.
// Lookups answer exactly as a scan of the mapping list in its given order would (the first
// mapping in list order wins), but through an address index, so correlating R regions over
// M mappings costs O((R + M) log M).

#include <algorithm>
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
    // From a smaps file (the standalone command), read in pieces. Throws std::system_error when
    // it cannot be opened or read to its end: a smaps read in part must not pass for one
    // without the rest of its mappings.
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

    // One search for a range: the mapping find_exact_region gives, or else (with want_overlap)
    // the resident KB of the mappings overlapping the range as get_rss_for_range counts them.
    struct RangeLookup {
        const SmapsRegion* mapping = nullptr;
        int64_t overlap_rss_kb = 0;
    };
    RangeLookup lookup_range(uint64_t start, uint64_t end, Cursor& cursor, bool want_overlap = true) const;
    uint32_t index_of(const SmapsRegion& mapping) const { return static_cast<uint32_t>(&mapping - regions_.data()); }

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
    bool in_order_ = true;  // the mappings were given in address order, as smaps lists them
};

// The ranges of a report that lie inside a larger mapping (not on its bounds), by that mapping.
// A mapping holding one of them gives it all its resident KB (a thread stack's committed top
// holds all of its mapping's resident pages); a mapping holding several shares its resident KB
// among them by length, truncated, so that together they never take more than it holds.
class SharedMappings {
public:
    struct Held {
        uint32_t mapping;  // SmapsParser::index_of
        uint64_t start, end;
    };
    SharedMappings() = default;
    SharedMappings(std::vector<Held> held, const SmapsParser& smaps);
    // True when no mapping holds several ranges.
    bool empty() const { return ranges_.empty(); }
    bool shared(uint32_t mapping) const { return std::binary_search(mappings_.begin(), mappings_.end(), mapping); }
    // The share of a range held with others, or of a part of one (pro rata); nothing otherwise.
    std::optional<int64_t> share(uint64_t start, uint64_t end) const;

private:
    struct Range {
        uint64_t start, end;
        int64_t share_kb;
    };
    std::vector<Range> ranges_;       // by start
    std::vector<uint32_t> mappings_;  // the mappings holding several, ascending
};

// Fills rss_kb of every region and sub-region. The ranges looked up are, for a region with
// sub-regions, the region itself when a mapping matches or contains it, else each sub-region;
// for a region without, the region. Ranges inside one larger mapping share it (SharedMappings).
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
    void take(std::span<VirtualMemoryRegion> regions, RunOrder order) override;
    void drop(RunOrder order) override;
    // Once the summary is read: the ranges that share a mapping get their shares (the runs
    // cannot know them, each seeing only its own ranges), and what get_category_rss gives for
    // the summary is returned.
    NamedList<int64_t> finish(NMTSummary& summary);

private:
    const SmapsParser& smaps();

    struct Run {
        size_t regions = 0;
        std::vector<std::pair<std::string, int64_t>> sums;
        std::vector<std::pair<SharedMappings::Held, size_t>> held;  // with the region's place in the run
    };
    const std::vector<common::SmapsSegment>& segments_;
    std::once_flag built_;
    SmapsParser smaps_;
    mutable std::mutex mutex_;
    std::map<RunOrder, Run> runs_;
};
// "Thread Stack" -> "Thread"; any other name maps to itself.
std::string get_summary_category_name(std::string_view region_category);

}  // namespace nmt
