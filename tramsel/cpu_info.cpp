#include "tramsel/cpu_info.h"


#include <cctype>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/cgroup.h"
#include "common/fd.h"
#include "common/text.h"

#include "tramsel/process_memory.h"

namespace tramsel {

namespace {

// Whole-text integer (optional sign); anything else is absent.
std::optional<long long> to_int(const std::string& s) {
    if (s.empty()) return std::nullopt;
    size_t pos = 0;
    try {
        long long v = std::stoll(s, &pos);
        if (pos != s.size()) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<int> ceil_ratio(long long quota, long long period) {
    return static_cast<int>(std::ceil(static_cast<double>(quota) / static_cast<double>(period)));
}

std::string strip_leading_slash(std::string p) {
    while (!p.empty() && p.front() == '/') p.erase(0, 1);
    return p;
}

std::string in_dir(const std::string& dir, const std::string& sub, const std::string& file) {
    return sub.empty() ? fmt::format("{}/{}", dir, file) : fmt::format("{}/{}/{}", dir, sub, file);
}

}  // namespace

std::optional<int> get_online_cpus() {
    auto text = common::read_host_file(root_join("proc/stat"));
    if (!text) return std::nullopt;
    int count = 0;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);)
        if (line.size() > 3 && line.compare(0, 3, "cpu") == 0 && std::isdigit(static_cast<unsigned char>(line[3])))
            ++count;
    if (count == 0) return std::nullopt;
    return count;
}

std::optional<int> get_cgroup_cpu_quota(int pid) {
    auto text = common::read_host_file(root_join(fmt::format("proc/{}/cgroup", pid)));
    if (!text) return std::nullopt;
    const auto lines = common::parse_cgroup_lines(*text);

    for (const auto& line : lines) {
        if (!line.is_unified()) continue;
        std::string path = strip_leading_slash(std::string(common::strip(line.path)));
        if (auto content = common::read_host_file(in_dir(root_join("sys/fs/cgroup"), path, "cpu.max"))) {
            auto fields = common::split_fields(*content);
            if (!fields.empty()) {
                if (fields[0] == "max") return std::nullopt;
                auto quota = to_int(std::string(fields[0]));
                auto period = fields.size() > 1 ? to_int(std::string(fields[1])) : std::optional<long long>(100000);
                if (quota && period && *quota > 0 && *period > 0) return ceil_ratio(*quota, *period);
            }
        }
        break;
    }

    std::optional<std::string> v1_path;
    for (const auto& line : lines) {
        if (!line.has_controller("cpu")) continue;
        v1_path = std::string(common::strip(line.path));
        break;
    }
    if (!v1_path) return std::nullopt;
    std::string sub = strip_leading_slash(*v1_path);
    for (const char* mount : {"sys/fs/cgroup/cpu,cpuacct", "sys/fs/cgroup/cpu"}) {
        auto q = common::read_host_file(in_dir(root_join(mount), sub, "cpu.cfs_quota_us"));
        auto p = common::read_host_file(in_dir(root_join(mount), sub, "cpu.cfs_period_us"));
        if (!q || !p) continue;
        auto quota = to_int(std::string(common::strip(*q)));
        auto period = to_int(std::string(common::strip(*p)));
        if (!quota || !period) continue;
        if (*quota == -1) return std::nullopt;
        if (*quota > 0 && *period > 0) return ceil_ratio(*quota, *period);
    }
    return std::nullopt;
}

}  // namespace tramsel
