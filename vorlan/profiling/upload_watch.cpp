#include "vorlan/profiling/upload_watch.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "common/fd.h"
#include "common/logging.h"

namespace vorlan {
namespace {

common::Logger logger() { return common::get_logger("zevagent"); }

constexpr std::string_view RECORDING_SUFFIX = "jfr.gz";

std::vector<std::string> list_names(int dir_fd) {
    common::Fd listing(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) throw std::runtime_error(std::string("cannot list: ") + std::strerror(errno));
    DIR* d = ::fdopendir(listing.get());
    if (!d) throw std::runtime_error(std::string("cannot list: ") + std::strerror(errno));
    listing.release();
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    return names;
}

using Key = std::pair<std::string, std::pair<int64_t, int64_t>>;  // name, modification time

struct Pass {
    const common::OwnedDir& dir;
    const std::string& shown;
    const UploadFunction* upload;
    std::set<Key>& handled;

    bool upload_one(const std::string& name, const std::string& path) {
        common::Fd source(dir.open_regular(name));
        if (!source) {
            logger()->debug("File {} no longer accessible: {}", path, std::strerror(errno));
            return false;
        }
        try {
            return (*upload)(source.get(), path);
        } catch (const std::exception& e) {
            logger()->error("Failed to upload {}: {}", path, e.what());
            return false;
        }
    }

    // Returns the recordings that are still there after the pass.
    std::vector<std::string> run() {
        std::vector<std::string> left;
        for (const auto& name : list_names(dir.fd())) {
            const std::string path = shown + "/" + name;
            struct stat st{};
            if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                logger()->debug("File {} no longer accessible: {}", path, std::strerror(errno));
                continue;
            }
            if (!S_ISREG(st.st_mode)) continue;
            Key key{name, {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}};
            if (handled.count(key)) continue;
            if (!name.ends_with(RECORDING_SUFFIX)) continue;
            logger()->info("New result file detected: {}", path);
            if (!upload || !upload_one(name, path)) {
                left.push_back(name);
                continue;
            }
            if (!dir.remove_entry(name)) {
                logger()->error("Failed to delete file {}: {}", path, std::strerror(errno));
                left.push_back(name);
                continue;
            }
            handled.insert(key);
            logger()->info("File uploaded and deleted: {}", path);
        }
        return left;
    }
};

}  // namespace

void WatchControl::request_last_pass() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        last_pass_ = true;
    }
    changed_.notify_all();
}

bool WatchControl::wait(std::chrono::duration<double> interval) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, interval, [this] { return last_pass_; });
    return last_pass_;
}

WatchResult watch_and_upload(const common::OwnedDir& dir, const std::string& shown, const UploadFunction* upload,
                             WatchControl& control, std::chrono::duration<double> interval) {
    WatchResult result;
    if (!dir.in_place()) {
        logger()->error("Watch directory does not exist: {}", shown);
        result.directory_gone = true;
        return result;
    }
    std::set<Key> handled;
    for (;;) {
        // Asked before the pass, so that a pass running when the last one is asked for is followed by it.
        const bool last = control.wait(std::chrono::duration<double>::zero());
        if (!dir.in_place()) {
            logger()->warn("Watch directory no longer exists: {}", shown);
            result.directory_gone = true;
            result.left.clear();
            return result;
        }
        try {
            result.left = Pass{dir, shown, upload, handled}.run();
            result.last_pass_failed = false;
        } catch (const std::exception& e) {
            logger()->warn("Error watching directory: {}", e.what());
            result.last_pass_failed = true;
        }
        if (last) return result;
        control.wait(interval);
    }
}

}  // namespace vorlan
