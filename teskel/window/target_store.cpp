/*
 * Prepares a directory inside a target process's root for its JVM to write into, and later
 * measures, opens or removes single files there. create opens the process and builds the
 * directory, and hand_to_target_user then gives ownership to the target's user. The TargetFile
 * functions keep no handle between calls: each one walks to the directory again from the pid.
 */
#include "teskel/window/target_store.h"

#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/proc_utils.h"
#include "common/text.h"

namespace teskel {
namespace {

std::optional<uid_t> target_uid(int pid) {
    auto ids = common::get_process_uid_gid(pid);
    return ids.uid ? std::optional<uid_t>(*ids.uid) : std::nullopt;
}

common::HeldDirectory open_directory(const TargetFile& file) {
    auto root = common::TargetRoot::for_pid(file.pid);
    return common::HeldDirectory::open_existing(root, file.directory, target_uid(file.pid));
}

// Whether the target's root directory is the tool's own "/".
bool shares_tool_root(const common::TargetRoot& root) {
    // O_PATH is enough for fstat and needs no read permission on the directory. Equal device and
    // inode numbers mean the same directory; if either lookup fails, the roots count as different.
    common::Fd fd(root.open_for_read("/", O_PATH | O_DIRECTORY));
    struct stat target {}, own {};
    return fd && ::fstat(fd.get(), &target) == 0 && ::stat("/", &own) == 0 && target.st_dev == own.st_dev &&
           target.st_ino == own.st_ino;
}

}  // namespace

std::string target_store_dir(int pid) { return TARGET_STORE_ROOT + "/" + std::to_string(pid); }

TargetStore TargetStore::create(int pid) {
    // The lambda lets the handle be initialised in one expression while ProcessGone becomes
    // ConfineError, the type callers of create expect.
    common::ProcessHandle process = [&] {
        try {
            return common::ProcessHandle::open(pid);
        } catch (const common::ProcessGone& e) {
            throw common::ConfineError(e.what());
        }
    }();
    auto root = process.root();
    const auto ids = process.uid_gid();
    std::optional<uid_t> owner;
    if (ids.uid) owner = *ids.uid;
    auto dir = common::HeldDirectory::create(root, target_store_dir(pid), common::Existing::KEEP_OR_REPLACE, owner);
    // The directory is kept back only when the target runs as a user other than root and the
    // tool's own, and also shares the tool's root. An unreadable uid gives false here.
    const bool untrusted_user = ids.uid && *ids.uid != 0 && *ids.uid != ::geteuid();
    return TargetStore(std::move(process), std::move(dir), untrusted_user && shares_tool_root(root));
}

void TargetStore::hand_to_target_user(const std::vector<std::string>& files) const {
    auto ids = process_.uid_gid();
    // Both ids are required before any owner changes, so this failure leaves all files as they
    // were.
    if (!ids.uid || !ids.gid)
        throw std::runtime_error("cannot read the uid and gid of pid " + std::to_string(process_.pid()));
    if (keep_directory_) {
        for (const auto& name : files) dir_.hand_file(name, *ids.uid, *ids.gid);
        return;
    }
    // The result counts the entries that could not be changed, so zero is success.
    if (size_t failed = dir_.chown_tree(*ids.uid, *ids.gid))
        throw std::runtime_error(std::to_string(failed) + " entries below " + dir_.path() + " kept their owner");
}

std::optional<TargetFile> TargetFile::in(int pid, const std::string& container_path) {
    const auto slash = container_path.rfind('/');
    // "/tmp/x.log" splits into "/tmp" and "x.log". "/x.log" would leave an empty directory and
    // "/tmp/" an empty name, so both are refused, as are relative paths and pids below 1.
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
    auto pid = common::to_number<int>(std::string_view(host_path).substr(proc.size(), slash - proc.size()));
    if (!pid) return std::nullopt;
    std::string_view rest = std::string_view(host_path).substr(slash);
    // The closing slash in the test keeps out names such as /rootfs. For /proc/42/root/tmp/x.log
    // after the prefix, rest is /root/tmp/x.log, and dropping 5 characters leaves /tmp/x.log with
    // its leading slash.
    if (!rest.starts_with("/root/")) return std::nullopt;
    return TargetFile::in(*pid, std::string(rest.substr(5)));
}

std::optional<int64_t> target_file_size(const TargetFile& file) {
    try {
        return open_directory(file).file_size(file.name);
    } catch (const common::ConfineError&) {
        // Only ConfineError becomes an empty result; other exceptions reach the caller.
        return std::nullopt;
    }
}

common::Fd open_target_file(const TargetFile& file) { return open_directory(file).open_file(file.name); }

bool remove_target_file(const TargetFile& file) { return open_directory(file).remove(file.name); }

}  // namespace teskel
