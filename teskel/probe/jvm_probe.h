#pragma once
// The JVM probe of teskel: the first step of every `collect` run. From procfs and two
// jcmd commands (VM.version, VM.flags) sent through the attach tool it learns the JDK version,
// the collector and its generation names, the flags the rules need, the GC log path and the
// quality of its options, and which channels reach the JVM (jcmd, Arthas, JFR).
//
// Every attach-tool command goes through common::run_jattach, so a target that would die from
// the attach signal (SIGQUIT not caught, no attach socket) is never signalled: the probe then
// fails with "jattach probe failed: ...".
//
// probe_jvm throws ProbeError with a message naming the missing fact when the basic facts cannot be had
// (command line, VM.version, major version >= 8, VM.flags); everything else degrades to zeros,
// nulls and "not available".

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/jattach.h"

namespace teskel {

// The probe could not learn the basic facts; what() says which, e.g.
// "JDK major version 0 is less than 8".
class ProbeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Collector names of the `collector` field.
inline const std::string COLLECTOR_SERIAL = "Serial";
inline const std::string COLLECTOR_PARALLEL = "Parallel";
inline const std::string COLLECTOR_CMS = "CMS";
inline const std::string COLLECTOR_G1 = "G1";
inline const std::string COLLECTOR_ZGC = "ZGC";
inline const std::string COLLECTOR_GENERATIONAL_ZGC = "GenerationalZGC";
inline const std::string COLLECTOR_SHENANDOAH = "Shenandoah";
inline const std::string COLLECTOR_EPSILON = "Epsilon";
inline const std::string COLLECTOR_UNKNOWN = "unknown";

// Time-out of the probe's two jcmd commands.
inline constexpr double PROBE_JCMD_TIMEOUT_SECONDS = 15;

// Flag name -> value text, as parsed from VM.flags (lookups; gc_log::JvmInfo takes the same).
using FlagMap = std::map<std::string, std::string>;

// ---- Pure pieces (tested over fixture text) ----

// JDK major version from VM.version (or `java -version`) text; 0 when nothing matches.
int parse_major_version(std::string_view text);

// VM.flags text -> JSON object of flag name to value text, in order of first appearance (a later
// token of the same name overwrites the value in place). Only lines starting "-X" count; of their
// tokens only "-XX:" ones: name=value, +name ("true"), -name ("false"), bare name ("true").
nlohmann::ordered_json parse_flags_dict(std::string_view flags_text);
// The same object as a lookup map (non-string values are skipped).
FlagMap to_flag_map(const nlohmann::ordered_json& flags_dict);
FlagMap parse_flags(std::string_view flags_text);

// True when the value text, lower-cased, is "true", "yes", "1" or "+"; an absent flag is false.
bool flag_is_true(const FlagMap& flags, std::string_view name);
// The flag as a whole decimal integer; 0 when absent or not a number.
int64_t flag_as_int(const FlagMap& flags, std::string_view name);

// One of the COLLECTOR_* names. ZGC is generational by default from JDK 23 and only generational
// from JDK 24 (ZGenerational obsolete there and never shown by VM.flags): UseZGC gives
// GenerationalZGC when ZGenerational is true, or major >= 24, or major == 23 and ZGenerational is
// not "false"; otherwise ZGC.
std::string detect_gc_collector(const FlagMap& flags, int major);

struct GenerationNames {
    std::optional<std::string> young;  // as the GC log writes it, e.g. "PSYoungGen"
    std::optional<std::string> old;    // e.g. "ParOldGen"
};
GenerationNames detect_generation_collectors(const FlagMap& flags, int major, const std::string& collector);

// Serial, Parallel, CMS, G1, ZGC. "unknown" and the unsupported set count as not supported.
bool is_gc_supported(std::string_view collector);

// /proc/<pid>/stat text -> start time in clock ticks (field 22); nothing with fewer fields.
std::optional<int64_t> parse_stat_start_ticks(std::string_view stat_text);
// /proc/stat text -> the number after the first line starting "btime"; 0 when missing.
int64_t parse_boot_time(std::string_view proc_stat_text);

// ---- procfs (under the host root prefix) ----

// /proc/<pid>/cmdline with NULs as blanks, UTF-8 repaired, trimmed; "" when unreadable (warning).
std::string read_cmdline(int pid);

struct Uptime {
    int64_t uptime_ms = 0;           // 0 when it cannot be computed
    int64_t probe_timestamp_ms = 0;  // wall clock at the computation; 0 with uptime 0
};
Uptime compute_uptime(int pid);

// ---- Attach tool ----

// <TARVIK_WORK_PATH>/tools/java_packages/jattach-<arch>, else java_packages/jattach-<arch>
// beside the program; links resolved; nothing when the file does not exist.
using common::get_jattach_path;

// ---- User Arthas ----

// The Arthas channel's detection result: `available`, `http_port`, `telnet_port`, `channel`, `agent_path`.
// The single call through which the probe learns about a user's Arthas (detect_user_arthas of
// user_arthas.h as a document). A throw is logged by the probe and counts as no user Arthas.
nlohmann::ordered_json user_arthas_detection(int pid);
// The detection result that means "no user Arthas" (the keys above, false and nulls).
nlohmann::ordered_json no_user_arthas();

// Channel block (keys in order: jcmd_available, arthas_available, arthas_source,
// arthas_http_port, arthas_telnet_port, arthas_channel, jfr_available) from a detection result,
// whether the attach tool is usable and the major version.
nlohmann::ordered_json build_channels(const nlohmann::ordered_json& user_arthas, bool jattach_ok, int major);

// ---- The probe ----

// Probe result (keys in order): jvm, channels, gc_log_path, gc_log_validation,
// can_dynamic_enable_gclog. Throws ProbeError.
nlohmann::ordered_json probe_jvm(int pid);
// The same with the attach tool given (nothing: no usable tool, as when the lookup finds none).
nlohmann::ordered_json probe_jvm(int pid, const std::optional<std::string>& jattach_path);

}  // namespace teskel
