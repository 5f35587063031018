/*
 * Decides whether a pid is a JVM from its maps and comm files under the host's proc, and leaves
 * the search over all processes to the common helper. The single check treats an unreadable file
 * as the end of the run, not as a "no".
 */
#include "vorlan/java_process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/fd.h"
#include "common/logging.h"
#include "common/proc_utils.h"
#include "common/text.h"
#include "vorlan/run_exit.h"

namespace vorlan {
namespace {

struct ReadResult {
    bool ok = false;
    std::string data;
    std::string error;
};

// On failure errno is turned into text right after the failing call, before another call can
// change it. Use data only when ok is true, since a failed read may leave part of the file there.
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

}  // namespace

bool check_is_java_process(int pid) {
    auto logger = common::get_logger("vorlan");
    if (pid <= 0) return false;
    const std::string maps_path = common::host_path("/proc/" + std::to_string(pid) + "/maps");
    auto maps = read_proc_file(maps_path);
    if (!maps.ok) {
        // Error level (not info): the run ends here, and a mistyped pid must not end it silently.
        logger->error("Failed to open path {}, {}", maps_path, maps.error);
        // The message is empty because the reason has just been logged.
        throw RunExit(1, "");
    }
    if (maps.data.find("libjvm.so") == std::string::npos) return false;
    const std::string comm_path = common::host_path("/proc/" + std::to_string(pid) + "/comm");
    auto comm = read_proc_file(comm_path);
    if (!comm.ok) {
        logger->error("Failed to open path {}, {}", comm_path, comm.error);
        throw RunExit(1, "");
    }
    // Both tests must pass: a program that loads libjvm.so under a name without "java" is not
    // accepted.
    return common::rstrip(comm.data).find("java") != std::string_view::npos;
}

std::optional<int> find_top_java_process() { return common::find_top_java_process(common::get_logger("vorlan")); }

}  // namespace vorlan
