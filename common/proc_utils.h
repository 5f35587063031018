#pragma once
// Process and procfs helpers shared by vorlan and teskel. Their own log lines go to the
// logger "utils". Every procfs, sysfs and container path is read under root_path().

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace common {

// Host root prefix: ROOT_DIR, read once, "/" when unset.
const std::string& root_path();
// root_path() followed by an absolute path, e.g. host_path("/proc/42/status").
std::string host_path(const std::string& absolute);

struct UidGid {
    std::optional<uint32_t> uid;
    std::optional<uint32_t> gid;
};
UidGid get_process_uid_gid(int pid);
// The file-system uid and gid of a /proc/<pid>/status text; empty when it names none.
UidGid parse_uid_gid(std::string_view text);
std::optional<std::string> get_user_home_dir(int pid);
// Hands the path (as the target sees it, or its host view <root>/proc/<pid>/root/...) and
// everything below it to the target's file-system uid and gid, through TargetRoot.
bool set_ownership_recursive(const std::string& path_in_target, int pid);
std::string get_arch();  // uname machine, "x86_64" when unknown

// One mapping of /proc/<pid>/smaps.
struct SmapsSegment {
    std::string start_addr;  // lower-case hex as smaps prints it, no "0x"
    std::string end_addr;
    int64_t size_kb = 0;
    int64_t rss_kb = 0;
    std::string path = {};  // the mapped file or name ("[heap]", "/memfd:java_heap (deleted)"), or empty
};
// Largest rss_kb first, equal rss_kb in file order.
std::vector<SmapsSegment> parse_smaps_file(int pid);
std::vector<SmapsSegment> parse_smaps_text(const std::string& text);

struct ProcessRss {
    int64_t vm_rss_kb = 0;
    int64_t rss_anon_kb = 0;
    int64_t rss_file_kb = 0;
    int64_t threads = 0;
};
ProcessRss get_process_rss(int pid);

std::string getSarnetPortFromConfig();
// Same rules over a given file; the function above reads the fixed sarnet configuration.
std::string sarnet_port_from_file(const std::string& path);

}  // namespace common
