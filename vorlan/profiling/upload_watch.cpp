/*
 * Empties a store directory of finished recordings, pass after pass. watch_and_upload runs the
 * loop and gives each pass to a Pass object, which opens, uploads and deletes the matching files;
 * the set of recordings already handled lives across the passes. Another thread ends the loop
 * through WatchControl, whose mutex guards the flag that both sides share. An error with one
 * recording is logged and the pass moves on to the next; an error that ends a pass, such as a
 * failed listing, is logged and the next pass tries again.
 */
#include "vorlan/profiling/upload_watch.h"

#include <cerrno>
#include <cstring>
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

using Key = std::pair<std::string, std::pair<int64_t, int64_t>>;  // name, modification time

struct Pass {
    const common::HeldDirectory& dir;
    const std::string& shown;
    const UploadFunction* upload;
    std::set<Key>& handled;

    // Returns the recordings that are still there after the pass.
    std::vector<std::string> run() {
        std::vector<std::string> left;
        for (const auto& name : dir.list()) {
            if (!name.ends_with(RECORDING_SUFFIX)) continue;
            const std::string path = shown + "/" + name;
            // Opened (and examined) only once seen to be a regular file: a link or a device the
            // target put here is never read.
            common::Fd file;
            struct stat st{};
            try {
                file = dir.open_file(name);
                if (::fstat(file.get(), &st) != 0) throw std::runtime_error(std::strerror(errno));
            } catch (const std::exception& e) {
                logger()->debug("File {} no longer accessible: {}", path, e.what());
                continue;
            }
            // The modification time is part of the key, so a recording written anew under an old
            // name counts as new and is uploaded too.
            Key key{name, {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}};
            if (handled.count(key)) continue;
            logger()->info("New result file detected: {}", path);
            // Without an upload function the recording stays where it is and is reported as left,
            // so later passes log it again.
            if (!upload || !upload_one(file.get(), path)) {
                left.push_back(name);
                continue;
            }
            try {
                dir.remove(name);
            } catch (const std::exception& e) {
                logger()->error("Failed to delete file {}: {}", path, e.what());
                left.push_back(name);
                continue;
            }
            // Reached only when upload and deletion both worked; a recording that failed at either
            // is tried again in the next pass.
            handled.insert(key);
            logger()->info("File uploaded and deleted: {}", path);
        }
        return left;
    }

    bool upload_one(int fd, const std::string& path) {
        try {
            return (*upload)(fd, path);
        } catch (const std::exception& e) {
            logger()->error("Failed to upload {}: {}", path, e.what());
            return false;
        }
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
    // The predicate is tested before sleeping, so a request made earlier returns at once, and a
    // spurious wake-up goes back to waiting.
    changed_.wait_for(lock, interval, [this] { return last_pass_; });
    return last_pass_;
}

WatchResult watch_and_upload(const common::HeldDirectory& dir, const std::string& shown, const UploadFunction* upload,
                             WatchControl& control, std::chrono::duration<double> interval) {
    WatchResult result;
    if (dir.removed()) {
        logger()->error("Watch directory does not exist: {}", shown);
        result.directory_gone = true;
        return result;
    }
    std::set<Key> handled;
    for (;;) {
        // Asked before the pass, so that a pass running when the last one is asked for is followed by it.
        const bool last = control.wait(std::chrono::duration<double>::zero());
        if (dir.removed()) {
            logger()->warn("Watch directory no longer exists: {}", shown);
            result.directory_gone = true;
            // The names come from an earlier pass and belong to a directory that is gone.
            result.left.clear();
            return result;
        }
        try {
            result.left = Pass{dir, shown, upload, handled}.run();
            result.last_pass_failed = false;
        } catch (const std::exception& e) {
            logger()->warn("Error watching directory: {}", e.what());
            // result.left still holds the names of the pass before, so a caller has to look at
            // this flag before trusting the list.
            result.last_pass_failed = true;
        }
        if (last) return result;
        // The answer is dropped because the flag stays set and is read again at the top of the
        // loop; a request merely cuts this wait short.
        control.wait(interval);
    }
}

}  // namespace vorlan
