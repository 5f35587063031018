/*
 * Makes a throwaway cgroup with a CPU quota and a memory limit, starts programs inside it and
 * deletes it afterwards. The layout at /sys/fs/cgroup decides the path taken: the unified
 * hierarchy needs one directory, v1 needs one for cpu and one for memory. The constructor records
 * each directory in dirs_ as soon as it exists. spawn_inside and remove both work from that list,
 * so neither needs to know the version. Processes in the cgroup must end before the object does,
 * because a directory that still holds one cannot be removed.
 */
#include "tests/teskel_os/test_cgroup.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

#include "common/cgroup.h"
#include "common/fd.h"

namespace testcgroup {
namespace {

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// The stream is closed before it is checked because the kernel refuses a bad value when the
// buffered text is really written, which may be as late as close. A file that could not be opened
// is caught by the same check.
void write_control(const std::string& path, const std::string& value) {
    std::ofstream out(path);
    out << value;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

// The test process's own cgroup path in one v1 hierarchy, or in the unified one.
std::string own_path(const char* controller) {
    auto text = common::read_host_file("/proc/self/cgroup");
    if (!text) throw std::runtime_error("cannot read /proc/self/cgroup");
    for (const auto& line : common::parse_cgroup_lines(*text)) {
        // A null controller selects the unified line, any other value the v1 line that lists it.
        if (controller ? line.has_controller(controller) : line.is_unified()) return std::string(line.path);
    }
    throw std::runtime_error(std::string("no cgroup line for ") + (controller ? controller : "the unified hierarchy"));
}

// The pid separates test processes running at the same time, the counter separates objects within
// one process.
std::string unique_name() {
    static int n = 0;
    return "quenlo-kubepods-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

std::optional<std::string> layout_unavailable() {
    if (::geteuid() != 0) return "needs root to create cgroups";
    if (common::has_unified_cgroup_root("/")) {
        auto controllers = common::read_host_file("/sys/fs/cgroup/cgroup.subtree_control");
        // subtree_control lists what the root hands to its children. Without cpu and memory there,
        // a new directory would have no cpu.max or memory.max to write.
        if (!controllers || controllers->find("cpu") == std::string::npos ||
            controllers->find("memory") == std::string::npos)
            return "cpu and memory are not enabled below the cgroup v2 root";
        return std::nullopt;
    }
    if (!exists("/sys/fs/cgroup/cpu/cpu.cfs_quota_us") || !exists("/sys/fs/cgroup/memory/memory.limit_in_bytes"))
        return "no cgroup v1 cpu and memory hierarchies at /sys/fs/cgroup";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> KubepodsCgroup::unavailable() {
    if (auto why = layout_unavailable()) return why;
    // A container may see the hierarchies read-only.
    try {
        // Goes through the real mkdir and control writes with no limits set; the probe's
        // destructor removes the directories again on leaving the block.
        KubepodsCgroup probe(-1, -1);
    } catch (const std::exception& e) {
        return std::string("cannot create a cgroup here: ") + e.what();
    }
    return std::nullopt;
}

KubepodsCgroup::KubepodsCgroup(int64_t cpu_quota_us, int64_t memory_limit_bytes) {
    const std::string name = unique_name();
    try {
        if (common::has_unified_cgroup_root("/")) {
            // Below the root: an inner cgroup holding processes could not hand controllers down.
            version_ = "v2";
            const std::string dir = "/sys/fs/cgroup/" + name;
            if (::mkdir(dir.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + dir + ": " + std::strerror(errno));
            // Recorded only after mkdir succeeded, so remove() never touches a directory this
            // object did not make.
            dirs_.push_back(dir);
            // Quota and period share one file in v2: a quota of 50000 gives "50000 100000", half a
            // CPU, and -1 gives "max 100000".
            write_control(dir + "/cpu.max", (cpu_quota_us < 0 ? "max" : std::to_string(cpu_quota_us)) + " 100000");
            write_control(dir + "/cpu.weight", "10000");
            write_control(dir + "/memory.max", memory_limit_bytes < 0 ? "max" : std::to_string(memory_limit_bytes));
        } else {
            version_ = "v1";
            // The order matters: dirs_[0] becomes the cpu directory and dirs_[1] the memory
            // directory, as the writes below expect.
            for (const char* controller : {"cpu", "memory"}) {
                const std::string dir = common::join_cgroup_path(
                    common::join_cgroup_path(std::string("/sys/fs/cgroup/") + controller, own_path(controller)), name);
                if (::mkdir(dir.c_str(), 0755) != 0)
                    throw std::runtime_error("mkdir " + dir + ": " + std::strerror(errno));
                dirs_.push_back(dir);
            }
            write_control(dirs_[0] + "/cpu.cfs_period_us", "100000");
            // v1 takes -1 itself as "no limit", so negative values need no translation to "max"
            // here.
            write_control(dirs_[0] + "/cpu.cfs_quota_us", std::to_string(cpu_quota_us));
            write_control(dirs_[0] + "/cpu.shares", "32768");
            write_control(dirs_[1] + "/memory.limit_in_bytes", std::to_string(memory_limit_bytes));
        }
    } catch (...) {
        // A constructor that throws gets no destructor call, so directories already made must be
        // removed here.
        remove();
        throw;
    }
}

KubepodsCgroup::~KubepodsCgroup() { remove(); }

void KubepodsCgroup::remove() {
    // Processes that were just killed leave the cgroup only once reaped; give them a moment.
    for (const auto& dir : dirs_) {
        // Only EBUSY is retried, up to 50 times 100 ms, so about 5 seconds for each directory. Any
        // other error ends the loop at once.
        for (int i = 0; i < 50 && ::rmdir(dir.c_str()) != 0 && errno == EBUSY; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    dirs_.clear();
}

testsupport::ChildProcess KubepodsCgroup::spawn_inside(const std::vector<std::string>& argv,
                                                       const testsupport::ChildProcess::Options& options) const {
    // The shell moves itself into the cgroup, then becomes the program (same pid).
    std::string script;
    // In v1 the shell must join both directories, otherwise one of the two limits would not apply.
    // Exit code 97 marks a failed join, and the program is then not started.
    for (const auto& dir : dirs_) script += "echo $$ > '" + dir + "/cgroup.procs' || exit 97; ";
    script += "exec \"$@\"";
    // The final "sh" fills $0, so argv arrives as "$@" and its words need no quoting of their own.
    std::vector<std::string> full{"/bin/sh", "-c", script, "sh"};
    full.insert(full.end(), argv.begin(), argv.end());
    return testsupport::ChildProcess::spawn(full, options);
}

}  // namespace testcgroup
