#pragma once
// The jcmd channel of teskel: the JVM's diagnostic commands, always sent through the
// attach tool in its jcmd form (`jattach <pid> jcmd "<command>"`), never through a jcmd program
// of the host. On top of the raw command: heap information, a structured reading of
// GC.heap_info (the JVM metrics sampler writes it into every sample), collector entries for the
// supplements, and start and stop of a flight recording.
//
// Every command goes through common::run_jattach: a target that would die from the attach
// signal is never signalled, and the refusal comes back as an unsuccessful outcome.
//
// Nothing here throws towards the caller: a missing tool, a non-zero exit, a time-out or a
// program that cannot start is an unsuccessful JcmdResult with an error text, and the
// convenience operations turn it into "", an empty list, false or nothing.
//
// A collector holds only the pid and the tool path; callers create one per use. Serialising
// attach-tool commands is the caller's concern (the orchestrator's attach-tool lock).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace teskel {

// Name of the flight recording that teskel starts and stops.
inline const std::string JFR_RECORDING_NAME = "quenlo_teskel";
// The JVM's own settings preset tried after a given settings file.
inline const std::string JFR_FALLBACK_SETTINGS = "profile";
inline constexpr double JCMD_DEFAULT_TIMEOUT_SECONDS = 30;
inline constexpr double JFR_CHECK_TIMEOUT_SECONDS = 5;

// Outcome of one command.
struct JcmdResult {
    bool success = false;  // exit status 0
    std::string output;    // standard output, attach header lines removed, trimmed
    std::string error;     // standard error, or the failure text ("jattach binary not found", ...)
    int code = -1;         // exit status; -1 when the tool was missing, refused or could not start
    bool timed_out = false;
};

// One collector line of GC.heap_info. Counts and times cannot be had from this command.
struct CollectorEntry {
    std::string name;               // e.g. "PSYoungGen"
    int64_t collection_count = -1;  // always -1
    int64_t collection_time_ms = -1;  // always -1
    std::string info_line;          // the trimmed line it was found on

    // {"name", "collection_count", "collection_time_ms", "info_line"}
    nlohmann::ordered_json to_json() const;
};

struct HeapSnapshot {
    std::string heap_info;  // "" when the command failed

    nlohmann::ordered_json to_json() const;  // {"heap_info"}
};

struct GcStatsSnapshot {
    std::vector<CollectorEntry> gc_collectors;
    std::string heap_info_text;

    nlohmann::ordered_json to_json() const;  // {"gc_collectors": [...], "heap_info_text"}
};

// GC.heap_info figures in KB as the JVM prints them. Young and old are -1 when the text shows
// heap totals but no generation could be told apart (ZGC, Shenandoah); all six 0 for an empty
// text; metaspace 0 when no Metaspace line is printed (JDK 25 prints none).
struct HeapStructured {
    int64_t young_used_kb = 0;
    int64_t young_committed_kb = 0;
    int64_t old_used_kb = 0;
    int64_t old_committed_kb = 0;
    int64_t metaspace_used_kb = 0;
    int64_t metaspace_committed_kb = 0;

    // Keys in the order of the fields above.
    nlohmann::ordered_json to_json() const;
    bool operator==(const HeapStructured&) const = default;
};

class JcmdCollector {
public:
    // Without a path the tool is looked up as the probe does (get_jattach_path); a path that does
    // not exist, or none found, makes every command fail with "jattach binary not found".
    explicit JcmdCollector(int pid, std::optional<std::string> jattach_path = std::nullopt);

    int pid() const { return pid_; }
    const std::optional<std::string>& jattach_path() const { return jattach_path_; }

    // Sends the command text as one argument: jattach <pid> jcmd <command>.
    JcmdResult run_jcmd(const std::string& command, double timeout_seconds = JCMD_DEFAULT_TIMEOUT_SECONDS) const;

    // Output, or "" on failure.
    std::string get_vm_version() const;  // VM.version
    std::string get_vm_flags() const;    // VM.flags
    std::string get_heap_info() const;   // GC.heap_info

    HeapSnapshot get_heap_info_snapshot() const;
    // GC.heap_info and the collector entries parsed from it.
    GcStatsSnapshot get_gc_stats_snapshot() const;

    // Pure readings of GC.heap_info text; need no collector.
    static HeapStructured parse_heap_info_structured(std::string_view text);
    static std::vector<CollectorEntry> parse_gc_collectors(std::string_view heap_info_text);

    // JFR.start name=quenlo_teskel duration=<d>s maxsize=64m filename=<file> settings=<s>, first
    // with the given settings file (container-side path), then with "profile". True when one
    // start succeeded ("Started recording" in the answer: a refused settings file also exits 0).
    // `events` is accepted and not used.
    bool start_jfr(const std::string& output_file, int64_t duration_seconds,
                   const std::vector<std::string>& events = {},
                   const std::optional<std::string>& settings_file = std::nullopt) const;
    // JFR.stop name=<name>: the path after "written to" in the answer, or nothing (also on failure,
    // and on JDK 17, whose answer names no file when the recording was started with one).
    std::optional<std::string> stop_jfr(const std::string& name = JFR_RECORDING_NAME) const;
    // JFR.check: whether the JVM still lists the recording, or nothing when the command failed.
    // JFR closes a recording only after it has written its file.
    std::optional<bool> jfr_recording_listed(const std::string& name = JFR_RECORDING_NAME) const;
    // Whether a JFR.check answer has a line "Recording <n>: name=<name> ...".
    static bool lists_recording(std::string_view check_text, std::string_view name);

private:
    int pid_;
    std::optional<std::string> jattach_path_;
};

}  // namespace teskel
