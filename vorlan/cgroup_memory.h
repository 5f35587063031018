#pragma once
// Memory figures of a pod's or a container's cgroup (v1 or v2), for the report and the
// memory budget of profiling.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorlan {

// What cgroup v2 writes as "max" (no limit).
inline constexpr int64_t CGROUP_NO_LIMIT = std::numeric_limits<int64_t>::max();

struct CgroupMemory {
    int64_t usage = 0;
    int64_t limit = 0;
    // Record keys (cache, rss, rss_huge, shmem, inactive_anon, active_anon, inactive_file,
    // active_file, mlocked) in the order memory.stat lists them.
    std::vector<std::pair<std::string, int64_t>> stat;

    std::optional<int64_t> get(std::string_view key) const;
    nlohmann::ordered_json to_json() const;  // usage, limit, then the stat keys
};

struct MemorySummary {
    std::string name;
    int64_t rss = 0;
    int64_t working_set = 0;  // usage - inactive_file
    int64_t limit = 0;
    nlohmann::ordered_json to_json() const;
};

// The known keys of a memory.stat text, renamed to record keys. A known key whose value is
// not an integer throws std::runtime_error; other lines are passed over.
std::vector<std::pair<std::string, int64_t>> parse_memory_stat(std::string_view text, bool cgroup_v1);
// One integer control file ("max" gives CGROUP_NO_LIMIT when allowed); throws std::runtime_error.
int64_t parse_cgroup_value(std::string_view text, bool allow_max);

// Reads the memory files of a cgroup directory (a host path, root prefix included). Throws
// std::runtime_error with the failure text when a file cannot be read or parsed.
CgroupMemory get_cgroup_mem(const std::string& cgroup_dir, bool cgroup_v1);

MemorySummary summarize_cgroup_memory(const std::string& name, const CgroupMemory& mem);

}  // namespace vorlan
