#pragma once
// The one reader of cgroup files: where a process's cgroups are on the host (v1 or v2, every
// path under a host root prefix), and the control files read there. Readers give the kernel's
// figures (quota and period, bytes, "max" as nothing); each tool turns them into its own (cores
// to two decimals, whole CPUs, "no limit" as 0 or as the largest 64-bit value).
//
// Hybrid hosts: /proc/<pid>/cgroup shows a "0::" line beside the v1 lines there too, but the
// unified tree is not the one at sys/fs/cgroup and holds no controller files. A "0::" line
// therefore counts only when sys/fs/cgroup holds cgroup.controllers; otherwise the v1 controller
// directories are used. cgroup_mount answers by the same rule for paths that come from elsewhere
// (the pod library's).
//
// Failures: a control file that exists but cannot be read, or whose text is not what the kernel
// writes, throws std::runtime_error naming the file. A missing file is "nothing" where a reader
// says so. Nothing here logs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

// One line of /proc/<pid>/cgroup, "hierarchy-id:controller-list:path"; views into the text.
struct CgroupLine {
    std::string_view hierarchy;
    std::string_view controllers;  // comma-separated; empty for the unified (v2) entry
    std::string_view path;         // everything after the second ':' (a cgroup name may hold ':')

    bool is_unified() const { return hierarchy == "0" && controllers.empty(); }
    bool has_controller(std::string_view name) const;
};

// The non-empty lines with at least three fields, in file order.
std::vector<CgroupLine> parse_cgroup_lines(std::string_view text);

// The mount point joined with a cgroup path (its leading '/'s dropped), e.g.
// ("/host/sys/fs/cgroup/cpu", "/kubepods/x") -> "/host/sys/fs/cgroup/cpu/kubepods/x".
std::string join_cgroup_path(const std::string& mount_point, std::string_view path);

// True when <root>/sys/fs/cgroup holds cgroup.controllers, that is the unified hierarchy is
// mounted there (a pure v2 host). A hybrid host mounts it elsewhere (sys/fs/cgroup/unified) and
// keeps the v1 controllers at sys/fs/cgroup/<controller>.
bool has_unified_cgroup_root(const std::string& root);

// Where the hierarchy of a controller is mounted under root: sys/fs/cgroup on a unified host,
// else the controller's own v1 mount.
std::string cgroup_mount(const std::string& root, std::string_view controller);

enum class CgroupVersion { unknown, v1, v2 };
std::string_view to_string(CgroupVersion version);  // "unknown", "v1", "v2"

// The cgroup directories of one process (host paths, root prefix included).
struct ProcessCgroups {
    CgroupVersion version = CgroupVersion::unknown;
    std::optional<std::string> unified;    // v2 directory; only on a host whose unified tree is at sys/fs/cgroup
    std::optional<std::string> v1_cpu;     // v1 cpu controller directory
    std::optional<std::string> v1_memory;  // v1 memory controller directory

    // The directory whose files answer for the controller: the v2 one on v2, else the v1 one.
    const std::optional<std::string>& cpu_dir() const { return version == CgroupVersion::v2 ? unified : v1_cpu; }
    const std::optional<std::string>& memory_dir() const {
        return version == CgroupVersion::v2 ? unified : v1_memory;
    }
};

// The text of <root>/proc/<pid>/cgroup; nothing when it does not exist (the process is gone);
// throws std::runtime_error on other read failures.
std::optional<std::string> read_proc_cgroup(int pid, const std::string& root);

// The directories named by a /proc/<pid>/cgroup text. A directory that is not there (inside a
// cgroup namespace the process's own cgroup is the mount root) falls back to the mount point;
// a path with ".." never leaves it. v1 cpu comes from the "cpu" line, else the "cpuacct" one.
ProcessCgroups locate_cgroups(std::string_view proc_cgroup_text, const std::string& root);
// read_proc_cgroup and locate_cgroups; unknown when the file does not exist.
ProcessCgroups find_process_cgroups(int pid, const std::string& root);

// <dir>/<name>: its text, nothing when it does not exist; throws std::runtime_error
// "<path>: <reason>" on other failures. require_cgroup_file throws for a missing file too.
std::optional<std::string> read_cgroup_file(const std::string& dir, std::string_view name);
std::string require_cgroup_file(const std::string& dir, std::string_view name);

// The processes of a cgroup, from <dir>/cgroup.procs in listing order; lines that are not a pid
// are passed over. Throws std::runtime_error "<path>: <reason>" when the file cannot be read.
std::vector<int> read_cgroup_procs(const std::string& dir);

// A whole control file as one integer (white space around it allowed); throws std::runtime_error.
int64_t parse_cgroup_int(std::string_view text);
// A memory limit: nothing for the text "max" when allow_max (v2's no limit), else an integer.
std::optional<int64_t> parse_cgroup_limit(std::string_view text, bool allow_max);
// A decimal fraction such as "2500" or "1.25"; throws std::runtime_error.
double parse_cgroup_real(std::string_view text);

// The "key value" lines of a flat keyed file (memory.stat, cpu.stat) in file order: the first
// field and the second ("" when the line has only one); blank lines are left out.
std::vector<std::pair<std::string_view, std::string_view>> parse_keyed_lines(std::string_view text);
// The value of the first line with that key, or nothing.
std::optional<std::string_view> keyed_value(std::string_view text, std::string_view key);

// A CPU bandwidth limit: quota microseconds of CPU time per period, both positive.
struct CpuLimit {
    int64_t quota_us = 0;
    int64_t period_us = 0;
    double cores() const { return static_cast<double>(quota_us) / static_cast<double>(period_us); }
};
inline constexpr int64_t CPU_PERIOD_DEFAULT_US = 100000;

// cpu.max: "max ..." is no limit (nothing); "<quota> [<period>]" with the kernel's default period
// when it is left out. A quota or period that is not positive is no limit. Throws on other text.
std::optional<CpuLimit> parse_cpu_max(std::string_view text);
// cpu.cfs_quota_us and cpu.cfs_period_us: -1 (any quota not positive) is no limit. Throws when
// either is not an integer.
std::optional<CpuLimit> parse_cfs_quota(std::string_view quota, std::string_view period);
// The limit of the process's cpu directory (cpu.max on v2, the cfs files on v1, both needed);
// nothing when there is no limit or no files. Throws when a file cannot be read or parsed.
std::optional<CpuLimit> read_cpu_limit(const ProcessCgroups& cgroups);
// Cumulative throttled time in ms from cpu.stat: throttled_usec on v2, throttled_time (ns) on
// v1. Nothing without the file or the line; throws when it cannot be read or parsed.
std::optional<double> read_cpu_throttled_ms(const ProcessCgroups& cgroups);

// memory.current (v2) or memory.usage_in_bytes (v1) of a memory cgroup directory. Throws for a
// missing file too.
int64_t read_memory_usage(const std::string& dir, bool cgroup_v1);
// memory.max (v2, "max" is nothing) or memory.limit_in_bytes (v1, whose "no limit" is a huge
// number, returned as it is). Throws for a missing file too.
std::optional<int64_t> read_memory_limit(const std::string& dir, bool cgroup_v1);
// The text of memory.stat. Throws for a missing file too.
std::string read_memory_stat(const std::string& dir);

// memory.pressure (v2): the avg10 figure of the first "some" line that has one; nothing without
// the file or such a line. Throws when it cannot be read or the figure is not a number.
std::optional<double> read_memory_pressure_some_avg10(const std::string& dir);
// The same over the text of the file.
std::optional<double> parse_pressure_some_avg10(std::string_view text);

}  // namespace common
