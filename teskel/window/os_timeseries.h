#pragma once
// The OS metrics series of the collection window: one cgroup sample every few seconds, either
// streamed into os_metrics.jsonl (one compact JSON line per sample, written at once so a run
// that dies keeps what it had) or kept in memory.
//
// Samples follow run_sample_loop's schedule. A failed sample is reported and the loop goes on.
// Nothing here throws except a missing sampler.

#include <functional>
#include <string>
#include <vector>

#include "common/proc_utils.h"
#include "common/stop_signals.h"
#include "teskel/error_list.h"
#include "teskel/probe/os_context.h"
#include "teskel/window/sample_loop.h"

namespace teskel {

inline constexpr double OS_SAMPLE_INTERVAL_SEC = 5.0;

// The line written for a sample, without its newline.
std::string os_metrics_line(const CgroupSample& sample);

// Streams samples of the pid's cgroup into output_path (replaced) for duration_sec seconds. Does
// nothing, and reports nothing, when the pid is not in a container or its cgroup is unknown.
// The file is created as a new inode in a directory that only root or the tool's user controls.
// Failures go to error_callback as ("os_timeseries", "sample failed" or "streaming failed", text),
// or to the log without one; the callback is called from the sampling thread.
void collect_os_timeseries_streaming(int pid, const std::string& output_path, double duration_sec,
                                     double interval_sec = OS_SAMPLE_INTERVAL_SEC,
                                     const ErrorCallback& error_callback = {},
                                     const std::string& root = common::root_path(),
                                     const common::StopRequests* stop = nullptr,
                                     const LoopClock& clock = steady_loop_clock());

// The samples of sample_func over the window, in memory. Throws std::invalid_argument without a
// sampler.
std::vector<CgroupSample> collect_os_timeseries(double duration_sec, double interval_sec,
                                                const std::function<CgroupSample()>& sample_func,
                                                const common::StopRequests* stop = nullptr,
                                     const LoopClock& clock = steady_loop_clock());

}  // namespace teskel
