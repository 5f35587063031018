#pragma once
// One process-wide lock around attach-tool commands that may run while another thread also
// reaches the JVM (the JVM metrics sampler of the collection window). Everything else attaches
// from the main thread outside the window, so no two attach-tool commands ever overlap.

#include <mutex>

namespace teskel {

inline std::mutex& attach_tool_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace teskel
