/*
 * Builds small fake host trees from a table and states beside each tree what a reader should make
 * of it. A caller loops over the table, writes a row's files below an empty directory, runs its
 * reader with that directory as the host root, and compares the result with the row's expected
 * fields. Paths in the table are relative to that root, so expected directories have to go through
 * the same joining step before they are compared. The files and the expectations of a row are
 * written by hand and must be changed together.
 */
#pragma once
// Host layouts of cgroups as fixture trees, one host root each: the target's /proc/<pid>/cgroup
// and the cgroup files the host would show. The shared reader's test checks what it finds and
// reads in each; teskel's checks its context figures over the same trees.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/support/test_support.h"

namespace cgroup_layouts {

// The table spells this number out in its "proc/4242/cgroup" paths, so a new value here must be
// put there too, or readers would find no process.
inline constexpr int PID = 4242;

// A path ending in "/" is a directory, anything else a file with that text.
using Files = std::vector<std::pair<std::string, std::string>>;

// The root is prepended to each path. Rows list no parent directories, so the file writer has to
// create them. An empty list writes nothing, which is how the "process gone" row leaves the
// process without a cgroup file.
inline void build(const std::string& root, const Files& files) {
    for (const auto& [path, text] : files) {
        if (path.ends_with("/"))
            std::filesystem::create_directories(root + "/" + path);
        else
            testsupport::write_file(root + "/" + path, text);
    }
}

// Directories relative to the root ("" is the root itself).
inline std::optional<std::string> under(const std::string& root, const std::optional<std::string>& rel) {
    // Nothing stays nothing, so a row that expects no directory compares equal to a reader that
    // found none.
    if (!rel) return std::nullopt;
    // Joining "" would leave a trailing slash and fail a plain string comparison; "sys/fs/cgroup"
    // below "/t" becomes "/t/sys/fs/cgroup".
    return rel->empty() ? root : root + "/" + *rel;
}

// One host with its expected readings. Rows use designated initializers, which must follow the
// declaration order, so moving a field breaks the table. A field that a row leaves out keeps its
// default, and that default is itself an expectation: nothing found, no limit or no reading.
struct Layout {
    const char* name = "";
    Files files = {};
    // What the shared reader finds.
    std::string version = "unknown";
    // Written without a leading slash, because under() adds it. The v2 rows set just the first,
    // the v1 rows just the other two, and a controller that the cgroup file does not list stays
    // unset: the row with "4:cpu:/docker/p" alone expects no memory directory.
    std::optional<std::string> unified = {}, v1_cpu = {}, v1_memory = {};
    // Both in microseconds. "max", a v1 quota of -1, a negative v2 quota and a v1 quota without
    // its period file all give nothing, while a v2 quota without a period is paired with 100000.
    std::optional<std::pair<int64_t, int64_t>> cpu_limit = {};  // quota, period; nothing for no limit
    // When set, the reader is expected to throw and cpu_limit is not compared; the collected quota
    // below still stays 0.0.
    bool cpu_limit_fails = false;                           // a limit file that does not parse
    // teskel's figures.
    bool is_container = false;
    // In cores, quota divided by period: 150000 / 100000 gives 1.5. No limit and an unparsable one
    // both give 0.0.
    double quota = 0.0;
    // In bytes, 0 for no limit. A v1 limit of 4611686018427387904 (2^62) or above counts as none,
    // but 4611686018427383808, which is 4096 less, is kept; the two rows pin that boundary from
    // both sides.
    int64_t mem_limit = 0;
    // In milliseconds from different units: v2 throttled_usec 2500 is divided by 1000, v1
    // throttled_time 2500000 is in nanoseconds and divided by 1000000, and both give 2.5.
    double throttle_ms = 0.0;
    // The avg10 figure of the "some" line, 1.25 in the first row and not the 0.75 of "full". A
    // missing or malformed reading is -1.0, since 0 is a valid pressure.
    double psi = -1.0;
    // In bytes, from memory.current or memory.usage_in_bytes; text such as "n/a" leaves it 0.
    int64_t mem_used = 0;
};

// The part after the mount must equal the path in the first row's cgroup file, or the reader would
// not find the directory.
inline const std::string V2_SCOPE = "sys/fs/cgroup/kubepods.slice/kubepods-burstable.slice/cri-containerd-abc.scope";

// The rows are built anew on each call. What marks a host as v2 is that cgroup.controllers exists
// directly under sys/fs/cgroup, not what it says, so some rows leave it empty; v1 rows must not
// have it there. In the hybrid row it sits under unified/ instead. A container keyword in one line
// of the cgroup file is enough for is_container, as the v1 namespace row shows with its cpu line.
inline std::vector<Layout> layouts() {
    // Several rows plant a wrong answer that a careless reader would pick up. Following
    // "/../decoy" would yield a limit of 100000/100000, so that row expects no limit at all. The
    // cpuacct line points at "/" and stands before the cpu line in one row and after it in
    // another, so neither the first nor the last match by prefix will do. A path missing below its
    // mount falls back to the mount itself: "/kubepods/gone" gives sys/fs/cgroup/cpu.
    return {
        {.name = "pure v2 under kubepods",
         .files = {{"proc/4242/cgroup", "0::/kubepods.slice/kubepods-burstable.slice/cri-containerd-abc.scope\n"},
                   {"proc/meminfo", "MemTotal:       16318412 kB\nMemFree:         1000 kB\n"},
                   {"sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
                   {V2_SCOPE + "/cpu.max", "150000 100000\n"},
                   {V2_SCOPE + "/cpu.stat", "usage_usec 9000\nnr_throttled 3\nthrottled_usec 2500\n"},
                   {V2_SCOPE + "/memory.current", "123456789\n"},
                   {V2_SCOPE + "/memory.max", "1073741824\n"},
                   {V2_SCOPE + "/memory.pressure", "some avg10=1.25 avg60=0.50 avg300=0.10 total=12345\n"
                                                   "full avg10=0.75 avg60=0.00 avg300=0.00 total=100\n"}},
         .version = "v2", .unified = V2_SCOPE, .cpu_limit = {{150000, 100000}},
         .is_container = true, .quota = 1.5, .mem_limit = 1073741824, .throttle_ms = 2.5, .psi = 1.25,
         .mem_used = 123456789},
        {.name = "pure v2 without limits or pressure",
         .files = {{"proc/4242/cgroup", "0::/kubepods/pod1/c1\n"},
                   {"sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
                   {"sys/fs/cgroup/kubepods/pod1/c1/cpu.max", "max 100000\n"},
                   {"sys/fs/cgroup/kubepods/pod1/c1/cpu.stat", "usage_usec 9000\n"},
                   {"sys/fs/cgroup/kubepods/pod1/c1/memory.current", "4096\n"},
                   {"sys/fs/cgroup/kubepods/pod1/c1/memory.max", "max\n"}},
         .version = "v2", .unified = "sys/fs/cgroup/kubepods/pod1/c1", .is_container = true, .mem_used = 4096},
        {.name = "v2 with numbers that do not parse",
         .files = {{"proc/4242/cgroup", "0::/docker/abc\n"},
                   {"sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
                   {"sys/fs/cgroup/docker/abc/cpu.max", "lots 100000\n"},
                   {"sys/fs/cgroup/docker/abc/cpu.stat", "throttled_usec many\n"},
                   {"sys/fs/cgroup/docker/abc/memory.current", "n/a\n"},
                   {"sys/fs/cgroup/docker/abc/memory.pressure", "some avg10=1.2.3 avg60=0.00\n"}},
         .version = "v2", .unified = "sys/fs/cgroup/docker/abc", .cpu_limit_fails = true, .is_container = true},
        // The kernel always writes both fields; a quota alone runs over the default period.
        {.name = "v2 cpu.max with the quota alone",
         .files = {{"proc/4242/cgroup", "0::/docker/q\n"},
                   {"sys/fs/cgroup/cgroup.controllers", ""},
                   {"sys/fs/cgroup/docker/q/cpu.max", "50000\n"}},
         .version = "v2", .unified = "sys/fs/cgroup/docker/q", .cpu_limit = {{50000, 100000}},
         .is_container = true, .quota = 0.5},
        // A quota or period that is not positive is no limit, never a negative number of cores.
        {.name = "v2 cpu.max with a negative quota",
         .files = {{"proc/4242/cgroup", "0::/docker/n\n"},
                   {"sys/fs/cgroup/cgroup.controllers", ""},
                   {"sys/fs/cgroup/docker/n/cpu.max", "-50000 100000\n"}},
         .version = "v2", .unified = "sys/fs/cgroup/docker/n", .is_container = true},
        {.name = "pure v1 with a quota of two cores",
         .files = {{"proc/4242/cgroup", "11:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n"},
                   {"sys/fs/cgroup/cpu/docker/abc/cpu.cfs_quota_us", "200000\n"},
                   {"sys/fs/cgroup/cpu/docker/abc/cpu.cfs_period_us", "100000\n"},
                   {"sys/fs/cgroup/cpu/docker/abc/cpu.stat", "nr_periods 10\nnr_throttled 2\nthrottled_time 2500000\n"},
                   {"sys/fs/cgroup/memory/docker/abc/memory.usage_in_bytes", "52428800\n"},
                   {"sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "4611686018427383808\n"},
                   // v1 never reads pressure, even where a file of that name exists
                   {"sys/fs/cgroup/memory/docker/abc/memory.pressure", "some avg10=9.99 avg60=0.00\n"}},
         .version = "v1", .v1_cpu = "sys/fs/cgroup/cpu/docker/abc", .v1_memory = "sys/fs/cgroup/memory/docker/abc",
         .cpu_limit = {{200000, 100000}}, .is_container = true, .quota = 2.0, .mem_limit = 4611686018427383808,
         .throttle_ms = 2.5, .mem_used = 52428800},
        {.name = "pure v1 without quota, limit at the no-limit mark",
         .files = {{"proc/4242/cgroup", "11:memory:/kubepods/pod1\n4:cpu,cpuacct:/kubepods/pod1\n"},
                   {"sys/fs/cgroup/cpu/kubepods/pod1/cpu.cfs_quota_us", "-1\n"},
                   {"sys/fs/cgroup/cpu/kubepods/pod1/cpu.cfs_period_us", "100000\n"},
                   {"sys/fs/cgroup/memory/kubepods/pod1/memory.usage_in_bytes", "1000\n"},
                   {"sys/fs/cgroup/memory/kubepods/pod1/memory.limit_in_bytes", "4611686018427387904\n"}},
         .version = "v1", .v1_cpu = "sys/fs/cgroup/cpu/kubepods/pod1", .v1_memory = "sys/fs/cgroup/memory/kubepods/pod1",
         .is_container = true, .mem_used = 1000},
        {.name = "v1 quota without its period file",
         .files = {{"proc/4242/cgroup", "4:cpu:/docker/p\n"},
                   {"sys/fs/cgroup/cpu/docker/p/cpu.cfs_quota_us", "200000\n"}},
         .version = "v1", .v1_cpu = "sys/fs/cgroup/cpu/docker/p", .is_container = true},
        {.name = "v1 cgroup namespace: own cgroup is the mount root",
         .files = {{"proc/4242/cgroup", "11:memory:/\n4:cpu,cpuacct:/kubepods/gone\n"},
                   {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "50000\n"},
                   {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
                   {"sys/fs/cgroup/memory/memory.usage_in_bytes", "2000\n"},
                   {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
         .version = "v1", .v1_cpu = "sys/fs/cgroup/cpu", .v1_memory = "sys/fs/cgroup/memory",
         .cpu_limit = {{50000, 100000}}, .is_container = true, .quota = 0.5, .mem_used = 2000},
        {.name = "v2 cgroup namespace: path missing below the mount",
         .files = {{"proc/4242/cgroup", "0::/kubepods/pod1/gone\n"},
                   {"sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
                   {"sys/fs/cgroup/cpu.max", "200000 100000\n"},
                   {"sys/fs/cgroup/memory.current", "3000\n"}},
         .version = "v2", .unified = "sys/fs/cgroup", .cpu_limit = {{200000, 100000}}, .is_container = true,
         .quota = 2.0, .mem_used = 3000},
        // A process outside the reader's cgroup namespace shows "/.." paths: they never lead out
        // of the mount (here to a decoy beside it).
        {.name = "path leading out of the mount",
         .files = {{"proc/4242/cgroup", "0::/../decoy\n"},
                   {"sys/fs/cgroup/cgroup.controllers", ""},
                   {"sys/fs/decoy/cpu.max", "100000 100000\n"}},
         .version = "v2", .unified = "sys/fs/cgroup"},
        {.name = "hybrid host: v1 controllers are read, not the unified tree",
         .files = {{"proc/4242/cgroup",
                    "9:name=systemd:/\n4:memory:/kubepods/pod1\n2:cpuacct:/\n1:cpu:/kubepods/pod1\n0::/\n"},
                   {"sys/fs/cgroup/unified/cgroup.controllers", ""},
                   {"sys/fs/cgroup/unified/cpu.stat", "usage_usec 1\n"},
                   {"sys/fs/cgroup/cpu/kubepods/pod1/cpu.cfs_quota_us", "100000\n"},
                   {"sys/fs/cgroup/cpu/kubepods/pod1/cpu.cfs_period_us", "100000\n"},
                   {"sys/fs/cgroup/cpu/kubepods/pod1/cpu.stat", "nr_throttled 7\nthrottled_time 667000000\n"},
                   {"sys/fs/cgroup/memory/kubepods/pod1/memory.usage_in_bytes", "7000\n"},
                   {"sys/fs/cgroup/memory/kubepods/pod1/memory.limit_in_bytes", "1073741824\n"}},
         .version = "v1", .v1_cpu = "sys/fs/cgroup/cpu/kubepods/pod1", .v1_memory = "sys/fs/cgroup/memory/kubepods/pod1",
         .cpu_limit = {{100000, 100000}}, .is_container = true, .quota = 1.0, .mem_limit = 1073741824,
         .throttle_ms = 667.0, .mem_used = 7000},
        {.name = "cpu and cpuacct mounted apart, cpu line first",
         .files = {{"proc/4242/cgroup", "3:cpu:/kubepods/pod1\n2:cpuacct:/\n"},
                   {"sys/fs/cgroup/cpu/kubepods/pod1/cpu.cfs_quota_us", "300000\n"},
                   {"sys/fs/cgroup/cpu/kubepods/pod1/cpu.cfs_period_us", "100000\n"}},
         .version = "v1", .v1_cpu = "sys/fs/cgroup/cpu/kubepods/pod1", .cpu_limit = {{300000, 100000}},
         .is_container = true, .quota = 3.0},
        // Some hosts mount the joint hierarchy under its own name only.
        {.name = "v1 cpu mounted as cpu,cpuacct alone",
         .files = {{"proc/4242/cgroup", "4:cpu,cpuacct:/docker/j\n"},
                   {"sys/fs/cgroup/cpu,cpuacct/docker/j/cpu.cfs_quota_us", "250000\n"},
                   {"sys/fs/cgroup/cpu,cpuacct/docker/j/cpu.cfs_period_us", "100000\n"}},
         .version = "v1", .v1_cpu = "sys/fs/cgroup/cpu,cpuacct/docker/j", .cpu_limit = {{250000, 100000}},
         .is_container = true, .quota = 2.5},
        {.name = "cgroup name holding a colon",
         .files = {{"proc/4242/cgroup", "5:memory:/kubepods/pod1:c1\n"},
                   {"sys/fs/cgroup/memory/kubepods/pod1:c1/memory.limit_in_bytes", "2097152\n"}},
         .version = "v1", .v1_memory = "sys/fs/cgroup/memory/kubepods/pod1:c1", .is_container = true,
         .mem_limit = 2097152},
        {.name = "host process: no container keyword",
         .files = {{"proc/4242/cgroup", "0::/user.slice/user-1000.slice/session-1.scope\n"},
                   {"sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
                   {"sys/fs/cgroup/user.slice/user-1000.slice/session-1.scope/memory.current", "5000\n"}},
         .version = "v2", .unified = "sys/fs/cgroup/user.slice/user-1000.slice/session-1.scope", .mem_used = 5000},
        {.name = "process gone", .files = {}, .version = "unknown"},
    };
}

}  // namespace cgroup_layouts
