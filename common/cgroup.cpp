#include "common/cgroup.h"

#include <sys/stat.h>

#include "common/text.h"

namespace common {

bool CgroupLine::has_controller(std::string_view name) const {
    for (std::string_view c : split(controllers, ','))
        if (c == name) return true;
    return false;
}

std::vector<CgroupLine> parse_cgroup_lines(std::string_view text) {
    std::vector<CgroupLine> out;
    for_each_line(text, [&](std::string_view line) {
        line = strip(line);
        size_t first = line.find(':');
        if (first == std::string_view::npos) return;
        size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) return;
        out.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)});
    });
    return out;
}

std::string join_cgroup_path(const std::string& mount_point, std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string out = mount_point;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    if (path.empty()) return out;
    if (out.empty() || out.back() != '/') out += '/';
    out += path;
    return out;
}

bool has_unified_cgroup_root(const std::string& root) {
    struct stat st{};
    return ::stat(join_cgroup_path(root, "sys/fs/cgroup/cgroup.controllers").c_str(), &st) == 0;
}

}  // namespace common
