#pragma once
// teskel's directory inside the target, /tmp/quenlo/teskel/<pid> as the target sees it. The
// dynamic GC log and the flight recording are written there by the JVM itself, so the directory
// belongs to the target's user; the tool reaches it only through common::TargetDir (the walk
// from the target's root with the store directory test, then single-name calls), whatever links
// a hostile container has planted.

#include <optional>
#include <string>

#include "common/confine.h"

namespace teskel {

inline const std::string TARGET_STORE_ROOT = "/tmp/quenlo/teskel";

// "/tmp/quenlo/teskel/<pid>".
std::string target_store_dir(int pid);

// The directory in pid's root, created with its parents when `create`; a directory the target's
// user was handed by an earlier run is kept. Throws common::ConfineError.
common::TargetDir open_target_store(int pid, bool create);

// Hands the directory and its content to the target process's uid and gid. Throws
// std::runtime_error (ConfineError included) with the reason.
void hand_to_target_user(const common::TargetDir& dir, int pid);

// A file in a target's root: its directory as the target sees it and its name.
struct TargetFile {
    int pid = 0;
    std::string directory;
    std::string name;

    // From a container path ("/tmp/x.log"); nothing without a directory and a name.
    static std::optional<TargetFile> in(int pid, const std::string& container_path);
    std::string container_path() const;
    std::string host_path() const;  // <host root prefix>/proc/<pid>/root<container path>
};
// From a host view, <host root prefix>/proc/<pid>/root<path>; nothing for any other path.
std::optional<TargetFile> parse_host_view(const std::string& host_path);

// Reached through the confined walk of the file's directory (common::TargetDir::open_existing,
// with the target's user allowed to own the last directory).
// Size of the regular file; nothing when it or its directory is missing or refused.
std::optional<int64_t> target_file_size(const TargetFile& file);
// The regular file opened for reading; throws std::runtime_error.
common::Fd open_target_file(const TargetFile& file);
// Removes the file; false when it was not there. Throws std::runtime_error.
bool remove_target_file(const TargetFile& file);

}  // namespace teskel
