/*
 * Reaches files inside a target process's root by opening their directory through the confined
 * walk and then acting on one name in it. TargetFile keeps directory and name apart for that
 * reason; in and parse_host_view split path texts into it, and container_path and host_path join
 * them again. Each operation looks up the root and the uid anew, so no handle is shared between
 * calls.
 */
#include "teskel/target_store.h"

#include <stdexcept>

#include "common/proc_utils.h"
#include "common/text.h"

namespace teskel {
namespace {

// An unreadable uid is passed on as nothing and not as 0, which would mean root.
std::optional<uid_t> target_uid(int pid) {
    auto ids = common::get_process_uid_gid(pid);
    return ids.uid ? std::optional<uid_t>(*ids.uid) : std::nullopt;
}

common::TargetDir open_directory(const TargetFile& file) {
    auto root = common::TargetRoot::for_pid(file.pid);
    return common::TargetDir::open_existing(root, file.directory, target_uid(file.pid));
}

}  // namespace

std::string target_store_dir(int pid) { return TARGET_STORE_ROOT + "/" + std::to_string(pid); }

common::TargetDir open_target_store(int pid, bool create) {
    auto root = common::TargetRoot::for_pid(pid);
    return create ? common::TargetDir::create(root, target_store_dir(pid), target_uid(pid))
                  : common::TargetDir::open_existing(root, target_store_dir(pid), target_uid(pid));
}

void hand_to_target_user(const common::TargetDir& dir, int pid) {
    auto ids = common::get_process_uid_gid(pid);
    if (!ids.uid || !ids.gid) throw std::runtime_error("cannot read the uid and gid of pid " + std::to_string(pid));
    // A failure count other than 0 throws; entries that did change owner are not changed back.
    if (size_t failed = dir.chown_tree(*ids.uid, *ids.gid))
        throw std::runtime_error(std::to_string(failed) + " entries below " + dir.path() + " kept their owner");
}

std::optional<TargetFile> TargetFile::in(int pid, const std::string& container_path) {
    // For "/tmp/a/x.log" the last slash is at 6, which gives "/tmp/a" and "x.log". "/x.log" (slash
    // at 0) and "/tmp/" (no name) are refused. The empty test must come before the look at the
    // first character.
    const auto slash = container_path.rfind('/');
    if (pid <= 0 || container_path.empty() || container_path[0] != '/' || slash == 0 ||
        slash + 1 == container_path.size())
        return std::nullopt;
    return TargetFile{pid, container_path.substr(0, slash), container_path.substr(slash + 1)};
}

std::string TargetFile::container_path() const { return directory + "/" + name; }

std::string TargetFile::host_path() const {
    return common::host_path("/proc/" + std::to_string(pid) + "/root") + container_path();
}

std::optional<TargetFile> parse_host_view(const std::string& host_path) {
    const std::string proc = common::host_path("/proc/");
    if (!host_path.starts_with(proc)) return std::nullopt;
    const auto slash = host_path.find('/', proc.size());
    if (slash == std::string::npos) return std::nullopt;
    // If proc is "/proc/" (6 characters), "/proc/42/root/tmp/x.log" has its next slash at 8, so
    // characters 6 and 7 give pid 42.
    auto pid = common::to_number<int>(std::string_view(host_path).substr(proc.size(), slash - proc.size()));
    if (!pid) return std::nullopt;
    std::string_view rest = std::string_view(host_path).substr(slash);
    // The closing slash keeps a name such as "/rootfs" out. Dropping only the 5 characters of
    // "/root" leaves the leading slash that TargetFile::in demands; in also refuses a pid of 0 or
    // less.
    if (!rest.starts_with("/root/")) return std::nullopt;
    return TargetFile::in(*pid, std::string(rest.substr(5)));
}

std::optional<int64_t> target_file_size(const TargetFile& file) {
    // Only ConfineError turns into nothing; another exception reaches the caller.
    try {
        return open_directory(file).file_size(file.name);
    } catch (const common::ConfineError&) {
        return std::nullopt;
    }
}

common::Fd open_target_file(const TargetFile& file) { return open_directory(file).open_file(file.name); }

bool remove_target_file(const TargetFile& file) { return open_directory(file).remove(file.name); }

}  // namespace teskel
