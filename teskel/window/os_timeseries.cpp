/*
 * Samples the cgroup of a process over a time window, either into a file line by line or into a
 * vector. Both forms hand run_sample_loop a callback that catches its own exceptions, so one bad
 * sample costs only itself. The streaming form first checks that the target is worth sampling,
 * then opens the directory and creates the file, and reports a failure in those steps as the end
 * of the series.
 */
#include "teskel/window/os_timeseries.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "common/logging.h"
#include "common/store_dir.h"

namespace teskel {
namespace {

common::Logger logger() { return common::get_logger("teskel"); }

// Without a callback the failure goes to the log as a warning, so it is not lost.
void report(const ErrorCallback& callback, const std::string& message, const std::string& failure) {
    if (callback)
        callback("os_timeseries", message, std::optional<std::string>(failure));
    else
        logger()->warn("os_context: {}: {}", message, failure);
}

// Continues after a short write from the first unsent byte, so a line is complete unless an error
// is thrown.
void write_line(int fd, const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::string("write failed: ") + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
}

}  // namespace

std::string os_metrics_line(const CgroupSample& sample) { return sample.to_json().dump(); }

void collect_os_timeseries_streaming(int pid, const std::string& output_path, double duration_sec,
                                     double interval_sec, const ErrorCallback& error_callback,
                                     const std::string& root, const common::StopRequests* stop,
                                     const LoopClock& clock) {
    try {
        const CgroupEnv env = cgroup_env(pid, root);
        // Both early returns come before create_file, so an output file from an earlier run is
        // left as it was.
        if (!is_in_container(pid, root)) {
            logger()->info("os_context: skip streaming, pid {} not in container", pid);
            return;
        }
        if (env.version == "unknown") {
            logger()->info("os_context: skip streaming, cgroup not accessible for pid {}", pid);
            return;
        }
        const std::filesystem::path path(output_path);
        // "/data/os.jsonl" opens /data and creates os.jsonl there; a bare "os.jsonl" has no parent
        // path and uses the current directory.
        const auto dir = common::open_store_dir(path.has_parent_path() ? path.parent_path().string() : ".");
        common::Fd fd = dir.create_file(path.filename().string());
        run_sample_loop(
            duration_sec, interval_sec,
            [&] {
                // An exception that left this callback would end the loop and be reported by the
                // outer handler as "streaming failed".
                try {
                    const CgroupSample s = sample_cgroup_metrics(pid, root);
                    write_line(fd.get(), os_metrics_line(s) + "\n");
                } catch (const std::exception& e) {
                    report(error_callback, "sample failed", e.what());
                }
            },
            stop, clock);
    } catch (const std::exception& e) {
        report(error_callback, "streaming failed", e.what());
    }
}

std::vector<CgroupSample> collect_os_timeseries(double duration_sec, double interval_sec,
                                                const std::function<CgroupSample()>& sample_func,
                                                const common::StopRequests* stop, const LoopClock& clock) {
    // Checked before the loop, because calling an empty std::function throws, and the catch below
    // would turn that into a warning at every tick.
    if (!sample_func) throw std::invalid_argument("sample_func is required (pass a closure with pid)");
    std::vector<CgroupSample> samples;
    run_sample_loop(
        duration_sec, interval_sec,
        [&] {
            try {
                samples.push_back(sample_func());
            } catch (const std::exception& e) {
                // The empty callback selects the log. The failed sample adds no entry, so the
                // vector can be shorter than the number of ticks.
                report({}, "sample failed", e.what());
            }
        },
        stop, clock);
    return samples;
}

}  // namespace teskel
