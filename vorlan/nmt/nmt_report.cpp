/*
 * Turns the text of an NMT report into a summary, optionally joined with smaps resident figures,
 * and writes that summary as text tables or JSON. The parse functions fill an NMTResult; the
 * writers take the summary by const reference and leave it unchanged. Resident figures reach the
 * output by two routes: rss_kb inside each category and the separate category_rss list, which
 * stays empty unless regions were correlated. The standalone writers go by that list to decide
 * whether to show RSS at all, while the result document writes both routes as they stand.
 */
#include "vorlan/nmt/nmt_report.h"

#include <algorithm>

#include <fmt/format.h>

namespace nmt {
namespace {

using Json = nlohmann::ordered_json;

// Pads to `width` characters (code points, not bytes).
std::string pad(std::string_view text, size_t width) {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the two bytes 0xC3
    // 0xA9 count as one character. Text already at or beyond the width comes back whole: a long
    // name pushes its row to the right rather than being cut.
    size_t chars = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
    std::string out(text);
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

// Holds only the figures both documents share. rss_kb is left to the callers because they differ:
// summary_to_dict writes it for each category, standalone_document only where category_rss has an
// entry. Keys come out in the order assigned here.
Json category_dict(const MemoryCategory& c) {
    Json j;
    j["reserved_kb"] = c.reserved_kb;
    j["committed_kb"] = c.committed_kb;
    j["malloc_kb"] = c.malloc_kb;
    j["malloc_count"] = c.malloc_count;
    j["mmap_reserved_kb"] = c.mmap_reserved_kb;
    j["mmap_committed_kb"] = c.mmap_committed_kb;
    j["arena_kb"] = c.arena_kb;
    j["arena_count"] = c.arena_count;
    j["classes_count"] = c.classes_count;
    j["thread_count"] = c.thread_count;
    j["stack_reserved_kb"] = c.stack_reserved_kb;
    j["stack_committed_kb"] = c.stack_committed_kb;
    return j;
}

// No leading zeros: 4096 gives "0x1000", whereas the text table pads addresses to 16 digits.
std::string hex_address(uint64_t addr) { return fmt::format("0x{:x}", addr); }

int64_t sum_of(const NamedList<int64_t>& list) {
    int64_t total = 0;
    for (const auto& [name, kb] : list) total += kb;
    return total;
}

}  // namespace

// pid, totals and mode: the first keys of both documents.
static Json document_head(const NMTSummary& summary) {
    Json doc;
    // The key is written even without a pid, as null, so readers can rely on its presence.
    doc["pid"] = summary.pid ? Json(*summary.pid) : Json(nullptr);
    doc["total_reserved_kb"] = summary.total_reserved_kb;
    doc["total_committed_kb"] = summary.total_committed_kb;
    doc["is_detail_mode"] = summary.is_detail_mode;
    return doc;
}

// Region addresses go out as plain numbers here, not hex strings, and sub-regions are left out.
Json summary_to_dict(const NMTSummary& summary) {
    Json doc = document_head(summary);
    // An explicit object, since a default Json is null: a summary without categories then gives {}
    // and not null. The same holds for category_rss and the region array below.
    Json categories = Json::object();
    for (const auto& [name, c] : summary.categories) {
        Json j = category_dict(c);
        j["rss_kb"] = c.rss_kb;
        j["metadata_reserved_kb"] = c.metadata_reserved_kb;
        j["metadata_committed_kb"] = c.metadata_committed_kb;
        j["metadata_used_kb"] = c.metadata_used_kb;
        j["class_space_reserved_kb"] = c.class_space_reserved_kb;
        j["class_space_committed_kb"] = c.class_space_committed_kb;
        j["class_space_used_kb"] = c.class_space_used_kb;
        categories[name] = std::move(j);
    }
    doc["categories"] = std::move(categories);
    Json category_rss = Json::object();
    for (const auto& [name, kb] : summary.category_rss) category_rss[name] = kb;
    doc["category_rss"] = std::move(category_rss);
    Json regions = Json::array();
    if (summary.is_detail_mode) {
        for (const auto& r : summary.virtual_memory_regions) {
            Json j;
            j["start_addr"] = r.start_addr;
            j["end_addr"] = r.end_addr;
            j["size_kb"] = r.size_kb;
            j["mem_type"] = r.mem_type;
            j["category"] = r.category;
            j["rss_kb"] = r.rss_kb;
            regions.push_back(std::move(j));
        }
    }
    doc["virtual_memory_regions"] = std::move(regions);
    return doc;
}

Json NMTResult::to_dict() const {
    Json doc = summary_to_dict(summary);
    // An unset total leaves its key out rather than writing null, so a result from parse_nmt has
    // neither.
    if (total_rss_kb) doc["total_rss_kb"] = *total_rss_kb;
    if (total_nmt_rss_kb) doc["total_nmt_rss_kb"] = *total_nmt_rss_kb;
    return doc;
}

NMTResult parse_nmt(std::string&& text) {
    NMTResult result;
    result.summary = NMTParser().parse(std::move(text));
    return result;
}

NMTResult parse_nmt_with_smaps(std::string&& text, const std::vector<common::SmapsSegment>& segments,
                               std::optional<int>, const NMTParser& parser) {
    // Regions are laid over the mappings as they are read.
    SmapsCorrelation correlation(segments);
    NMTResult result;
    // The correlation is handed to the parser so that resident figures are worked out during the
    // read; finish() below then merges them. Without segments there is nothing to look up, and the
    // parser gets null.
    result.summary = parser.parse(std::move(text), segments.empty() ? nullptr : &correlation);
    NMTSummary& summary = result.summary;
    int64_t total_rss = 0;
    for (const auto& seg : segments) total_rss += seg.rss_kb;

    if (!segments.empty() && summary.is_detail_mode) {
        // Must come before the malloc loop: the assignment replaces the whole list, so malloc'ed
        // memory added earlier would be lost.
        summary.category_rss = correlation.finish(summary);
        // malloc'ed memory has no region of its own; it is taken as resident.
        for (auto& [name, cat] : summary.categories) {
            // Skipping here also keeps a category with neither regions nor malloc from gaining a
            // zero entry through operator[] below.
            if (cat.malloc_kb <= 0) continue;
            // Creates the entry when no region contributed to this category. With 300 KB from
            // regions and 200 KB malloc'ed, both the list and the category end at 500.
            int64_t& rss = summary.category_rss[name];
            rss += cat.malloc_kb;
            cat.rss_kb = rss;
        }
        // Reaches the categories that have regions but no malloc, which the loop above skipped. A
        // name with no matching category stays in category_rss alone.
        for (const auto& [name, kb] : summary.category_rss)
            if (MemoryCategory* cat = summary.categories.find(name)) cat->rss_kb = kb;
    }

    // Summed over the categories, so names found only in category_rss are not counted. As
    // malloc'ed memory is assumed resident, this need not agree with total_rss, which adds up the
    // mappings themselves.
    int64_t total_nmt_rss = 0;
    for (const auto& [name, cat] : summary.categories) total_nmt_rss += cat.rss_kb;
    result.total_rss_kb = total_rss;
    result.total_nmt_rss_kb = total_nmt_rss;
    return result;
}

// Units step at 1024 and 1024 x 1024 KB: 1023 gives "1023 KB" and 1536 gives "1.50 MB". Negative
// values fall through to the KB form.
std::string format_size(int64_t kb) {
    if (kb >= 1048576) return fmt::format("{:.2f} GB", static_cast<double>(kb) / 1048576);
    if (kb >= 1024) return fmt::format("{:.2f} MB", static_cast<double>(kb) / 1024);
    return fmt::format("{} KB", kb);
}

std::string print_summary(const NMTSummary& summary) {
    const std::string heavy(80, '='), light(80, '-');
    // Governs the RSS total and the column heading together; the cells are decided row by row.
    const bool has_rss = !summary.category_rss.empty();
    std::string out;
    out += heavy + "\nNMT Summary Report\n" + heavy + "\n";
    if (summary.pid && *summary.pid != 0) out += fmt::format("PID: {}\n", *summary.pid);
    out += "\nTotal Memory:\n";
    out += "  Reserved:  " + format_size(summary.total_reserved_kb) + "\n";
    out += "  Committed: " + format_size(summary.total_committed_kb) + "\n";
    if (has_rss) out += "  RSS:       " + format_size(sum_of(summary.category_rss)) + "\n";
    out += "\n" + pad("Category", 30) + " " + pad("Reserved", 15) + " " + pad("Committed", 15);
    if (has_rss) out += " " + pad("RSS", 15);
    out += "\n" + light + "\n";

    std::vector<const MemoryCategory*> order;
    for (const auto& [name, cat] : summary.categories) order.push_back(&cat);
    // Largest reservation first; the stable sort keeps categories of equal size in the summary's
    // order.
    std::stable_sort(order.begin(), order.end(),
                     [](const MemoryCategory* a, const MemoryCategory* b) { return a->reserved_kb > b->reserved_kb; });
    // Two spaces plus a 28-wide label match the 30-wide name column, so values start under
    // "Reserved".
    auto sub_line = [&](std::string_view label, const std::string& value) {
        out += "  " + pad(label, 28) + " " + value + "\n";
    };
    for (const MemoryCategory* c : order) {
        out += pad(c->name, 30) + " " + pad(format_size(c->reserved_kb), 15) + " " +
               pad(format_size(c->committed_kb), 15);
        // A category without an entry gets no cell, which differs from a cell reading "0 KB".
        if (const int64_t* rss = summary.category_rss.find(c->name)) {
            out += ' ';
            out += pad(format_size(*rss), 15);
        }
        out += "\n";
        if (c->malloc_kb > 0)
            sub_line("- malloc:", pad(format_size(c->malloc_kb), 15) + fmt::format(" (count: {})", c->malloc_count));
        if (c->mmap_reserved_kb > 0)
            sub_line("- mmap:", "reserved=" + format_size(c->mmap_reserved_kb) +
                                    ", committed=" + format_size(c->mmap_committed_kb));
        if (c->arena_kb > 0)
            sub_line("- arena:", pad(format_size(c->arena_kb), 15) + fmt::format(" (count: {})", c->arena_count));
        if (c->thread_count > 0) sub_line("- threads:", std::to_string(c->thread_count));
        if (c->stack_reserved_kb > 0)
            sub_line("- stack:", "reserved=" + format_size(c->stack_reserved_kb) +
                                     ", committed=" + format_size(c->stack_committed_kb));
        if (c->classes_count > 0) sub_line("- classes:", std::to_string(c->classes_count));
    }
    out += heavy + "\n";
    return out;
}

std::string print_detail_regions(const NMTSummary& summary, int limit) {
    const std::string heavy(100, '=');
    // Clamped before the cast: -1 would otherwise become a huge size_t and print every region.
    const size_t shown = static_cast<size_t>(std::max(limit, 0));
    std::string out;
    out += "\n" + heavy + "\nVirtual Memory Regions (Detail Mode)\n" + heavy + "\n";
    out += "\n" + pad("Address Range", 40) + " " + pad("Size", 12) + " " + pad("Type", 25) + " " +
           pad("Category", 20) + " " + pad("RSS", 12) + "\n";
    out += std::string(100, '-') + "\n";
    const auto& regions = summary.virtual_memory_regions;
    for (size_t i = 0; i < regions.size(); ++i) {
        // Reached only while a region is still left, so 50 regions with limit 50 print no trailer,
        // and 52 print "... and 2 more regions".
        if (i == shown) {
            out += fmt::format("\n... and {} more regions\n", regions.size() - shown);
            break;
        }
        const auto& r = regions[i];
        out += pad(fmt::format("0x{:016x}-0x{:016x}", r.start_addr, r.end_addr), 40) + " " +
               pad(format_size(r.size_kb), 12) + " " + pad(r.mem_type, 25) + " " + pad(r.category, 20) + " " +
               pad(format_size(r.rss_kb), 12) + "\n";
    }
    out += heavy + "\n";
    return out;
}

// Unlike summary_to_dict, this form writes addresses as hex strings, includes sub-regions and
// honours a region limit.
Json standalone_document(const NMTSummary& summary, bool show_regions, int limit) {
    Json doc = document_head(summary);
    Json categories = Json::object();
    for (const auto& [name, c] : summary.categories) {
        Json j = category_dict(c);
        if (const int64_t* rss = summary.category_rss.find(name)) j["rss_kb"] = *rss;
        categories[name] = std::move(j);
    }
    doc["categories"] = std::move(categories);
    // The sum of the category figures, malloc'ed memory included; the same key in
    // NMTResult::to_dict holds the sum over the smaps segments instead.
    if (!summary.category_rss.empty()) doc["total_rss_kb"] = sum_of(summary.category_rss);
    // When regions are not asked for or the report has no detail, the key is absent, where
    // summary_to_dict writes an empty array.
    if (show_regions && summary.is_detail_mode) {
        Json regions = Json::array();
        // With 80 regions and limit 50, 50 are written; a negative limit gives an empty array. The
        // document does not say how many were left out.
        const size_t shown = std::min(summary.virtual_memory_regions.size(), static_cast<size_t>(std::max(limit, 0)));
        for (size_t i = 0; i < shown; ++i) {
            const auto& r = summary.virtual_memory_regions[i];
            Json j;
            j["start_addr"] = hex_address(r.start_addr);
            j["end_addr"] = hex_address(r.end_addr);
            j["size_kb"] = r.size_kb;
            j["mem_type"] = r.mem_type;
            j["category"] = r.category;
            j["rss_kb"] = r.rss_kb;
            // Stays an empty array for a region without sub-regions, so the key is there for each
            // region written.
            Json subs = Json::array();
            for (const auto& s : r.sub_regions) {
                Json sj;
                sj["start_addr"] = hex_address(s.start_addr);
                sj["end_addr"] = hex_address(s.end_addr);
                sj["size_kb"] = s.size_kb;
                sj["rss_kb"] = s.rss_kb;
                subs.push_back(std::move(sj));
            }
            j["sub_regions"] = std::move(subs);
            regions.push_back(std::move(j));
        }
        doc["virtual_memory_regions"] = std::move(regions);
    }
    return doc;
}

}  // namespace nmt
