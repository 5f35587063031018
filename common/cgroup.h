#pragma once
// Reading /proc/<pid>/cgroup and telling the host's cgroup layout apart. Pure over text, except
// has_unified_cgroup_root, which looks at the file system under the given root prefix.

#include <string>
#include <string_view>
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

}  // namespace common
