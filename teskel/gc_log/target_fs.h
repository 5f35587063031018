#pragma once
// Reading files of a target process from the host side. A container path is reached through its
// host view, <host root prefix>/proc/<pid>/root<path>; links inside it are resolved within the
// target's root so that a hostile container cannot point the tool at host files.

#include <cstdint>
#include <optional>
#include <string>

#include "common/fd.h"

namespace gc_log {

using FileHandle = common::Fd;

// Host view of a container path by plain concatenation, as log lines show it.
std::string host_view(int pid, const std::string& container_path);

// A file as the scraper sees it: either a path on the tool's own file system ("direct") or a
// container path reached through the target's root.
struct LogFile {
    std::string path;                    // the path shown to users: direct path or host view
    std::optional<int> pid;              // set for a host view
    std::string container_path;          // set for a host view
    // When set, open() gives only a file of this owner (a path the target named is read only
    // when the target's own user could have written it; EACCES otherwise).
    std::optional<uid_t> owner;

    static LogFile direct(const std::string& path) { return LogFile{path, std::nullopt, {}, std::nullopt}; }
    static LogFile in_target(int pid, const std::string& container_path) {
        return LogFile{host_view(pid, container_path), pid, container_path, std::nullopt};
    }

    // Opens for reading (O_RDONLY | O_NONBLOCK, close-on-exec); an invalid handle with errno set on failure.
    FileHandle open() const;
    // Size in bytes; -1 when missing or unreadable.
    int64_t size() const;
    bool exists() const { return size() >= 0; }
};

// Whether a path the target names may be read as it stands on the tool's own file system: true
// without a target (pid <= 0) or when the target shares the tool's mount namespace; false when
// that cannot be told. Otherwise such a path could name a host file the container cannot see.
bool shares_tool_mounts(int pid);

// Whether a container path exists inside the target's root. Relative paths never do: their host
// view is not a path inside the root.
bool exists_in_target(int pid, const std::string& container_path);

}  // namespace gc_log
