#pragma once
// The options record of `teskel`, as parsed from the command line with its environment fallbacks.

#include <optional>
#include <string>

#include "common/cli_storage.h"
#include "teskel/gc_log/store_root.h"

namespace teskel {

inline const std::string MODE_COLLECT = "collect";
inline const std::string MODE_GCLOG_ONLY = "gclog_only";
inline const std::string& DEFAULT_STORE_PATH = gc_log::DEFAULT_STORE_ROOT;
inline constexpr int DEFAULT_DURATION_MIN = 5;
inline constexpr int DEFAULT_GC_LOG_WINDOW_MIN = 1440;

// The object storage settings (access_key_id ... task_id) are the shared ones: the option when
// non-empty, else TARVIK_TESKEL_<NAME>, else "".
struct Options : common::StorageSettings {
    std::string json;                     // -j FILE
    std::string html;                     // --html FILE; empty without
    std::optional<int> pid;               // -p PID
    std::optional<std::string> pod;       // --pod; present when given, an empty name included
    std::string mode = MODE_COLLECT;
    int duration = DEFAULT_DURATION_MIN;  // minutes, 0 counts as 5; never negative
    int gc_log_window = DEFAULT_GC_LOG_WINDOW_MIN;  // minutes; never negative
    bool enable_allocation_profile = false;
    bool enable_thread_dump = false;
    std::string store_path = DEFAULT_STORE_PATH;
    bool keep_artifacts = false;
};

// Length of the collection window in seconds for --duration minutes (0 counts as 5).
constexpr int window_seconds_for(int duration_minutes) {
    return (duration_minutes == 0 ? DEFAULT_DURATION_MIN : duration_minutes) * 60;
}

}  // namespace teskel
