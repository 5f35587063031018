/*
 * Queries a JVM through jcmd at a steady pace and appends each result to a file as one JSON line.
 * run creates the file, then gives run_sample_loop a callback: take_sample collects the text,
 * sample_line builds the object, encode_line makes the bytes and write_fully puts them on disk.
 * Failing to create the file ends the series, while a failed sample goes to the shared error list
 * and the loop carries on. The atomic counter moves only after a whole line has been written.
 */
#include "teskel/window/jvm_metrics_sampler.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

#include "teskel/channels/attach_lock.h"
#include "teskel/channels/jcmd_channel.h"
#include "teskel/window/sample_loop.h"

namespace teskel {
namespace {

int64_t wall_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// write may take only part of the buffer, so the loop resumes at done, and an interrupted call is
// retried. A return of 0 sets no errno, so EIO supplies the message.
void write_fully(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("cannot write: ") + std::strerror(n < 0 ? errno : EIO));
        done += static_cast<size_t>(n);
    }
}

}  // namespace

nlohmann::ordered_json JvmMetricsSampler::sample_line(int64_t timestamp_ms, const std::string& heap_info,
                                                      const std::string& thread_dump) {
    return {{"timestamp_ms", timestamp_ms},
            {"heap_info", heap_info},
            {"heap_structured", JcmdCollector::parse_heap_info_structured(heap_info).to_json()},
            {"text", thread_dump}};
}

std::string JvmMetricsSampler::encode_line(const nlohmann::ordered_json& line) {
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw and
    // lose the sample.
    return line.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string JvmMetricsSampler::take_sample() {
    std::string heap_info, thread_dump;
    {
        // Both jcmd calls share one hold of the lock, released before the parsing and encoding.
        std::lock_guard lock(attach_tool_lock());
        JcmdCollector jcmd(pid_);
        heap_info = jcmd.get_heap_info();
        if (thread_dump_) {
            auto r = jcmd.run_jcmd("Thread.print");
            // A failed thread dump leaves the text empty, and the heap data is still written.
            if (r.success) thread_dump = r.output;
        }
    }
    return encode_line(sample_line(wall_clock_ms(), heap_info, thread_dump));
}

void JvmMetricsSampler::run(const common::HeldDirectory& dir, const std::string& file_name, double window_seconds,
                            const common::StopRequests* stop) {
    common::Fd file;
    try {
        file = dir.create_file(file_name);
    } catch (const common::ConfineError& e) {
        errors_.add("jvm_metrics", "JVM metrics streaming failed", std::optional<std::string>(e.what()));
        return;
    }
    run_sample_loop(
        window_seconds, interval_seconds_,
        [&] {
            try {
                write_fully(file.get(), take_sample());
                ++samples_;
            } catch (const std::exception& e) {
                errors_.add("jvm_metrics", "JVM metrics sample failed", e);
            }
        },
        stop);
}

}  // namespace teskel
