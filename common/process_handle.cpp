/*
 * Opens a process's /proc directory once and reads the process's files relative to that
 * descriptor, so a pid given to another process later cannot redirect a read. open() records the
 * start time from stat, and alive() compares a fresh reading with it. uid_gid() and root() build
 * on the same descriptor.
 */
#include "common/process_handle.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "common/process_start.h"

namespace common {

ProcessHandle ProcessHandle::open(int pid) {
    const std::string path = host_path("/proc/" + std::to_string(pid));
    Fd dir(pid > 0 ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    if (!dir) throw ProcessGone("no process with pid " + std::to_string(pid));
    // read() needs a built handle, so the start time is 0 only until stat has been parsed below.
    ProcessHandle handle(pid, std::move(dir), 0);
    auto stat = handle.read("stat");
    auto start = stat ? parse_start_time(*stat) : std::nullopt;
    if (!start) throw ProcessGone("no process with pid " + std::to_string(pid));
    handle.start_time_ = *start;
    return handle;
}

std::optional<std::string> ProcessHandle::read(const char* name) const {
    Fd fd(::openat(dir_.get(), name, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    if (!read_all(fd.get(), text, 1 << 20)) return std::nullopt;
    return text;
}

bool ProcessHandle::alive() const {
    auto stat = read("stat");
    if (!stat || parse_start_time(*stat) != start_time_) return false;
    // State is the first field after the command name, which ends at the last ')'.
    const size_t close = stat->rfind(')');
    // In "42 (sh) S 1" the last ')' is at index 6, so the state is at index 8.
    const char state = close + 2 < stat->size() ? (*stat)[close + 2] : '?';
    return state != 'Z' && state != 'X' && state != 'x';
}

UidGid ProcessHandle::uid_gid() const {
    auto status = read("status");
    // A zombie's status can still be read, hence alive().
    if (!status || !alive()) return {};
    return parse_uid_gid(*status);
}

TargetRoot ProcessHandle::root() const {
    // Following the magic link is the point: it is the process's root.
    int fd = ::openat(dir_.get(), "root", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const std::string shown = host_path("/proc/" + std::to_string(pid_) + "/root");
    if (fd < 0) throw ConfineError("cannot open target root " + shown + ": " + std::strerror(errno));
    return TargetRoot(fd, shown);
}

}  // namespace common
