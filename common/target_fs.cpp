/*
 * Opens and measures files that a target process names, on the tool's own file system or inside
 * the target's root. NamedFile picks the route: a set owner leads to open_owned_file, otherwise a
 * pid leads to open_in_root, and a file with neither is reached by its plain path. A root that
 * cannot be made shows up as an invalid handle, not as an exception.
 */
#include "common/target_fs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/proc_utils.h"

namespace common {

std::string host_view(int pid, const std::string& container_path) {
    return host_path("/proc/" + std::to_string(pid) + "/root") + container_path;
}

int open_owned_file(const TargetRoot& root, const std::string& path, uid_t owner) {
    // O_PATH gives a handle without opening the file for I/O, so a FIFO or device is left alone
    // until its type and owner are known. With O_NOFOLLOW a final link gives a handle to the link
    // itself, which is what lets S_ISLNK see it.
    Fd at(root.open_for_read(path, O_PATH | O_NOFOLLOW));
    if (!at) return -1;
    struct stat st {};
    if (::fstat(at.get(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    if (st.st_uid != owner) {
        errno = EACCES;
        return -1;
    }
    return reopen_regular(at.get(), O_RDONLY | O_NONBLOCK);
}

namespace {

std::optional<TargetRoot> root_of(const NamedFile& file) {
    try {
        return file.pid ? TargetRoot::for_pid(*file.pid) : TargetRoot::at("/");
    } catch (const ConfineError&) {
        return std::nullopt;
    }
}

Fd open_in_root(int pid, const std::string& container_path, int flags) {
    if (container_path.empty() || container_path[0] != '/') {
        errno = ENOENT;
        return Fd{};
    }
    try {
        return Fd(TargetRoot::for_pid(pid).open_for_read(container_path, flags));
    } catch (const ConfineError&) {
        return Fd{};
    }
}

int64_t size_of(const Fd& fd) {
    if (!fd) return -1;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

}  // namespace

NamedFile NamedFile::beside(const std::string& other_path) const {
    NamedFile f = pid ? in_target(*pid, other_path) : direct(other_path);
    // direct() and in_target() leave owner unset, so without this copy the new file would skip the
    // ownership check.
    f.owner = owner;
    return f;
}

Fd NamedFile::open() const {
    if (owner) {
        const std::string& p = pid ? container_path : path;
        if (p.empty() || p[0] != '/') {
            errno = ENOENT;
            return Fd{};
        }
        auto root = root_of(*this);
        if (!root) return Fd{};
        return Fd(open_owned_file(*root, p, *owner));
    }
    // O_NONBLOCK: a FIFO planted at the path must not hold the open
    return pid ? open_in_root(*pid, container_path, O_RDONLY | O_NONBLOCK)
               : Fd(open_regular(path, O_RDONLY | O_NONBLOCK));
}

int64_t NamedFile::size() const {
    if (owner) return size_of(open());
    if (pid) return size_of(open_in_root(*pid, container_path, O_PATH));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool shares_tool_mounts(int pid) {
    if (pid <= 0) return true;
    struct stat self {}, target {};
    if (::stat(host_path("/proc/self/ns/mnt").c_str(), &self) != 0) return false;
    if (::stat(host_path("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), &target) != 0) return false;
    // The device and inode of the ns file identify a namespace together; an inode number alone is
    // unique only within one device.
    return self.st_dev == target.st_dev && self.st_ino == target.st_ino;
}

bool exists_in_target(int pid, const std::string& container_path) {
    return static_cast<bool>(open_in_root(pid, container_path, O_PATH));
}

}  // namespace common
