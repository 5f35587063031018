#pragma once
// The flight recording of the collection window (JDK 11 and later). The recording is started
// through the jcmd channel with a generated settings file that names exactly the chosen events;
// the JVM ends it by itself after the duration and writes the file, which is then waited for.
// A recording that has not ended within the wait budget is stopped by name.
//
// Both files live in the target's /tmp/quenlo/teskel/<pid>, handed to the target's user so that
// the JVM can read the settings and write the recording; the tool writes, measures and removes
// them only through common::HeldDirectory. Failures come back in the records' `error`; only a
// failure to create the directory is thrown (common::ConfineError).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "teskel/channels/jcmd_channel.h"

namespace teskel {

inline const std::vector<std::string> JFR_GC_CORE_EVENTS = {
    "jdk.GCPhasePause",      "jdk.GCPhasePauseLevel1",    "jdk.GCPhasePauseLevel2",  "jdk.GCHeapSummary",
    "jdk.MetaspaceSummary",  "jdk.YoungGarbageCollection", "jdk.OldGarbageCollection", "jdk.G1GarbageCollection",
};
inline const std::string JFR_METASPACE_FAILURE_EVENT = "jdk.MetaspaceAllocationFailure";
inline constexpr int64_t JFR_DEFAULT_WAIT_BUDGET_SEC = 90;
inline constexpr int64_t JFR_DEFAULT_EXTRA_BUFFER_SEC = 30;
inline constexpr int64_t JFR_MANUAL_STOP_WAIT_SEC = 15;
inline constexpr int64_t JFR_POLL_SEC = 5;

struct JfrStartResult {
    bool started = false;
    std::optional<std::string> file_path;       // target-side recording path
    std::optional<std::string> host_file_path;  // host view of the recording
    std::optional<std::string> jfc_host_path;   // host view of the settings file
    int64_t duration_sec = 0;
    std::vector<std::string> events;
    std::optional<std::string> error;

    // Keys: started, file_path, host_file_path, jfc_host_path, duration_sec, events, error.
    nlohmann::ordered_json to_json() const;
};

// The `jfr` block of the result document.
struct JfrRecordingBlock {
    bool started = false;
    std::optional<std::string> file_path;
    int64_t file_size_bytes = 0;
    std::optional<std::string> host_file_path;
    std::optional<std::string> jfc_host_path;
    std::optional<std::string> oss_object_key;
    int64_t duration_sec = 0;
    std::vector<std::string> events;
    std::optional<std::string> error;

    // The start result's fields; the size still 0.
    static JfrRecordingBlock from_start(const JfrStartResult& start);
    // Keys: started, file_path, file_size_bytes, host_file_path, jfc_host_path, oss_object_key,
    // duration_sec, events, error.
    nlohmann::ordered_json to_json() const;
};

// With a GC log beside the recording: the allocation events and the metaspace failure event;
// without one the GC core events come first. Allocation events: jdk.ObjectAllocationSample from
// JDK 16, the two TLAB events before. `allocation` is accepted and ignored.
std::vector<std::string> build_events_list(bool allocation, bool has_gc_log, int jdk_major);
// The settings file (.jfc) naming exactly these events; lines joined by '\n', none at the end.
std::string generate_jfc(const std::vector<std::string>& events);

// "/tmp/quenlo/teskel/<pid>/teskel_<pid>_<T>.jfr" and "/tmp/quenlo/teskel/<pid>/quenlo_teskel_<pid>.jfc".
std::string jfr_recording_path(int pid, int64_t start_sec);
std::string jfr_settings_path(int pid);

JfrStartResult start_jfr_recording(int pid, int64_t duration_sec, bool allocation, bool has_gc_log, int jdk_major,
                                   const JcmdCollector* jcmd);
// The same with the settings text given instead of generated (nothing: no settings file at all).
JfrStartResult start_jfr_recording_with_settings(int pid, int64_t duration_sec, const std::vector<std::string>& events,
                                                 const std::optional<std::string>& settings_text, int jdk_major,
                                                 const JcmdCollector* jcmd);

// Waits up to wait_budget_sec for the recording, stops it by name when it has not appeared and
// waits 15 s more; the block carries the file's size or the "not found" error. `stop_at_once`
// (a window cut short) stops it by name first: the JVM writes what it has to the file at once.
// With a jcmd collector the end is the JVM's answer (see wait_until_closed); the file watch is
// the way when JFR.check cannot be had.
JfrRecordingBlock stop_and_dump_jfr(int pid, const JfrStartResult& start, const JcmdCollector* jcmd,
                                    int64_t wait_budget_sec = JFR_DEFAULT_WAIT_BUDGET_SEC, bool stop_at_once = false);

// What the wait looks at and how it passes time; tests give a fake file and clock.
struct FileWatch {
    std::function<std::optional<int64_t>()> file_size;  // nothing when missing
    std::function<void(int64_t seconds)> sleep;
};
// Looks at once and then every 5 s up to max(duration + max(buffer, 0), 5) seconds; a non-empty
// file counts once its size has stopped changing (the JVM appends it in pieces).
bool wait_for_jfr(const FileWatch& watch, int64_t duration_sec, int64_t extra_buffer_sec = JFR_DEFAULT_EXTRA_BUFFER_SEC);
bool wait_for_jfr(const std::string& host_path, int64_t duration_sec, int64_t extra_buffer_sec = JFR_DEFAULT_EXTRA_BUFFER_SEC);

// How the JVM's own view of the recording is watched; tests give a fake answer and clock.
struct RecordingWatch {
    std::function<std::optional<bool>()> listed;  // JFR.check lists it; nothing when it failed
    std::function<void(std::chrono::milliseconds)> sleep;
};
enum class RecordingEnd { Closed, StillOpen, Unknown };
inline constexpr std::chrono::milliseconds JFR_CHECK_POLL{100};
// Asks at once and then every JFR_CHECK_POLL up to budget_sec (at least one more look after
// the budget): Closed once the JVM no longer lists the recording (JFR closes it after writing its
// file, so no settling time is needed), StillOpen when it still does at the end, Unknown when
// JFR.check fails.
RecordingEnd wait_until_closed(const RecordingWatch& watch, int64_t budget_sec);

// Removes the recording, then the settings file, each when given and present.
void cleanup_jfr(const std::optional<std::string>& host_recording_path,
                 const std::optional<std::string>& host_settings_path);

}  // namespace teskel
