#pragma once
// The two range lines of an NMT virtual memory map, "[0x<start> - 0x<end>] reserved 2048KB for
// Code from" and an indented "[0x<start> - 0x<end>] committed 1024KB from". The parser reads
// them with quick readers that take only the plain forms and gives anything else to the
// patterns; both readers are here so that they can be held against each other.

#include <cstdint>
#include <optional>
#include <string_view>

namespace nmt::range_lines {

struct RangeLine {
    uint64_t start = 0, end = 0;
    std::string_view mem_type;
    int64_t size_kb = 0;
    std::string_view category;  // empty for committed ranges

    bool operator==(const RangeLine&) const = default;
};

// The patterns, on a right-trimmed line.
std::optional<RangeLine> region_by_pattern(std::string_view line);
std::optional<RangeLine> committed_by_pattern(std::string_view line);

// The quick readers: the pattern's answer for the plain forms, nothing for other lines.
std::optional<RangeLine> quick_region(std::string_view line);
std::optional<RangeLine> quick_committed(std::string_view line);

}  // namespace nmt::range_lines
