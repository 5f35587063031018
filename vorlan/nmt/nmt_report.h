#pragma once
// The NMT result the memory report reads (categories with resident figures, per-category RSS,
// regions, totals) and the text and JSON output of the standalone vorlan-nmt command.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/proc_utils.h"
#include "vorlan/nmt/nmt_parser.h"
#include "vorlan/nmt/smaps_correlation.h"

namespace nmt {

struct NMTResult {
    NMTSummary summary;  // categories carry rss_kb; category_rss and region rss_kb are filled
    // Present only after parse_nmt_with_smaps.
    std::optional<int64_t> total_rss_kb;      // sum of rss_kb over the smaps segments given
    std::optional<int64_t> total_nmt_rss_kb;  // sum of rss_kb over the categories

    // The result document: pid, total_reserved_kb, total_committed_kb, is_detail_mode,
    // categories, category_rss, virtual_memory_regions, then the two totals when present.
    nlohmann::ordered_json to_dict() const;
};

nlohmann::ordered_json summary_to_dict(const NMTSummary& summary);

// Parses without smaps: every rss figure is 0. The text given over is kept by the result's
// call stacks; the other forms copy it first.
NMTResult parse_nmt(std::string&& text);
inline NMTResult parse_nmt(std::string_view text) { return parse_nmt(std::string(text)); }
inline NMTResult parse_nmt(const char* text) { return parse_nmt(std::string(text)); }

// The memory report's call. In detail mode with segments, regions are laid over the mappings,
// categories get their regions' RSS plus their malloc'ed memory (taken as resident).
// `pid` is accepted for the caller's convenience and not used.
NMTResult parse_nmt_with_smaps(std::string&& text, const std::vector<common::SmapsSegment>& segments,
                               std::optional<int> pid = std::nullopt, const NMTParser& parser = NMTParser());
inline NMTResult parse_nmt_with_smaps(std::string_view text, const std::vector<common::SmapsSegment>& segments,
                                      std::optional<int> pid = std::nullopt, const NMTParser& parser = NMTParser()) {
    return parse_nmt_with_smaps(std::string(text), segments, pid, parser);
}

// Standalone output ------------------------------------------------------------------------

// KB in: "512 KB", "1.50 MB", "2.00 GB".
std::string format_size(int64_t kb);

std::string print_summary(const NMTSummary& summary);
std::string print_detail_regions(const NMTSummary& summary, int limit = 50);

// The --json document of the standalone command.
nlohmann::ordered_json standalone_document(const NMTSummary& summary, bool show_regions, int limit);

}  // namespace nmt
