#pragma once
// The upload watch of a profiling run: a thread that passes over the store directory, uploads
// every finished recording ("*.jfr.gz") and deletes it once uploaded. Without an upload function
// it only logs the recordings it sees. Log lines go to the logger "zevagent".

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/confine.h"

namespace vorlan {

// Uploads an open recording under the base name of `path` (which names it in log lines); true
// when the storage accepted it.
using UploadFunction = std::function<bool(int fd, const std::string& path)>;

inline constexpr std::chrono::seconds WATCH_INTERVAL{30};

// Tells a running watch to make its last pass at once and end.
class WatchControl {
public:
    void request_last_pass();
    // Waits up to `interval`; true when the last pass was asked for.
    bool wait(std::chrono::duration<double> interval);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool last_pass_ = false;
};

struct WatchResult {
    std::vector<std::string> left;  // recordings (names) still in the directory after the last pass
    bool directory_gone = false;    // the watch ended because the directory went away
    bool last_pass_failed = false;  // the directory could not be listed in the last pass
};

// Passes over `dir` every `interval` until `control` asks for the last pass (made at once) or
// the directory is removed. `shown` is the directory's host path used in log lines. Recordings
// are opened relative to the held directory and only when they are regular files with no other
// hard link, so a link or a swap in the target never makes the upload read a host file.
WatchResult watch_and_upload(const common::HeldDirectory& dir, const std::string& shown, const UploadFunction* upload,
                             WatchControl& control, std::chrono::duration<double> interval = WATCH_INTERVAL);

}  // namespace vorlan
