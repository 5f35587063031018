#include "tramsel/cpu_info.h"


#include <cctype>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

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
    std::vector<std::string> lines;
    {
        std::istringstream in(*text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }

    for (const auto& raw : lines) {
        std::string line(common::strip(raw));
        if (line.rfind("0::", 0) != 0) continue;
        std::string path = strip_leading_slash(line.substr(line.find("::") + 2));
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
    for (const auto& raw : lines) {
        std::vector<std::string> parts;
        size_t pos = 0;
        while (true) {
            size_t c = raw.find(':', pos);
            if (c == std::string::npos) {
                parts.push_back(raw.substr(pos));
                break;
            }
            parts.push_back(raw.substr(pos, c - pos));
            pos = c + 1;
        }
        if (parts.size() < 3) continue;
        std::istringstream ctl(parts[1]);
        bool has_cpu = false;
        for (std::string c; std::getline(ctl, c, ',');)
            if (c == "cpu") has_cpu = true;
        if (!has_cpu) continue;
        // The path is everything after the second ':' (it may itself hold ':').
        size_t second = raw.find(':', raw.find(':') + 1);
        v1_path = common::strip(raw.substr(second + 1));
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
