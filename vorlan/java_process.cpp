#include "vorlan/java_process.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include "common/fd.h"
#include "common/logging.h"
#include "common/proc_utils.h"
#include "vorlan/run_exit.h"

namespace vorlan {
namespace {

struct ReadResult {
    bool ok = false;
    std::string data;
    std::string error;
};

ReadResult read_proc_file(const std::string& path) {
    ReadResult r;
    common::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        r.error = std::strerror(errno);
        return r;
    }
    if (!common::read_all(fd.get(), r.data)) {
        r.error = std::strerror(errno);
        return r;
    }
    r.ok = true;
    return r;
}

bool comm_is_java(const std::string& comm) {
    std::string_view name = comm;
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
    return name.find("java") != std::string_view::npos;
}

bool all_digits(const char* s) {
    if (*s == '\0') return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

}  // namespace

bool check_is_java_process(int pid) {
    auto logger = common::get_logger("vorlan");
    if (pid <= 0) return false;
    const std::string maps_path = common::host_path("/proc/" + std::to_string(pid) + "/maps");
    auto maps = read_proc_file(maps_path);
    if (!maps.ok) {
        // Error level (not info): the run ends here, and a mistyped pid must not end it silently.
        logger->error("Failed to open path {}, {}", maps_path, maps.error);
        throw RunExit(1, "");
    }
    if (maps.data.find("libjvm.so") == std::string::npos) return false;
    const std::string comm_path = common::host_path("/proc/" + std::to_string(pid) + "/comm");
    auto comm = read_proc_file(comm_path);
    if (!comm.ok) {
        logger->error("Failed to open path {}, {}", comm_path, comm.error);
        throw RunExit(1, "");
    }
    return comm_is_java(comm.data);
}

JavaCheck probe_java_process(int pid) {
    if (pid <= 0) return JavaCheck::NOT_JAVA;
    const std::string base = common::host_path("/proc/" + std::to_string(pid));
    // comm first: it is tiny and rules out nearly every process before maps is read.
    auto comm = read_proc_file(base + "/comm");
    if (!comm.ok) return JavaCheck::UNREADABLE;
    if (!comm_is_java(comm.data)) return JavaCheck::NOT_JAVA;
    auto maps = read_proc_file(base + "/maps");
    if (!maps.ok) return JavaCheck::UNREADABLE;
    return maps.data.find("libjvm.so") != std::string::npos ? JavaCheck::JAVA : JavaCheck::NOT_JAVA;
}

std::optional<int> find_top_java_process() {
    auto logger = common::get_logger("vorlan");
    const std::string proc_dir = common::host_path("/proc");
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(proc_dir.c_str()), ::closedir);
    if (!dir) {
        logger->warn("Cannot list {}", proc_dir);
        return std::nullopt;
    }
    std::vector<int> pids;
    while (dirent* e = ::readdir(dir.get())) {
        if (!all_digits(e->d_name)) continue;
        try {
            pids.push_back(std::stoi(e->d_name));
        } catch (const std::exception&) {
        }
    }
    dir.reset();

    struct Candidate {
        int pid;
        int64_t rss_kb;
    };
    std::vector<Candidate> found;
    for (int pid : pids) {
        switch (probe_java_process(pid)) {
            case JavaCheck::JAVA:
                found.push_back({pid, common::get_process_rss(pid).vm_rss_kb});
                break;
            case JavaCheck::UNREADABLE:
                logger->debug("Skipping pid {}: its maps or comm cannot be read", pid);
                break;
            case JavaCheck::NOT_JAVA:
                break;
        }
    }
    if (found.empty()) return std::nullopt;
    std::stable_sort(found.begin(), found.end(),
                     [](const Candidate& a, const Candidate& b) { return a.rss_kb > b.rss_kb; });
    logger->info("Found {} Java process(es), selected PID={} (RSS={}KB)", found.size(), found[0].pid,
                 found[0].rss_kb);
    return found[0].pid;
}

}  // namespace vorlan
