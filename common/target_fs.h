#pragma once
// Files a target process names (its GC log, that log's rotated archives), read from the host
// side. A container path is reached through its host view, <host root prefix>/proc/<pid>/root
// <path>, with links on the way resolved inside the target's root, so that a hostile container
// cannot point the tool at host files. A file the target names is read only when its own user
// could have written it: every such file goes through open_owned_file.

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

#include "common/confine.h"
#include "common/fd.h"

namespace common {

// Host view of a container path by plain concatenation, as log lines show it.
std::string host_view(int pid, const std::string& container_path);

// The one open of a file a target names: the directories on the way are resolved inside `root`,
// the last step follows no link, the file must be a regular file that `owner` owns, and the
// inode checked is the one reopened (O_RDONLY | O_NONBLOCK, close-on-exec). -1 with errno set on
// failure: ELOOP for a link, EINVAL for another type than a regular file, EACCES for a file of
// another user.
int open_owned_file(const TargetRoot& root, const std::string& path, uid_t owner);

// A file either on the tool's own file system ("direct") or a container path reached through the
// target's root.
struct NamedFile {
    std::string path;                    // the path shown to users: direct path or host view
    std::optional<int> pid;              // set for a host view
    std::string container_path;          // set for a host view
    // When set, the file is reached only through open_owned_file with this owner (a path the
    // target named is read only as a file of the target's own user); exists() and size() too.
    std::optional<uid_t> owner;

    static NamedFile direct(const std::string& path) { return NamedFile{path, std::nullopt, {}, std::nullopt}; }
    static NamedFile in_target(int pid, const std::string& container_path) {
        return NamedFile{host_view(pid, container_path), pid, container_path, std::nullopt};
    }
    // The same kind of file (and owner) at another path: direct, or a container path.
    NamedFile beside(const std::string& other_path) const;

    // Opens for reading (O_RDONLY | O_NONBLOCK, close-on-exec); an invalid handle with errno set on failure.
    Fd open() const;
    // Size in bytes; -1 when missing, unreadable or refused.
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

}  // namespace common
