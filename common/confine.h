#pragma once
// Confined file operations inside a target process's root file system.
//
// The tools run as root and write into /proc/<pid>/root of containers that may be hostile.
// A TargetRoot opens that root once; every path given to it is resolved inside the root
// (openat2 with RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS), so an absolute symlink such as
// tmp -> / or a .. chain stays inside it. Ownership changes and removals never follow a link
// and stay on the file system of the tree they start in (a mount inside it is left alone).
// Writes only create or replace regular files with a single name, never through a link, always as
// a new inode renamed into place (a live process may have the old file mapped), and
// nothing is created, written, chowned or removed on procfs, sysfs, cgroupfs and the like.
// Failures throw ConfineError carrying the path and the system's text.

#include <cstdint>
#include <fcntl.h>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

#include "common/fd.h"

namespace common {

class ConfineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Opens what an O_PATH descriptor names, with `flags` (read or write, never O_CREAT), once fstat
// shows a regular file: the open of a device node would run its driver's open as root, so any
// other type is refused with EINVAL before it is opened. -1 with errno set on failure.
int reopen_regular(int path_fd, int flags);
// open(2) of a host path through reopen_regular (the path's links are followed).
int open_regular(const std::string& path, int flags);

class TargetRoot {
public:
    // The root of pid's mount view: <host root prefix>/proc/<pid>/root.
    static TargetRoot for_pid(int pid);
    // Any directory acting as a root (tests use a temporary tree).
    static TargetRoot at(const std::string& host_dir);
    // A second handle on the same directory (its descriptor duplicated, nothing resolved again),
    // for a holder that outlives this one.
    TargetRoot duplicate() const;

    TargetRoot(TargetRoot&&) noexcept;
    TargetRoot& operator=(TargetRoot&&) noexcept;
    TargetRoot(const TargetRoot&) = delete;
    TargetRoot& operator=(const TargetRoot&) = delete;
    ~TargetRoot();

    // Paths below are as the target sees them ("/tmp/quenlo/vorlan/42").
    bool exists(const std::string& path) const;                 // no link followed at the last step
    bool is_directory(const std::string& path) const;
    void make_directories(const std::string& path, mode_t mode = 0755) const;
    // Puts a new file with exactly `mode` (no umask) under path; an earlier file of that name is
    // replaced by a rename, never written, so a process that maps or holds it keeps its content.
    void write_file(const std::string& path, const std::string& data, mode_t mode = 0644) const;
    // Links on the way are followed inside the root; larger files than max_bytes throw.
    std::string read_file(const std::string& path, size_t max_bytes = 64 << 20) const;
    // Opens a file or directory of the target for reading (flags such as O_RDONLY, O_PATH,
    // O_DIRECTORY, O_NONBLOCK), links followed only inside the root. Returns the descriptor,
    // owned by the caller, or -1 with errno set.
    int open_for_read(const std::string& path, int flags = O_RDONLY) const;
    // Copies a host file in as a new file (as write_file does), keeping its access and
    // modification times, and its mode unless one is given.
    void copy_file_in(const std::string& host_source, const std::string& path,
                      std::optional<mode_t> mode = std::nullopt) const;
    // Hands path and everything below it to uid:gid, never following a link (links themselves
    // get the new owner). Throws when path itself cannot be changed; returns the number of
    // entries below it that could not be (each logged at debug level on "utils").
    size_t chown_tree(const std::string& path, uid_t uid, gid_t gid) const;
    // Removes path and everything below it without following links. Missing path: no-op.
    void remove_tree(const std::string& path) const;

private:
    friend class HeldDirectory;
    friend class ProcessHandle;
    TargetRoot(int fd, std::string description) : root_fd_(fd), description_(std::move(description)) {}
    int root_fd_ = -1;
    std::string description_;
};

// What HeldDirectory::create does with an entry found under the directory's name. A directory it
// may keep is a real directory of root, the tool's user, the root's owner or the given owner (the
// target's user, handed it by an earlier run), writable by no one else unless sticky.
enum class Existing {
    KEEP,             // keeps such a directory and refuses anything else (a path the operator named
                      // may hold someone's data)
    KEEP_OR_REPLACE,  // keeps such a directory; anything else is a leftover or a plant, removed
    REPLACE,          // always removes what is there and makes the directory afresh
};

// A directory the tools keep below a root and hold open: a target's /tmp/quenlo/teskel/<pid>, the
// profiling store, the agent's deployment, the tool's own output directory on the host. The root
// may be the host's own "/" (a JVM outside any container), where /tmp is shared with every local
// user, so the path is walked from the root one directory at a time, each held before the next
// step, and every directory reached must belong to root, the tool's user or the owner of the
// root directory, and be writable by no one else unless sticky. A link on the way is followed
// only when root or the tool's user owns it, never another user's nor the root owner's (a
// container's root in its own user namespace could aim it at a host directory bound into the
// container that it cannot change itself), and the link's target is walked from there with the
// same checks, inside the root. Missing directories are made with mode 0755, never through a link
// nor on a kernel file system. The last directory is held open and every later write, read, chown and removal is
// a single-name call relative to it, so a rename or link planted during a run redirects nothing.
// Failures throw ConfineError.
class HeldDirectory {
public:
    // Makes what is missing; an entry under the last name is handled as `existing` says. Removals
    // follow no link, and a fresh directory gets exactly `mode`. In a parent others may write (a
    // sticky /tmp) an entry of another user may be their work: it is refused, never removed.
    static HeldDirectory create(const TargetRoot& root, const std::string& path,
                                Existing existing = Existing::REPLACE, std::optional<uid_t> owner = std::nullopt,
                                mode_t mode = 0755);
    // The same walk without creating or removing anything; the last directory must be one that
    // may be kept. Throws when a directory is missing.
    static HeldDirectory open_existing(const TargetRoot& root, const std::string& path,
                                       std::optional<uid_t> owner = std::nullopt);

    HeldDirectory(HeldDirectory&&) noexcept = default;
    HeldDirectory& operator=(HeldDirectory&&) noexcept = default;

    // The held directory acting as a root: "/" is the directory itself, "/lib/x" below it.
    const TargetRoot& inside() const { return inside_; }
    const std::string& path() const { return path_; }  // as the root sees it
    std::string file_path(const std::string& name) const;
    // A new file under `name` with exactly `mode`, renamed over whatever held the name before.
    void write_file(const std::string& name, const std::string& data, mode_t mode = 0644) const;
    // A copy of a host file as a new file under `name`, keeping the source's access and
    // modification times, and its mode unless one is given.
    void copy_file_in(const std::string& host_source, const std::string& name,
                      std::optional<mode_t> mode = std::nullopt) const;
    // A new empty file under `name` (renamed over whatever held it), open for writing, for
    // output written over a run.
    Fd create_file(const std::string& name, mode_t mode = 0600) const;
    // Names of the entries in the directory (without "." and "..").
    std::vector<std::string> list() const;
    // True once the directory has been removed since it was opened.
    bool removed() const;
    // Size of the regular file `name`; nothing when it is missing or not a regular file.
    std::optional<int64_t> file_size(const std::string& name) const;
    // The regular file `name` opened for reading (close-on-exec), its type checked before any
    // open that could reach a device; throws when missing, not a regular file or one with other
    // hard links.
    Fd open_file(const std::string& name) const;
    // Removes the entry `name` (a directory with its content), never following a link.
    // False when there was nothing to remove.
    bool remove(const std::string& name) const;
    // Removes everything below and then the directory's name, if that name still is this
    // directory. Throws ConfineError when something could not be removed.
    void remove();
    // Hands the directory and everything below it to uid:gid, never following a link. Returns
    // the number of entries below it that could not be changed.
    size_t chown_tree(uid_t uid, gid_t gid) const;
    // Hands the regular file `name` to uid:gid, creating it empty (mode 0644) when missing, so
    // that a user who cannot write the directory can still write the file.
    void hand_file(const std::string& name, uid_t uid, gid_t gid) const;

private:
    HeldDirectory(TargetRoot inside, Fd parent, std::string name, std::string path, dev_t dev, ino_t ino)
        : inside_(std::move(inside)), parent_(std::move(parent)), name_(std::move(name)), path_(std::move(path)),
          dev_(dev), ino_(ino) {}
    static HeldDirectory walk(const TargetRoot& root, const std::string& path, std::optional<Existing> existing,
                              std::optional<uid_t> owner, mode_t mode);
    int fd() const { return inside_.root_fd_; }
    TargetRoot inside_;
    Fd parent_;
    std::string name_;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

}  // namespace common
