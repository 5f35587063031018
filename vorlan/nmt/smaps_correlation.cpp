#include "vorlan/nmt/smaps_correlation.h"


#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <functional>
#include <span>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "common/fd.h"
#include "common/huge_pages.h"
#include "common/pattern.h"
#include "common/text.h"
#include "vorlan/nmt/hex_digits.h"
#include "vorlan/nmt/second_thread.h"

namespace nmt {
namespace {

using common::is_space;
using common::strip;

const common::Pattern SMAPS_HEADER_PATTERN(R"(^([0-9a-fA-F]+)-([0-9a-fA-F]+)$)");
const common::Pattern SMAPS_KB_PATTERN(R"((\d+)\s*kB)");

// rss x part / whole, truncated; exact for any address range.
int64_t pro_rata(int64_t rss_kb, __int128 part, __int128 whole) {
    if (whole <= 0 || part <= 0) return 0;
    return static_cast<int64_t>(static_cast<__int128>(rss_kb) * part / whole);
}

__int128 length(uint64_t start, uint64_t end) { return static_cast<__int128>(end) - static_cast<__int128>(start); }

}  // namespace

namespace {

bool read_address(std::string_view text, uint64_t& out) {
    if (!text.empty() && (is_space(text.front()) || is_space(text.back()))) text = strip(text);
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    if (text.empty()) {
        out = 0;
        return true;
    }
    if (text.size() <= 16) return hex_up_to_16(text, out);  // the common case, without from_chars
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
    return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

std::optional<uint64_t> parse_address(std::string_view text) {
    uint64_t v = 0;
    if (!read_address(text, v)) return std::nullopt;
    return v;
}

SmapsParser::SmapsParser(std::vector<SmapsRegion> regions) : regions_(std::move(regions)) { build_index(); }

SmapsParser SmapsParser::from_segments(const std::vector<common::SmapsSegment>& segments) {
    std::vector<SmapsRegion> regions;
    regions.reserve(segments.size());
    for (const auto& seg : segments) {
        uint64_t start = 0, end = 0;
        if (!read_address(seg.start_addr, start) || !read_address(seg.end_addr, end)) continue;
        SmapsRegion& r = regions.emplace_back();
        r.start_addr = start;
        r.end_addr = end;
        r.rss_kb = seg.rss_kb;
    }
    return SmapsParser(std::move(regions));
}

namespace {

// The mappings of smaps text fed line by line.
class SmapsLines {
public:
    void add(std::string_view line) {
        line = strip(line);
        if (line.empty()) return;
        char first = line.front();
        bool hex_start = (first >= '0' && first <= '9') || (first >= 'a' && first <= 'f');
        if (hex_start && line.find('-') != std::string_view::npos) {
            size_t field_end = 0;
            while (field_end < line.size() && !is_space(line[field_end])) ++field_end;
            if (auto m = SMAPS_HEADER_PATTERN.match(line.substr(0, field_end))) {
                SmapsRegion& r = regions_.emplace_back();
                r.start_addr = parse_address(*m->group(1)).value_or(0);
                r.end_addr = parse_address(*m->group(2)).value_or(0);
                std::string_view rest = strip(line.substr(field_end));
                r.flags = std::string(rest.substr(0, std::min(rest.size(), rest.find_first_of(" \t"))));
                return;
            }
        }
        size_t colon = line.find(':');
        if (regions_.empty() || colon == std::string_view::npos) return;
        SmapsRegion& current = regions_.back();
        std::string_view key = line.substr(0, colon);
        int64_t* field = key == "Rss"             ? &current.rss_kb
                         : key == "Size"          ? &current.size_kb
                         : key == "AnonHugePages" ? &current.anon_huge_pages_kb
                                                  : nullptr;
        if (!field) return;
        if (auto m = SMAPS_KB_PATTERN.search(line.substr(colon + 1))) {
            auto g = *m->group(1);
            std::from_chars(g.data(), g.data() + g.size(), *field);
        }
    }
    // The complete lines of text; returns where the unfinished last one begins.
    size_t add_lines(std::string_view text) {
        size_t pos = 0;
        for (size_t nl; (nl = text.find('\n', pos)) != std::string_view::npos; pos = nl + 1) add(text.substr(pos, nl - pos));
        return pos;
    }
    void reserve(size_t mappings) { common::reserve_on_huge_pages(regions_, mappings); }
    std::vector<SmapsRegion> take() { return std::move(regions_); }

private:
    std::vector<SmapsRegion> regions_;
};

}  // namespace

SmapsParser SmapsParser::from_text(std::string_view text) {
    SmapsLines lines;
    const size_t rest = lines.add_lines(text);
    lines.add(text.substr(rest));
    return SmapsParser(lines.take());
}

SmapsParser SmapsParser::from_file(const std::string& path) {
    // Read in pieces and never whole: the smaps of a process with tens of thousands of mappings
    // is tens of megabytes, and a buffer of that size costs more to fill than to parse.
    common::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), path);
    SmapsLines lines;
    lines.reserve(size_t{1} << 16);
    std::string buffer(size_t{256} << 10, '\0');
    size_t held = 0;  // the unfinished line at the front
    for (;;) {
        if (held == buffer.size()) buffer.resize(buffer.size() * 2);  // a line longer than the buffer
        const ssize_t n = ::read(fd.get(), buffer.data() + held, buffer.size() - held);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), path);
        if (n == 0) break;
        const size_t filled = held + static_cast<size_t>(n);
        const size_t rest = lines.add_lines(std::string_view(buffer.data(), filled));
        held = filled - rest;
        std::memmove(buffer.data(), buffer.data() + rest, held);
    }
    lines.add(std::string_view(buffer.data(), held));
    return SmapsParser(lines.take());
}

// Spans in (start, end, index) order. Smaps lists mappings by address and needs no sorting;
// the memory tool hands them over by size. Then an LSD radix sort on the start, a byte a pass,
// skips the bytes that all starts share (most of an address); it is stable, so equal starts
// stay in index order and only their runs are sorted by end.
void SmapsParser::sort_spans(std::vector<Span>& spans) {
    auto before = [](const Span& a, const Span& b) {
        if (a.start != b.start) return a.start < b.start;
        if (a.end != b.end) return a.end < b.end;
        return a.index < b.index;
    };
    if (std::is_sorted(spans.begin(), spans.end(), before)) return;
    std::array<std::array<size_t, 256>, 8> counts{};
    for (const Span& span : spans)
        for (int b = 0; b < 8; ++b) ++counts[b][(span.start >> (8 * b)) & 0xff];
    std::vector<Span> sorted(spans.size());
    for (int b = 0; b < 8; ++b) {
        auto& at = counts[b];
        if (at[(spans.front().start >> (8 * b)) & 0xff] == spans.size()) continue;
        size_t sum = 0;
        for (size_t& n : at) sum += std::exchange(n, sum);
        for (const Span& span : spans) sorted[at[(span.start >> (8 * b)) & 0xff]++] = span;
        spans.swap(sorted);
    }
    for (size_t i = 0; i < spans.size();) {
        size_t j = i + 1;
        while (j < spans.size() && spans[j].start == spans[i].start) ++j;
        if (j - i > 1) std::sort(spans.begin() + static_cast<ptrdiff_t>(i), spans.begin() + static_cast<ptrdiff_t>(j), before);
        i = j;
    }
}

void SmapsParser::build_index() {
    by_start_.clear();
    by_start_.reserve(regions_.size());
    for (uint32_t i = 0; i < regions_.size(); ++i)
        by_start_.push_back({regions_[i].start_addr, regions_[i].end_addr, regions_[i].rss_kb, i});
    sort_spans(by_start_);
    disjoint_ = true;
    in_order_ = true;
    for (size_t i = 0; i < by_start_.size(); ++i) {
        if (by_start_[i].index != i) in_order_ = false;
        if (by_start_[i].start > by_start_[i].end) disjoint_ = false;
        if (i > 0 && by_start_[i - 1].end > by_start_[i].start) disjoint_ = false;
    }
    starts_.clear();
    starts_.reserve(by_start_.size());
    for (const Span& span : by_start_) starts_.push_back(span.start);
}

size_t SmapsParser::last_starting_by(uint64_t start, Cursor& cursor) const {
    if (starts_.empty() || starts_.front() > start) return cursor.at = by_start_.size();
    const uint64_t* base = starts_.data();
    size_t n = starts_.size();
    // From the cursor, when the answer lies at or after it: look 1, 2, 4, ... mappings ahead
    // until one starts after `start`, then search the last step.
    if (cursor.at < starts_.size() && starts_[cursor.at] <= start) {
        size_t lo = cursor.at, step = 1;
        while (lo + step < starts_.size() && starts_[lo + step] <= start) {
            lo += step;
            step *= 2;
        }
        base = starts_.data() + lo;
        n = std::min(step, starts_.size() - lo);
    }
    // Branch-free halving: the regions of a report fall at random places in the index, and a
    // mispredicted branch per step costs more than the step.
    while (n > 1) {
        size_t half = n / 2;
        base = base[half] <= start ? base + half : base;
        n -= half;
    }
    return cursor.at = static_cast<size_t>(base - starts_.data());
}

const SmapsRegion* SmapsParser::scan_exact(uint64_t start, uint64_t end) const {
    for (const auto& r : regions_)
        if (r.start_addr == start && r.end_addr == end) return &r;
    for (const auto& r : regions_)
        if (r.start_addr <= start && r.end_addr >= end) return &r;
    return nullptr;
}

std::vector<const SmapsRegion*> SmapsParser::scan_range(uint64_t start, uint64_t end) const {
    std::vector<const SmapsRegion*> out;
    for (const auto& r : regions_)
        if (r.start_addr < end && r.end_addr > start) out.push_back(&r);
    return out;
}

const SmapsRegion* SmapsParser::find_exact_region(uint64_t start, uint64_t end, Cursor& cursor) const {
    if (!disjoint_ || (start >= end && !in_order_)) return scan_exact(start, end);
    if (start >= end) {
        // A reversed or empty range (never written by a JVM, but a hostile one could list many):
        // what the scan would give, the first mapping that starts by `start` and ends at or after
        // `end`, found by search so that such regions cost no scan of every mapping.
        auto it = std::partition_point(by_start_.begin(), by_start_.end(), [&](const Span& s) { return s.end < end; });
        return it != by_start_.end() && it->start <= start ? &regions_[it->index] : nullptr;
    }
    // With disjoint mappings and a non-empty range, at most one mapping contains the range:
    // the last one that starts at or before it. Equal bounds are a special case of that.
    size_t last = last_starting_by(start, cursor);
    if (last == by_start_.size()) return nullptr;
    return by_start_[last].end >= end ? &regions_[by_start_[last].index] : nullptr;
}

template <class F>
void SmapsParser::for_each_overlapping(uint64_t start, uint64_t end, F&& fn) const {
    if (!disjoint_) {
        for (const SmapsRegion* r : scan_range(start, end)) fn(*r);
        return;
    }
    if (start >= end) {
        // Only a mapping holding all of [end, start] passes the scan's test; disjoint, at most one.
        auto it = std::partition_point(by_start_.begin(), by_start_.end(), [&](const Span& s) { return s.start < end; });
        if (it != by_start_.begin() && std::prev(it)->end > start) fn(regions_[std::prev(it)->index]);
        return;
    }
    // Disjoint mappings sorted by start have non-decreasing ends, so the overlapping ones
    // form one run: ends after `start` and starts before `end`.
    auto lo = std::partition_point(by_start_.begin(), by_start_.end(), [&](const Span& s) { return s.end <= start; });
    for (auto it = lo; it != by_start_.end() && it->start < end; ++it) fn(regions_[it->index]);
}

std::vector<const SmapsRegion*> SmapsParser::find_regions_in_range(uint64_t start, uint64_t end) const {
    std::vector<const SmapsRegion*> out;
    for_each_overlapping(start, end, [&](const SmapsRegion& r) { out.push_back(&r); });
    std::sort(out.begin(), out.end());  // list order: the mappings live in one vector
    return out;
}

SmapsParser::RangeLookup SmapsParser::lookup_range(uint64_t start, uint64_t end, Cursor& cursor,
                                                   bool want_overlap) const {
    RangeLookup found;
    auto add = [&](uint64_t r_start, uint64_t r_end, int64_t rss_kb) {
        if (r_start >= start && r_end <= end) {
            found.overlap_rss_kb += rss_kb;
        } else {
            __int128 overlap = length(std::max(r_start, start), std::min(r_end, end));
            found.overlap_rss_kb += pro_rata(rss_kb, overlap, length(r_start, r_end));
        }
    };
    if (disjoint_ && start < end) {
        // One search answers both questions: the mapping found either contains the range, or
        // the overlapping run begins with it (when it reaches past `start`) or right after it.
        size_t last = last_starting_by(start, cursor);
        size_t first = 0;
        if (last != by_start_.size()) {
            if (by_start_[last].end >= end) {
                found.mapping = &regions_[by_start_[last].index];
                return found;
            }
            first = by_start_[last].end > start ? last : last + 1;
        }
        if (!want_overlap) return found;
        for (size_t i = first; i < by_start_.size() && by_start_[i].start < end; ++i)
            add(by_start_[i].start, by_start_[i].end, by_start_[i].rss_kb);
        return found;
    }
    found.mapping = find_exact_region(start, end);
    if (found.mapping || !want_overlap) return found;
    for_each_overlapping(start, end, [&](const SmapsRegion& r) { add(r.start_addr, r.end_addr, r.rss_kb); });
    return found;
}

int64_t SmapsParser::get_rss_for_range(uint64_t start, uint64_t end, Cursor& cursor) const {
    RangeLookup found = lookup_range(start, end, cursor);
    return found.mapping ? found.mapping->rss_kb : found.overlap_rss_kb;
}

SharedMappings::SharedMappings(std::vector<Held> held, const SmapsParser& smaps) {
    // Most mappings hold one range or none: count first and sort only the ranges that share.
    std::vector<uint32_t> count(smaps.regions().size());
    for (const Held& h : held) ++count[h.mapping];
    std::erase_if(held, [&](const Held& h) { return count[h.mapping] < 2; });
    std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) {
        return std::tie(a.mapping, a.start, a.end) < std::tie(b.mapping, b.start, b.end);
    });
    held.erase(std::unique(held.begin(), held.end(),
                           [](const Held& a, const Held& b) {
                               return a.mapping == b.mapping && a.start == b.start && a.end == b.end;
                           }),
               held.end());
    for (size_t i = 0; i < held.size();) {
        size_t j = i + 1;
        __int128 sum = length(held[i].start, held[i].end);
        for (; j < held.size() && held[j].mapping == held[i].mapping; ++j) sum += length(held[j].start, held[j].end);
        if (j - i > 1) {
            const int64_t rss_kb = smaps.regions()[held[i].mapping].rss_kb;
            mappings_.push_back(held[i].mapping);
            for (size_t k = i; k < j; ++k)
                ranges_.push_back({held[k].start, held[k].end, pro_rata(rss_kb, length(held[k].start, held[k].end), sum)});
        }
        i = j;
    }
    std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
}

std::optional<int64_t> SharedMappings::share(uint64_t start, uint64_t end) const {
    auto after = std::upper_bound(ranges_.begin(), ranges_.end(), start,
                                  [](uint64_t s, const Range& r) { return s < r.start; });
    if (after == ranges_.begin()) return std::nullopt;
    const Range& r = *std::prev(after);
    if (r.end < end) return std::nullopt;
    if (r.start == start && r.end == end) return r.share_kb;
    return pro_rata(r.share_kb, length(start, end), length(r.start, r.end));
}

namespace {

// Lists of regions from this size on are gone through in two halves on two threads; each
// region's figures depend on nothing but the region and the mappings.
constexpr size_t TWO_PART_REGIONS = 8192;

// Runs fn(first, last) over [0, n): in two halves on two threads for big lists, else at once.
template <class F>
void in_two_parts(size_t n, F&& fn) {
    SecondThread second;
    if (n < TWO_PART_REGIONS || !second.start([&] { fn(n / 2, n); })) {
        fn(size_t{0}, n);
        return;
    }
    fn(size_t{0}, n / 2);
    if (std::exception_ptr error = second.join()) std::rethrow_exception(error);
}

using HeldAt = std::pair<SharedMappings::Held, size_t>;  // with the region's place

// Where the ranges held inside a larger mapping are noted, and for which region.
struct HeldNotes {
    std::vector<HeldAt>* out = nullptr;
    size_t region = 0;
};

// The resident KB of a looked-up range that `mapping` matches or contains.
int64_t mapping_rss(const SmapsParser& smaps, const SmapsRegion& mapping, uint64_t start, uint64_t end,
                    const SharedMappings* shared, const HeldNotes& notes) {
    if (mapping.start_addr == start && mapping.end_addr == end) return mapping.rss_kb;
    if (notes.out) notes.out->push_back({{smaps.index_of(mapping), start, end}, notes.region});
    if (shared)
        if (auto share = shared->share(start, end)) return *share;
    return mapping.rss_kb;
}

int64_t range_rss(const SmapsParser& smaps, uint64_t start, uint64_t end, SmapsParser::Cursor& cursor,
                  const SharedMappings* shared, const HeldNotes& notes = {}) {
    auto found = smaps.lookup_range(start, end, cursor);
    return found.mapping ? mapping_rss(smaps, *found.mapping, start, end, shared, notes) : found.overlap_rss_kb;
}

void correlate_region(VirtualMemoryRegion& region, const SmapsParser& smaps, SmapsParser::Cursor& cursor,
                      const SharedMappings* shared, const HeldNotes& notes) {
    if (region.sub_regions.empty()) {
        region.rss_kb = range_rss(smaps, region.start_addr, region.end_addr, cursor, shared, notes);
        return;
    }
    // A mapping that matches the parent is shared out over the sub-regions, not counted once
    // per sub-region.
    auto found = smaps.lookup_range(region.start_addr, region.end_addr, cursor, /*want_overlap=*/false);
    if (found.mapping) {
        region.rss_kb = mapping_rss(smaps, *found.mapping, region.start_addr, region.end_addr, shared, notes);
        __int128 whole = length(region.start_addr, region.end_addr);
        for (auto& sub : region.sub_regions)
            sub.rss_kb = pro_rata(region.rss_kb, length(sub.start_addr, sub.end_addr), whole);
    } else {
        int64_t sum = 0;
        for (auto& sub : region.sub_regions) {
            sub.rss_kb = range_rss(smaps, sub.start_addr, sub.end_addr, cursor, shared, notes);
            sum += sub.rss_kb;
        }
        region.rss_kb = sum;
    }
}

// What a region adds to its category: its figure, computed again when that is 0 and the region
// is committed in part or whole.
int64_t category_figure(const VirtualMemoryRegion& region, const SmapsParser& smaps, SmapsParser::Cursor& cursor,
                        const SharedMappings* shared) {
    int64_t rss = region.rss_kb;
    if (rss == 0 && (!region.sub_regions.empty() || region.mem_type != "reserved")) {
        if (!region.sub_regions.empty()) {
            for (const auto& sub : region.sub_regions)
                rss += range_rss(smaps, sub.start_addr, sub.end_addr, cursor, shared);
        } else {
            rss = range_rss(smaps, region.start_addr, region.end_addr, cursor, shared);
        }
    }
    return rss;
}

// The ranges that correlate_region looks up and finds inside a larger mapping, without
// changing the region.
void note_held(const VirtualMemoryRegion& region, const SmapsParser& smaps, SmapsParser::Cursor& cursor,
               const HeldNotes& notes) {
    auto note = [&](uint64_t start, uint64_t end) {
        auto found = smaps.lookup_range(start, end, cursor, false);
        if (found.mapping) mapping_rss(smaps, *found.mapping, start, end, nullptr, notes);
        return found.mapping != nullptr;
    };
    if (note(region.start_addr, region.end_addr) || region.sub_regions.empty()) return;
    for (const auto& sub : region.sub_regions) note(sub.start_addr, sub.end_addr);
}

// Calls look(region, cursor, notes) for every region, in two parts for big lists, and returns
// the ranges it noted inside a larger mapping, by part.
template <class Region, class Look>
std::array<std::vector<HeldAt>, 2> note_in_two_parts(std::span<Region> regions, Look&& look) {
    std::array<std::vector<HeldAt>, 2> held;
    in_two_parts(regions.size(), [&](size_t first, size_t last) {
        SmapsParser::Cursor cursor;
        HeldNotes notes{&held[first == 0 ? 0 : 1]};
        for (notes.region = first; notes.region < last; ++notes.region) look(regions[notes.region], cursor, notes);
    });
    return held;
}

SharedMappings shared_of(std::span<const std::vector<HeldAt>> parts, const SmapsParser& smaps) {
    std::vector<SharedMappings::Held> held;
    for (const auto& part : parts)
        for (const auto& [h, at] : part) held.push_back(h);
    return SharedMappings(std::move(held), smaps);
}

// The places of the regions holding a range in a shared mapping, ascending and each once.
std::vector<size_t> sharing_regions(std::span<const std::vector<HeldAt>> parts, const SharedMappings& shared) {
    std::vector<size_t> places;
    for (const auto& part : parts)
        for (const auto& [h, at] : part)
            if (shared.shared(h.mapping)) places.push_back(at);
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());
    return places;
}

// Resident KB by summary category name, names in the order they first appear; each region
// category is mapped to its summary name once.
class CategorySums {
public:
    using Sums = std::vector<std::pair<std::string, int64_t>>;

    void add(const VirtualMemoryRegion& region, const SmapsParser& smaps, SmapsParser::Cursor& cursor,
             const SharedMappings* shared) {
        if (region.category.empty()) return;
        add_kb(region, category_figure(region, smaps, cursor, shared));
    }
    void add_kb(const VirtualMemoryRegion& region, int64_t rss) {
        if (region.category.empty()) return;
        // Regions of one category often follow each other.
        if (last_ == nullptr || *last_ != region.category) {
            auto [it, added] = slot_of_.try_emplace(region.category, sums_.size());
            if (added) {
                // Two region categories may share a summary name.
                std::string name = get_summary_category_name(region.category);
                auto [named, first] = slot_of_name_.try_emplace(name, sums_.size());
                if (first) sums_.emplace_back(std::move(name), 0);
                it->second = named->second;
            }
            last_ = &region.category;
            last_slot_ = it->second;
        }
        sums_[last_slot_].second += rss;
    }
    Sums take() { return std::move(sums_); }

    // Sums of runs of regions in the regions' order: a later run adds to the names of the
    // earlier ones or appends its own.
    template <class Runs>
    static NamedList<int64_t> merge(const Runs& runs) {
        NamedList<int64_t> result;
        for (const auto& run_ref : runs) {
            const Sums& run = run_ref;
            for (const auto& [name, kb] : run) result[name] += kb;
        }
        return result;
    }

private:
    Sums sums_;
    std::unordered_map<std::string_view, size_t> slot_of_;  // region category -> index in sums_
    std::unordered_map<std::string, size_t> slot_of_name_;  // summary name -> index in sums_
    const std::string* last_ = nullptr;
    size_t last_slot_ = 0;
};

}  // namespace

void correlate_nmt_with_smaps(NMTSummary& summary, const SmapsParser& smaps) {
    std::span<VirtualMemoryRegion> regions(summary.virtual_memory_regions);
    const auto held = note_in_two_parts(regions, [&](VirtualMemoryRegion& region, auto& cursor, const auto& notes) {
        correlate_region(region, smaps, cursor, nullptr, notes);
    });
    const SharedMappings shared = shared_of(held, smaps);
    if (shared.empty()) return;
    SmapsParser::Cursor cursor;
    for (size_t at : sharing_regions(held, shared)) correlate_region(regions[at], smaps, cursor, &shared, {});
}

NamedList<int64_t> get_category_rss(const NMTSummary& summary, const SmapsParser& smaps) {
    std::span<const VirtualMemoryRegion> regions(summary.virtual_memory_regions);
    // A figure computed again must be the range's share, as correlating gave it.
    const auto held = note_in_two_parts(regions, [&](const VirtualMemoryRegion& region, auto& cursor, const auto& notes) {
        note_held(region, smaps, cursor, notes);
    });
    const SharedMappings shared = shared_of(held, smaps);
    CategorySums::Sums parts[2];
    in_two_parts(regions.size(), [&](size_t first, size_t last) {
        SmapsParser::Cursor cursor;
        CategorySums sums;  // on the thread's own stack until done, apart from the other part
        for (const auto& region : regions.subspan(first, last - first)) sums.add(region, smaps, cursor, &shared);
        parts[first == 0 ? 0 : 1] = sums.take();
    });
    return CategorySums::merge(parts);
}

const SmapsParser& SmapsCorrelation::smaps() {
    std::call_once(built_, [this] { smaps_ = SmapsParser::from_segments(segments_); });
    return smaps_;
}

void SmapsCorrelation::before() { smaps(); }

void SmapsCorrelation::take(std::span<VirtualMemoryRegion> regions, RunOrder order) {
    if (regions.empty()) return;
    const SmapsParser& index = smaps();
    SmapsParser::Cursor cursor;
    CategorySums sums;
    Run run;
    run.regions = regions.size();
    HeldNotes notes{&run.held};
    for (notes.region = 0; notes.region < regions.size(); ++notes.region) {
        VirtualMemoryRegion& region = regions[notes.region];
        correlate_region(region, index, cursor, nullptr, notes);
        sums.add(region, index, cursor, nullptr);
    }
    run.sums = sums.take();
    std::lock_guard lock(mutex_);
    runs_[order] = std::move(run);
}

void SmapsCorrelation::drop(RunOrder order) {
    std::lock_guard lock(mutex_);
    runs_.erase(order);
}

NamedList<int64_t> SmapsCorrelation::finish(NMTSummary& summary) {
    std::lock_guard lock(mutex_);
    std::vector<std::reference_wrapper<const CategorySums::Sums>> sums;
    std::vector<HeldAt> held;
    size_t offset = 0;
    for (const auto& [order, run] : runs_) {
        sums.push_back(run.sums);
        for (const auto& [h, at] : run.held) held.push_back({h, offset + at});
        offset += run.regions;
    }
    std::span<VirtualMemoryRegion> regions(summary.virtual_memory_regions);
    if (offset != regions.size()) {
        // Not the summary the runs came from: correlate it whole.
        correlate_nmt_with_smaps(summary, smaps());
        return get_category_rss(summary, smaps());
    }
    const std::span<const std::vector<HeldAt>> parts(&held, 1);
    const SharedMappings shared = shared_of(parts, smaps_);
    if (shared.empty()) return CategorySums::merge(sums);
    // The runs counted each range in a shared mapping whole: add the difference to its share.
    SmapsParser::Cursor cursor;
    CategorySums changes;
    for (size_t at : sharing_regions(parts, shared)) {
        VirtualMemoryRegion& region = regions[at];
        const int64_t whole = category_figure(region, smaps_, cursor, nullptr);
        correlate_region(region, smaps_, cursor, &shared, {});
        changes.add_kb(region, category_figure(region, smaps_, cursor, &shared) - whole);
    }
    const CategorySums::Sums change = changes.take();
    sums.push_back(std::cref(change));
    return CategorySums::merge(sums);
}

std::string get_summary_category_name(std::string_view region_category) {
    for (const auto& [from, to] : CATEGORY_NAME_MAPPING)
        if (from == region_category) return std::string(to);
    return std::string(region_category);
}

}  // namespace nmt
