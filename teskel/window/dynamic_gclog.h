#pragma once
// GC log switched on at run time through the JVM's VM.log diagnostic command (JDK 9 and later).
// Every command goes through the jcmd channel (JcmdCollector::run_jcmd); nothing here starts the
// attach tool on its own. Failures come back as false, "" or the record's `error`, never thrown.
//
// Switching off names the tool's own output ("VM.log output=<file> what=all=off"): a bare
// "VM.log disable" would also silence every output the user configured, and the JVM's warnings,
// for the rest of the process's life.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "teskel/channels/jcmd_channel.h"

namespace teskel {

inline const std::string VM_LOG_DEFAULT_DECORATORS = "time,uptime,level,tags";
inline const std::string VM_LOG_DEFAULT_TAGS = "gc*";
// What the collection switches on.
inline const std::string DYNAMIC_GC_LOG_SELECTION = "gc*=info";

inline constexpr int64_t GC_EVENT_POLL_SEC = 2;
inline constexpr int64_t GC_EVENT_EXTRA_WAIT_SEC = 5;
inline constexpr int64_t GC_EVENT_DEFAULT_WAIT_SEC = 60;
inline constexpr double VM_LOG_ENABLE_TIMEOUT_SEC = 15;

struct DynamicGclogResult {
    bool enabled = false;
    std::optional<std::string> log_path;  // container path
    int64_t wait_sec = 0;
    int64_t gc_events_detected = 0;
    std::optional<std::string> error;

    // Keys: enabled, log_path, wait_sec, gc_events_detected, error.
    nlohmann::ordered_json to_json() const;
};

// "VM.log what='<tags>' output=<path> decorators=<decorators>" (no output= without a path),
// followed by " output_options=<options>" when some are given.
// False with a warning when the command fails; switching off is the caller's.
bool enable_vm_log(const JcmdCollector& jcmd, const std::string& decorators = VM_LOG_DEFAULT_DECORATORS,
                   const std::string& tags = VM_LOG_DEFAULT_TAGS,
                   const std::optional<std::string>& output_path = std::nullopt,
                   const std::optional<std::string>& output_options = std::nullopt);
// Switches off the output named exactly as it was given to enable_vm_log.
bool disable_vm_log(const JcmdCollector& jcmd, const std::string& output);
// The JVM's log configuration ("VM.log list"); "" on failure. `lines` is accepted and ignored.
// The JVM cannot hand log lines back over the attach channel; sending it a new stdout selection
// would change what the target prints for good.
std::string get_vm_log(const JcmdCollector& jcmd, int lines = 1000);

// Switches a GC log on into output_path (a container path of the channel's pid), waits for GC
// events (mode "snapshot"), or sleeps duration_sec (mode "collect" with a non-zero duration),
// counts the events and switches the log off again.
DynamicGclogResult dynamic_enable_gclog(const JcmdCollector& jcmd, const std::string& output_path,
                                        std::optional<int64_t> duration_sec = std::nullopt,
                                        const std::string& mode = "snapshot",
                                        int64_t wait_timeout = GC_EVENT_DEFAULT_WAIT_SEC);

// Where the collection has the JVM write its run-time GC log.
struct DynamicGcLogTarget {
    std::string directory;     // "/tmp/quenlo/teskel/<pid>" as the target sees it
    std::string file;          // "<directory>/dynamic_gc_<pid>_<T>.log"
    int64_t enabled_at_s = 0;  // T, whole epoch seconds
    // "filecount=0" when the file was made for the JVM in a directory it cannot write: the JVM
    // would otherwise try to rotate the existing file and print a warning on the target's output.
    std::optional<std::string> output_options;
};
// Creates the directory in pid's root and lets the JVM's user write the log there. A failure to
// hand it over is only logged, as "<log_prefix>: set_ownership_recursive failed for {}: {}";
// a directory that cannot be made throws common::ConfineError.
DynamicGcLogTarget prepare_dynamic_gc_log(int pid, const std::string& log_prefix);

// Lines holding "[gc,start]" or "[gc]" (tags padded with blanks do not count) and "GC(<n>)".
int64_t count_gc_events(std::string_view text);
// The same over a file in pid's root; 0 when it is missing.
int64_t count_gc_events_in_file(int pid, const std::string& container_path);

// What the wait for events looks at and how it passes time; tests give a fake file and clock.
struct GcEventWatch {
    std::function<std::optional<int64_t>()> file_size;  // nothing when missing
    std::function<int64_t()> count_events;
    std::function<void(int64_t seconds)> sleep;
};
// Polls every 2 s until timeout_sec (counted in slept seconds), ending about 5 s after the first
// event; returns a final count.
int64_t wait_for_gc_events(const GcEventWatch& watch, int64_t timeout_sec);

}  // namespace teskel
