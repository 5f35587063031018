#pragma once
// teskel's directory inside the target, /tmp/quenlo/teskel/<pid> as the target sees it. The
// dynamic GC log and the flight recording are written there by the JVM itself, so the directory
// belongs to the target's user; the tool reaches it only through common::HeldDirectory (the walk
// from the target's root with the store directory test, then single-name calls), whatever links
// a hostile container has planted.

#include <optional>
#include <string>
#include <vector>

#include "common/confine.h"
#include "common/process_handle.h"
#include "teskel/gc_log/store_root.h"

namespace teskel {

inline const std::string& TARGET_STORE_ROOT = gc_log::DEFAULT_STORE_ROOT;

// "/tmp/quenlo/teskel/<pid>".
std::string target_store_dir(int pid);

// The directory prepared for the target's JVM to write its files into.
class TargetStore {
public:
    // Creates the directory in pid's root with its parents; a directory the target's user was
    // handed by an earlier run is kept. Throws common::ConfineError.
    static TargetStore create(int pid);

    const common::HeldDirectory& dir() const { return dir_; }
    const std::string& path() const { return dir_.path(); }

    // Lets the target's user read and write what it needs. Normally the directory and its content
    // are handed to that user. When the target's root is the tool's own (a JVM outside any
    // container) the directory is also the tool's store directory on the host, which must stay
    // root's or the tool's: then only `files` are handed over, those missing created empty for the
    // JVM to write into. Nothing is handed over once the target has ended (its pid may name
    // another process by then). Throws std::runtime_error with the reason.
    void hand_to_target_user(const std::vector<std::string>& files) const;
    // Whether the directory stays the tool's, so that the JVM writes into files made for it.
    bool keeps_directory() const { return keep_directory_; }

private:
    TargetStore(common::ProcessHandle process, common::HeldDirectory dir, bool keep_directory)
        : process_(std::move(process)), dir_(std::move(dir)), keep_directory_(keep_directory) {}
    common::ProcessHandle process_;
    common::HeldDirectory dir_;
    bool keep_directory_;
};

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

// Reached through the confined walk of the file's directory (common::HeldDirectory::open_existing,
// with the target's user allowed to own the last directory).
// Size of the regular file; nothing when it or its directory is missing or refused.
std::optional<int64_t> target_file_size(const TargetFile& file);
// The regular file opened for reading; throws std::runtime_error.
common::Fd open_target_file(const TargetFile& file);
// Removes the file; false when it was not there. Throws std::runtime_error.
bool remove_target_file(const TargetFile& file);

}  // namespace teskel
