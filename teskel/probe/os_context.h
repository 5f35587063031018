#pragma once
// Host and cgroup context of a target process, read from the host side: which cgroup (v1 or v2)
// holds it, its CPU quota, memory limit, throttling, memory use and memory pressure, the host's
// CPUs and memory, and whether it runs in a container.
//
// Every procfs and cgroup path is read under a host root prefix (ROOT_DIR unless a caller gives
// another, as the fixture tests do). The cgroup directories of a pid are found once and cached
// for the life of the process; the cache may be filled from several threads at once.
//
// The cgroup files are found and read by common/cgroup.h (which also decides hybrid hosts); this
// file turns its figures into the context's: cores to two decimals, "no limit" as 0.
//
// Readers never throw for missing or odd files: they log a warning where a value was expected but
// could not be read, and leave the value at 0 (pressure at -1.0).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/proc_utils.h"

namespace teskel {

// Texts of /proc/<pid>/cgroup that mark a container.
inline const std::vector<std::string> CONTAINER_KEYWORDS = {
    "docker", "kubepods", "containerd", "crio", "lxc", "ecs-", "system.slice/containerd"};
// A v1 memory limit at or above 2^62 bytes is the kernel's "no limit" (rounded to pages).
inline constexpr int64_t CGROUP_V1_NO_LIMIT = 4611686018427387904;

struct CgroupEnv {
    std::string version = "unknown";  // "v1", "v2" or "unknown"
    std::optional<std::string> v2_path;
    std::optional<std::string> v1_cpu_path;
    std::optional<std::string> v1_mem_path;
};

// The os_probe block of the result document; the initial values are what is left when nothing
// can be read.
struct OsContext {
    bool is_container = false;
    std::string cgroup_v = "unknown";
    int host_cpu_count = 0;
    int64_t host_mem_total_kb = 0;
    double cgroup_cpu_quota = 0.0;  // cores, 2 decimals; 0.0 is no limit
    int64_t cgroup_mem_limit = 0;   // bytes; 0 is no limit

    nlohmann::ordered_json to_json() const;
};

struct CgroupCpuInfo {
    double cpu_quota_cores = 0.0;
    double throttled_time_ms = 0.0;  // cumulative
};

struct CgroupMemoryInfo {
    int64_t mem_used_bytes = 0;
    int64_t mem_limit_bytes = 0;
};

// One point of the OS metrics series.
struct CgroupSample {
    double t = 0.0;  // Unix time, seconds with fraction
    double cpu_throttle_ms = 0.0;
    double psi_memory_some = -1.0;
    int64_t cgroup_mem_used_bytes = 0;

    nlohmann::ordered_json to_json() const;
};

// Finds the cgroup directories of a pid without the cache.
CgroupEnv _parse_cgroup_env(int pid, const std::string& root = common::root_path());
// The cached record of a pid (filled on first use).
CgroupEnv cgroup_env(int pid, const std::string& root = common::root_path());

OsContext collect(int pid, const std::string& root = common::root_path());
bool is_in_container(int pid, const std::string& root = common::root_path());
std::string get_cgroup_version(int pid, const std::string& root = common::root_path());
CgroupCpuInfo get_cgroup_cpu_info(int pid, const std::string& root = common::root_path());
CgroupMemoryInfo get_cgroup_memory_info(int pid, const std::string& root = common::root_path());
// The cgroup's memory pressure "some avg10"; -1.0 unless cgroup v2 with pressure data.
double get_psi_mem_some_avg10(int pid, const std::string& root = common::root_path());
CgroupSample sample_cgroup_metrics(int pid, const std::string& root = common::root_path());

}  // namespace teskel
