#pragma once
// The JVM metrics series of the collection window: every 10 seconds (the first at once) one
// GC.heap_info (and Thread.print with --enable-thread-dump) under the attach-tool lock, written
// as one compact ASCII JSON line to jvm_metrics.jsonl and flushed at once, so memory does not
// grow with the window and a run that dies keeps what it wrote.
//
// Line keys in order: timestamp_ms, heap_info, heap_structured, text.
// A failed sample adds jvm_metrics "JVM metrics sample failed" and the series goes on; a file
// that cannot be created adds "JVM metrics streaming failed". A stop request ends the series at
// once, also in the middle of a wait.

#include <atomic>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/stop_signals.h"
#include "teskel/error_list.h"
#include "common/confine.h"

namespace teskel {

inline const std::string JVM_METRICS_FILE_NAME = "jvm_metrics.jsonl";
inline constexpr double JVM_METRICS_INTERVAL_SECONDS = 10;

class JvmMetricsSampler {
public:
    JvmMetricsSampler(int pid, bool thread_dump, ErrorList& errors,
                      double interval_seconds = JVM_METRICS_INTERVAL_SECONDS)
        : pid_(pid), thread_dump_(thread_dump), errors_(errors), interval_seconds_(interval_seconds) {}

    // Samples into dir/file_name (replacing what was there) until window_seconds have passed or
    // a stop is requested.
    void run(const common::HeldDirectory& dir, const std::string& file_name, double window_seconds,
             const common::StopRequests* stop = nullptr);

    // Lines written so far; read by the progress display from another thread.
    int samples_written() const { return samples_.load(); }

    // One line's object, keys in order.
    static nlohmann::ordered_json sample_line(int64_t timestamp_ms, const std::string& heap_info,
                                              const std::string& thread_dump);
    // Compact, non-ASCII escaped, newline-terminated.
    static std::string encode_line(const nlohmann::ordered_json& line);

private:
    std::string take_sample();
    int pid_;
    bool thread_dump_;
    ErrorList& errors_;
    double interval_seconds_;
    std::atomic<int> samples_{0};
};

}  // namespace teskel
