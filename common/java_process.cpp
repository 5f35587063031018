/*
 * Recognises JVMs by reading /proc and picks the one with the most resident memory. The search
 * lists the pids first, then probes them one by one and sorts the matches. Processes can end
 * between these steps, so an unreadable one is skipped and does not fail the search.
 */
#include "common/java_process.h"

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
#include "common/proc_utils.h"
#include "common/text.h"

namespace common {
namespace {

bool read_proc_file(const std::string& path, std::string& data, std::string* error) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || !read_all(fd.get(), data)) {
        // errno is turned into text before fd goes out of scope, since closing could overwrite it.
        if (error) *error = std::strerror(errno);
        return false;
    }
    return true;
}

bool comm_is_java(std::string_view comm, CommMatch match) {
    comm = match == CommMatch::IGNORE_CASE ? strip(comm) : rstrip(comm);
    // A substring is enough, so "javac" passes here too; the libjvm.so test in probe_java_process
    // settles such cases.
    if (match == CommMatch::EXACT_CASE) return comm.find("java") != std::string_view::npos;
    std::string lower(comm);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("java") != std::string::npos;
}

bool all_digits(const char* s) {
    // Without this test the loop would accept an empty name.
    if (*s == '\0') return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

}  // namespace

JavaCheck probe_java_process(int pid, CommMatch comm_match, std::string* maps_error) {
    if (pid <= 0) return JavaCheck::NOT_JAVA;
    const std::string base = host_path("/proc/" + std::to_string(pid));
    std::string comm;
    // Passing nullptr leaves maps_error untouched when it is comm that fails.
    if (!read_proc_file(base + "/comm", comm, nullptr)) return JavaCheck::UNREADABLE;
    if (!comm_is_java(comm, comm_match)) return JavaCheck::NOT_JAVA;
    std::string maps;
    if (!read_proc_file(base + "/maps", maps, maps_error)) return JavaCheck::UNREADABLE;
    return maps.find("libjvm.so") != std::string::npos ? JavaCheck::JAVA : JavaCheck::NOT_JAVA;
}

std::optional<int> find_top_java_process(const Logger& logger, CommMatch comm_match) {
    const std::string proc_dir = host_path("/proc");
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(proc_dir.c_str()), ::closedir);
    if (!dir) {
        logger->warn("Cannot list {}", proc_dir);
        return std::nullopt;
    }
    std::vector<int> pids;
    while (dirent* e = ::readdir(dir.get())) {
        if (!all_digits(e->d_name)) continue;
        if (auto pid = to_number<int>(e->d_name)) pids.push_back(*pid);
    }
    // The listing is complete, so its descriptor is released before the probes open files of their
    // own.
    dir.reset();

    struct Candidate {
        int pid;
        int64_t rss_kb;
    };
    std::vector<Candidate> found;
    for (int pid : pids) {
        switch (probe_java_process(pid, comm_match)) {
            case JavaCheck::JAVA:
                found.push_back({pid, get_process_rss(pid).vm_rss_kb});
                break;
            case JavaCheck::UNREADABLE:
                logger->debug("Skipping pid {}: its maps or comm cannot be read", pid);
                break;
            case JavaCheck::NOT_JAVA:
                break;
        }
    }
    if (found.empty()) return std::nullopt;
    // With 812 at 300 KB and 900 and 950 both at 500 KB, 900 wins if it was listed before 950. The
    // comparison must stay strict: ">=" would not be a valid ordering for the sort.
    std::stable_sort(found.begin(), found.end(),
                     [](const Candidate& a, const Candidate& b) { return a.rss_kb > b.rss_kb; });
    logger->info("Found {} Java process(es), selected PID={} (RSS={}KB)", found.size(), found[0].pid,
                 found[0].rss_kb);
    return found[0].pid;
}

}  // namespace common
