#include "vorlan/profiling/upload_watch.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <stdexcept>
#include <sys/sendfile.h>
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

// A private host directory for the copies that are uploaded: the recording's own inode is never
// opened by path, so a link or a swap in the target cannot make the upload read a host file.
class Staging {
public:
    Staging() {
        char tmpl[] = "/tmp/vorlan-upload.XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error(std::string("cannot create a staging directory: ") + std::strerror(errno));
        path_ = tmpl;
        fd_.reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd_) throw std::runtime_error("cannot open " + path_ + ": " + std::strerror(errno));
    }
    ~Staging() {
        try {
            for (const auto& name : list_names(fd_.get())) ::unlinkat(fd_.get(), name.c_str(), 0);
        } catch (const std::exception&) {
            // rmdir below fails and leaves the private directory; nothing else to do
        }
        ::rmdir(path_.c_str());
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    // Copies the open source into <staging>/<name>; returns that path.
    std::string copy(int source_fd, const std::string& name) {
        ::unlinkat(fd_.get(), name.c_str(), 0);
        common::Fd out(::openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) throw std::runtime_error("cannot create a staging copy: " + std::string(std::strerror(errno)));
        for (;;) {
            ssize_t n = ::sendfile(out.get(), source_fd, nullptr, 1 << 30);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error(std::string("cannot copy: ") + std::strerror(errno));
            if (n == 0) break;
        }
        return path_ + "/" + name;
    }
    void drop(const std::string& name) { ::unlinkat(fd_.get(), name.c_str(), 0); }

private:
    std::string path_;
    common::Fd fd_;
};

using Key = std::pair<std::string, std::pair<int64_t, int64_t>>;  // name, modification time

struct Pass {
    const common::OwnedDir& dir;
    const std::string& shown;
    const UploadFunction* upload;
    std::set<Key>& handled;
    std::unique_ptr<Staging>& staging;

    bool upload_one(const std::string& name, const std::string& path) {
        common::Fd source(dir.open_regular(name));
        if (!source) {
            logger()->debug("File {} no longer accessible: {}", path, std::strerror(errno));
            return false;
        }
        if (!staging) staging = std::make_unique<Staging>();
        bool ok = false;
        try {
            ok = (*upload)(staging->copy(source.get(), name));
        } catch (const std::exception& e) {
            logger()->error("Failed to upload {}: {}", path, e.what());
        }
        staging->drop(name);
        return ok;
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
    std::unique_ptr<Staging> staging;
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
            result.left = Pass{dir, shown, upload, handled, staging}.run();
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
