#pragma once
// Result records of one malloc read, their key-value documents (to_dict; the memory tool stores
// MallocStatsResult::to_dict under "ptmallocStats") and the text report printed by tramsel.
// Keys and report lines are an external format read by other programs: keep them as they are.
// Byte figures are signed: a figure goes negative only on inconsistent (racing) data.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tramsel/malloc_layout.h"

namespace tramsel {

// The located C library.
struct LibcInfo {
    uint64_t start = 0;  // load base
    uint64_t end = 0;    // end of its mapping; 0 when found through the dynamic linker's list
    std::string path;
    bool from_r_debug = false;
};

// One heap: the main arena's break heap, or one heap of a non-main arena.
struct HeapStats {
    int64_t base = 0;
    int64_t size = 0;
    int64_t free_bytes = 0;
    int64_t in_use_bytes = 0;
    std::optional<int64_t> rss_bytes, trimmable_bytes, non_trimmable_bytes, in_use_rss_bytes;
    nlohmann::ordered_json to_dict() const;
};

struct ArenaStats {
    int arena = 0;  // position in the arena list, main arena 0
    int64_t address = 0;
    int64_t system_bytes = 0;
    int64_t free_bytes = 0;
    int64_t in_use_bytes = 0;
    std::optional<int64_t> rss_bytes, trimmable_bytes, non_trimmable_bytes, in_use_rss_bytes;
    std::vector<HeapStats> heaps;
    std::optional<int> frozen_heap_count;  // survives an emptied heap list

    int heap_count() const { return frozen_heap_count ? *frozen_heap_count : static_cast<int>(heaps.size()); }
    nlohmann::ordered_json to_dict(bool show_heaps = false) const;
};

// The whole process, mmapped chunks included.
struct MallocTotal {
    int64_t system_bytes = 0;
    int64_t free_bytes = 0;
    int64_t in_use_bytes = 0;
    int64_t max_mmap_regions = 0;
    int64_t max_mmap_bytes = 0;
    std::optional<int64_t> max_system_bytes;  // glibc up to 2.23 only
    std::optional<int64_t> rss_bytes, trimmable_bytes, non_trimmable_bytes, in_use_rss_bytes;
    nlohmann::ordered_json to_dict() const;
};

struct MallocStatsResult {
    double glibc_version = 0;
    std::vector<ArenaStats> arenas;
    MallocTotal total;
    MallocPar par;
    uint64_t mp_addr = 0;
    bool libc_from_r_debug = false;
    std::optional<int> online_cpus, cgroup_cpus;
    std::optional<int> frozen_arena_count, frozen_total_heap_count;

    int arena_count() const;
    int total_heap_count() const;
    // "arenas" is written (possibly empty) when show_arenas is set.
    nlohmann::ordered_json to_dict(bool show_arenas = true, bool show_heaps = false) const;
};

// Text in the style of glibc's malloc_stats(); lines joined by '\n', none after the last.
std::string format_report(const MallocStatsResult& result, bool show_heaps = false);

}  // namespace tramsel
