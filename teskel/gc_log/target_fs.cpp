/*
 * Opens and measures files either directly or inside a target's root, and compares mount
 * namespaces. Container paths are opened by way of the confined root lookup; the concatenated host
 * view serves only as text to show. Failures come back as an invalid handle, -1 or false.
 */
#include "teskel/gc_log/target_fs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/confine.h"
#include "common/proc_utils.h"

namespace gc_log {

std::string host_view(int pid, const std::string& container_path) {
    return common::host_path("/proc/" + std::to_string(pid) + "/root") + container_path;
}

namespace {

FileHandle open_in_root(int pid, const std::string& container_path, int flags) {
    // A relative path would join onto the root without a slash, as in /proc/42/rootlogs/gc.log, so
    // it counts as missing.
    if (container_path.empty() || container_path[0] != '/') {
        errno = ENOENT;
        return FileHandle{};
    }
    try {
        return FileHandle(common::TargetRoot::for_pid(pid).open_for_read(container_path, flags));
    } catch (const common::ConfineError&) {
        return FileHandle{};
    }
}

int64_t size_of(const FileHandle& fd) {
    if (!fd) return -1;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

}  // namespace

FileHandle LogFile::open() const {
    // O_NONBLOCK: a FIFO planted at the log path must not hold the open
    FileHandle fd = pid ? open_in_root(*pid, container_path, O_RDONLY | O_NONBLOCK)
                        : FileHandle(common::open_regular(path, O_RDONLY | O_NONBLOCK));
    struct stat st {};
    // The owner is read from the opened handle, not from the path, so the file checked is the file
    // later read.
    if (fd && owner && (::fstat(fd.get(), &st) != 0 || st.st_uid != *owner)) {
        fd.reset();
        // Set after the reset, because closing a descriptor may change errno.
        errno = EACCES;
    }
    return fd;
}

int64_t LogFile::size() const {
    // O_PATH needs no read permission on the file, so a known size does not promise that open()
    // succeeds.
    if (pid) return size_of(open_in_root(*pid, container_path, O_PATH));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool shares_tool_mounts(int pid) {
    if (pid <= 0) return true;
    struct stat self {}, target {};
    if (::stat(common::host_path("/proc/self/ns/mnt").c_str(), &self) != 0) return false;
    if (::stat(common::host_path("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), &target) != 0) return false;
    // Device and inode together identify a namespace; an inode number alone is unique only within
    // its device.
    return self.st_dev == target.st_dev && self.st_ino == target.st_ino;
}

bool exists_in_target(int pid, const std::string& container_path) {
    return static_cast<bool>(open_in_root(pid, container_path, O_PATH));
}

}  // namespace gc_log
