/*
 * Supplies the node's CPU count and the target's CPU limit for the report, giving no value instead
 * of an error when a figure cannot be had.
 */
#include "tramsel/cpu_info.h"

#include <cctype>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/cgroup.h"
#include "common/fd.h"

#include "tramsel/process_memory.h"

namespace tramsel {

std::optional<int> get_online_cpus() {
    auto text = common::read_host_file(root_join("proc/stat"));
    if (!text) return std::nullopt;
    int count = 0;
    std::istringstream in(*text);
    // A digit must follow "cpu", so "cpu0" counts while the summary line "cpu " does not.
    for (std::string line; std::getline(in, line);)
        if (line.size() > 3 && line.compare(0, 3, "cpu") == 0 && std::isdigit(static_cast<unsigned char>(line[3])))
            ++count;
    if (count == 0) return std::nullopt;
    return count;
}

std::optional<int> get_cgroup_cpu_quota(int pid) {
    const std::string root = get_root_path();
    try {
        auto limit = common::read_cpu_limit(common::find_process_cgroups(pid, root));
        if (!limit) return std::nullopt;
        // Part of a CPU counts as a whole one: a limit of 1.5 cores gives 2.
        return static_cast<int>(std::ceil(limit->cores()));
    } catch (const std::runtime_error&) {
        // Only reported beside the malloc figures: a file that cannot be read gives no figure.
        return std::nullopt;
    }
}

}  // namespace tramsel
