#pragma once
// A real cgroup for live tests: a child of the test's own cgroup whose name holds "kubepods",
// with a CPU quota and a memory limit, removed when the object goes away (after the processes
// in it have ended). Needs root and either v1 cpu and memory hierarchies at /sys/fs/cgroup/<c>
// or the unified hierarchy at /sys/fs/cgroup.
// Its CPU weight is far above the default: on a busy machine a group of default weight never gets
// enough CPU to reach its quota, and the tests want to see throttling. The quota still caps it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/test_support.h"

namespace testcgroup {

class KubepodsCgroup {
public:
    // The reason a live cgroup cannot be made here, or nothing when it can.
    static std::optional<std::string> unavailable();
    // quota_us per 100000 us period, -1 for none; memory limit -1 for none. Throws
    // std::runtime_error when the cgroup cannot be made.
    KubepodsCgroup(int64_t cpu_quota_us, int64_t memory_limit_bytes);
    ~KubepodsCgroup();
    KubepodsCgroup(const KubepodsCgroup&) = delete;

    const std::string& version() const { return version_; }  // "v1" or "v2"
    // Starts argv as a process that is inside the cgroup from its first instruction. A java in
    // argv gets its fatal error file and its ending checked, as ChildProcess::spawn gives it.
    testsupport::ChildProcess spawn_inside(const std::vector<std::string>& argv,
                                           const testsupport::ChildProcess::Options& options = {}) const;

private:
    void remove();
    std::string version_;
    std::vector<std::string> dirs_;  // one per hierarchy
};

}  // namespace testcgroup
