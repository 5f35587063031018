#pragma once
// A target process held by its /proc/<pid> directory. The directory's descriptor keeps naming the
// process it was opened on: once that process ends, every read through it fails, even when the
// pid already names another process. Steps that act on a target by pid (a chown to its user,
// an attach) check alive() first, and what they read about the target comes through the handle.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/confine.h"
#include "common/fd.h"
#include "common/proc_utils.h"

namespace common {

class ProcessGone : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ProcessHandle {
public:
    // Opens <host root prefix>/proc/<pid>; throws ProcessGone when there is no such process.
    static ProcessHandle open(int pid);

    int pid() const { return pid_; }
    // The process's start time (clock ticks after boot) when the handle was opened.
    uint64_t start_time() const { return start_time_; }
    // True while the process the handle was opened on still runs (a zombie counts as ended).
    bool alive() const;
    // Its file-system uid and gid, read through the handle; empty once it has ended.
    UidGid uid_gid() const;
    // Its root directory, opened through the handle.
    TargetRoot root() const;

private:
    ProcessHandle(int pid, Fd dir, uint64_t start_time) : pid_(pid), dir_(std::move(dir)), start_time_(start_time) {}
    std::optional<std::string> read(const char* name) const;
    int pid_;
    Fd dir_;
    uint64_t start_time_;
};

}  // namespace common
