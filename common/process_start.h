#pragma once
// A process's start time: with the pid it tells the process apart from a later one that was
// given the same pid after the first ended.

#include <cstdint>
#include <optional>
#include <string_view>

namespace common {

// The start time (clock ticks after boot, field 22) in a /proc/<pid>/stat text. Absent when the
// text is not a stat line.
std::optional<uint64_t> parse_start_time(std::string_view stat_text);
// Of a live process (read under the host root prefix); absent when it is gone.
std::optional<uint64_t> process_start_time(int pid);

}  // namespace common
