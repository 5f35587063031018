#pragma once
// CPU figures shown beside the malloc report; nothing computes with them.

#include <optional>

namespace tramsel {

// CPUs of the node whatever the cgroup limits ("cpuN" lines of proc/stat); absent when unknown.
std::optional<int> get_online_cpus();
// The target cgroup's CPU limit rounded up to whole CPUs (cgroup v2 cpu.max, else v1
// cfs quota/period); absent when unlimited or not found.
std::optional<int> get_cgroup_cpu_quota(int pid);

}  // namespace tramsel
