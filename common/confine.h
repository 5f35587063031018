#pragma once
// Confined file operations inside a target process's root file system.
//
// The tools run as root and write into /proc/<pid>/root of containers that may be hostile.
// A TargetRoot opens that root once; every path given to it is resolved inside the root
// (openat2 with RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS), so an absolute symlink such as
// tmp -> / or a .. chain stays inside it. Ownership changes and removals never follow a link
// and stay on the file system of the tree they start in (a mount inside it is left alone).
// Writes only create or replace regular files with a single name, never through a link, and
// nothing is created, written, chowned or removed on procfs, sysfs, cgroupfs and the like.
// Failures throw ConfineError carrying the path and the system's text.

#include <cstdint>
#include <fcntl.h>
#include <stdexcept>
#include <optional>
#include <string>
#include <sys/types.h>

namespace common {

class ConfineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TargetRoot {
public:
    // The root of pid's mount view: <host root prefix>/proc/<pid>/root.
    static TargetRoot for_pid(int pid);
    // Any directory acting as a root (tests use a temporary tree).
    static TargetRoot at(const std::string& host_dir);

    TargetRoot(TargetRoot&&) noexcept;
    TargetRoot& operator=(TargetRoot&&) noexcept;
    TargetRoot(const TargetRoot&) = delete;
    TargetRoot& operator=(const TargetRoot&) = delete;
    ~TargetRoot();

    // Paths below are as the target sees them ("/tmp/quenlo/vorlan/42").
    bool exists(const std::string& path) const;                 // no link followed at the last step
    bool is_directory(const std::string& path) const;
    void make_directories(const std::string& path, mode_t mode = 0755) const;
    // Creates or truncates the file and gives it exactly `mode` (no umask).
    void write_file(const std::string& path, const std::string& data, mode_t mode = 0644) const;
    // Links on the way are followed inside the root; larger files than max_bytes throw.
    std::string read_file(const std::string& path, size_t max_bytes = 64 << 20) const;
    // Opens a file or directory of the target for reading (flags such as O_RDONLY, O_PATH,
    // O_DIRECTORY, O_NONBLOCK), links followed only inside the root. Returns the descriptor,
    // owned by the caller, or -1 with errno set.
    int open_for_read(const std::string& path, int flags = O_RDONLY) const;
    // Copies a host file in, keeping its access and modification times, and its mode unless
    // one is given.
    void copy_file_in(const std::string& host_source, const std::string& path,
                      std::optional<mode_t> mode = std::nullopt) const;
    // Hands path and everything below it to uid:gid, never following a link (links themselves
    // get the new owner). Throws when path itself cannot be changed; returns the number of
    // entries below it that could not be (each logged at debug level on "utils").
    size_t chown_tree(const std::string& path, uid_t uid, gid_t gid) const;
    // Removes path and everything below it without following links. Missing path: no-op.
    void remove_tree(const std::string& path) const;
    // Descriptor of the root directory (O_PATH); valid for the object's life.

private:
    TargetRoot(int fd, std::string description) : root_fd_(fd), description_(std::move(description)) {}
    int root_fd_ = -1;
    std::string description_;
};

}  // namespace common
