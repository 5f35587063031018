/*
 * Builds one JSON description of a running JVM from procfs, its command line and the answers to
 * two jcmd commands sent through jattach. The version text yields the major version and the flags
 * text a flag map; together they select the collector, which then decides the generation names.
 * Later steps rely on earlier results, so the order in the probe matters. A missing command line,
 * version or flag list ends it with a ProbeError, while an unknown uptime, a failed Arthas lookup
 * or an unsupported collector does not. The parsers work on plain text and can be used without a
 * live process.
 */
#include "teskel/probe/jvm_probe.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/jattach.h"
#include "common/logging.h"
#include "common/pattern.h"
#include "common/proc_utils.h"
#include "common/text.h"
#include "teskel/gc_log/xlog_params.h"
#include "teskel/channels/jcmd_channel.h"
#include "teskel/probe/user_arthas.h"

namespace teskel {
namespace {

using json = nlohmann::ordered_json;
using common::Pattern;

common::Logger logger() { return common::get_logger("teskel"); }

std::string lower(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned char because tolower is undefined for negative char values, which
    // bytes above 127 can be.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::optional<int> leading_int(std::string_view digits) {
    // The captures below are \d+: only the range can fail.
    return common::to_number<int>(digits);
}

}  // namespace

// ---- Major version ----

int parse_major_version(std::string_view text) {
    // Zero stands for an unknown version throughout this function. The patterns below run from the
    // most specific to the loosest, and a number too large for int falls through to a later one in
    // the first two stages.
    if (common::strip(text).empty()) return 0;

    static const Pattern quoted(R"re(version\s+"([^"]+)")re");
    static const Pattern legacy_prefix(R"(^1\.(\d+))");
    static const Pattern leading_number(R"(^(\d+))");
    if (auto m = quoted.search(text)) {
        std::string_view captured = *m->group(1);
        // The old 1.x scheme is tested first, or 1.8.0_292 would be read as 1; it gives 8, while
        // 17.0.1 falls to the leading number and gives 17.
        if (auto l = legacy_prefix.search(captured)) {
            if (auto v = leading_int(*l->group(1))) return *v;
        }
        if (auto n = leading_number.search(captured)) {
            if (auto v = leading_int(*n->group(1))) return *v;
        }
    }

    // "OpenJDK" does not count as the word JDK.
    static const Pattern jdk_word(R"((?<![A-Za-z])JDK\s+(\d+(?:\.\d+)*))");
    // This is the usual match for VM.version output, whose second line reads like "JDK 17.0.1" and
    // gives 17. It must come before the HotSpot pattern, because the VM version is a different
    // number on JDK 8. A form such as "JDK 1.8" gives 8 through its second part.
    if (auto m = jdk_word.search(text)) {
        auto parts = common::split(*m->group(1), '.');
        if (parts.size() >= 2 && parts[0] == "1") {
            if (auto v = leading_int(parts[1])) return *v;
        }
        if (auto v = leading_int(parts[0])) return *v;
    }

    // HotSpot of JDK 8 reports itself as "VM version 25.x".
    static const Pattern vm_version(R"(VM\s+version\s+(\d+)\.(\d+))", Pattern::IGNORECASE);
    if (auto m = vm_version.search(text)) {
        int first = leading_int(*m->group(1)).value_or(0);
        if (first == 25) return 8;
        if (first >= 9) return first;
        // A HotSpot number below 9 is no JDK version, so the answer is unknown rather than a guess
        // from the loose pattern below.
        return 0;
    }

    // Last resort for bare text: 1.8.0 gives 8 and 11.0.2 gives 11.
    static const Pattern dotted(R"(\b(\d+)\.(\d+)(?:\.\d+)?)");
    if (auto m = dotted.search(text)) {
        int first = leading_int(*m->group(1)).value_or(0);
        if (first == 1) return leading_int(*m->group(2)).value_or(0);
        return first;
    }
    return 0;
}

// ---- Flags ----

json parse_flags_dict(std::string_view flags_text) {
    json dict = json::object();
    common::for_each_line(flags_text, [&](std::string_view raw) {
        std::string_view line = common::strip(raw);
        // VM.flags output may begin with a line holding the process id, so only lines starting
        // with -X are read.
        if (line.size() < 2 || line.substr(0, 2) != "-X") return;
        for (auto token : common::split_fields(line)) {
            if (token.substr(0, 4) != "-XX:") continue;
            std::string_view body = token.substr(4);
            // Values are kept as text: -XX:MaxHeapSize=1024 stores "1024", -XX:+UseG1GC stores
            // "true" and -XX:-UseParNewGC stores "false". When a flag appears twice, the later one
            // replaces the earlier.
            if (auto eq = body.find('='); eq != std::string_view::npos) {
                dict[std::string(body.substr(0, eq))] = std::string(body.substr(eq + 1));
            } else if (!body.empty() && body.front() == '+') {
                dict[std::string(body.substr(1))] = "true";
            } else if (!body.empty() && body.front() == '-') {
                dict[std::string(body.substr(1))] = "false";
            } else {
                dict[std::string(body)] = "true";
            }
        }
    });
    return dict;
}

FlagMap to_flag_map(const json& flags_dict) {
    FlagMap map;
    if (!flags_dict.is_object()) return map;
    for (auto it = flags_dict.begin(); it != flags_dict.end(); ++it) {
        // Entries that are not strings are dropped, and anything but an object gives an empty map,
        // so lookups afterwards deal with text alone.
        if (it->is_string()) map[it.key()] = it->get<std::string>();
    }
    return map;
}

FlagMap parse_flags(std::string_view flags_text) { return to_flag_map(parse_flags_dict(flags_text)); }

bool flag_is_true(const FlagMap& flags, std::string_view name) {
    auto it = flags.find(std::string(name));
    if (it == flags.end()) return false;
    const std::string v = lower(it->second);
    return v == "true" || v == "yes" || v == "1" || v == "+";
}

// A missing or unreadable flag gives 0, so callers cannot tell it from a flag that is really 0.
int64_t flag_as_int(const FlagMap& flags, std::string_view name) {
    auto it = flags.find(std::string(name));
    if (it == flags.end()) return 0;
    return common::to_number<int64_t>(common::strip(it->second), true).value_or(0);
}

// ---- Collector ----

std::string detect_gc_collector(const FlagMap& flags, int major) {
    // Explicit flags decide first, and the earliest match wins; the version is used only as a
    // fallback further down.
    if (flag_is_true(flags, "UseSerialGC")) return COLLECTOR_SERIAL;
    if (flag_is_true(flags, "UseEpsilonGC")) return COLLECTOR_EPSILON;
    if (flag_is_true(flags, "UseShenandoahGC")) return COLLECTOR_SHENANDOAH;
    if (flag_is_true(flags, "UseZGC")) {
        // JDK 23 made generational ZGC the default, JDK 24 removed the other mode; from 24 on
        // ZGenerational is obsolete and VM.flags never shows it.
        auto zgen = flags.find("ZGenerational");
        // Only JDK 23 needs this: there a missing ZGenerational means on, so the flag has to be
        // present and false to select the older mode. On JDK 21 the reverse holds, and it must be
        // present and true.
        const bool explicitly_off = zgen != flags.end() && lower(common::strip(zgen->second)) == "false";
        if (flag_is_true(flags, "ZGenerational") || major >= 24 || (major == 23 && !explicitly_off)) {
            return COLLECTOR_GENERATIONAL_ZGC;
        }
        return COLLECTOR_ZGC;
    }
    if (flag_is_true(flags, "UseG1GC")) return COLLECTOR_G1;
    if (flag_is_true(flags, "UseConcMarkSweepGC") || flag_is_true(flags, "UseParNewGC")) return COLLECTOR_CMS;
    if (flag_is_true(flags, "UseParallelGC") || flag_is_true(flags, "UseParallelOldGC")) return COLLECTOR_PARALLEL;
    // With no collector flag shown, the usual JVM default is assumed: G1 from JDK 9 on, Parallel
    // on JDK 8.
    if (major >= 9) return COLLECTOR_G1;
    if (major == 8) return COLLECTOR_PARALLEL;
    return COLLECTOR_UNKNOWN;
}

GenerationNames detect_generation_collectors(const FlagMap& flags, int /*major*/, const std::string& collector) {
    if (collector == COLLECTOR_SERIAL) return {"DefNew", "Tenured"};
    if (collector == COLLECTOR_PARALLEL) return {"PSYoungGen", "ParOldGen"};
    if (collector == COLLECTOR_CMS) {
        auto it = flags.find("UseParNewGC");
        // ParNew is the normal young collector beside CMS, so a missing flag keeps it; only an
        // explicit false switches the name to DefNew.
        const bool par_new_off = it != flags.end() && lower(it->second) == "false";
        return {par_new_off ? "DefNew" : "ParNew", "CMS"};
    }
    if (collector == COLLECTOR_G1) return {"G1Young", "G1Old"};
    if (collector == COLLECTOR_GENERATIONAL_ZGC) return {"ZYoung", "ZOld"};
    if (collector == COLLECTOR_SHENANDOAH && flag_is_true(flags, "ShenandoahGenerational")) {
        return {"ShenandoahYoung", "ShenandoahOld"};
    }
    // Collectors without separate generations leave both names absent, and the probe writes them
    // as null.
    return {};
}

bool is_gc_supported(std::string_view collector) {
    // Generational ZGC, Shenandoah and Epsilon are not on this list. The probe then logs a warning
    // and sets gc_supported to false, but still returns its full result.
    return collector == COLLECTOR_SERIAL || collector == COLLECTOR_PARALLEL || collector == COLLECTOR_CMS ||
           collector == COLLECTOR_G1 || collector == COLLECTOR_ZGC;
}

// ---- procfs ----

std::optional<int64_t> parse_stat_start_ticks(std::string_view stat_text) {
    // Field 2 is the command name in parentheses and may hold blanks; fields are counted after
    // its closing parenthesis when there is one.
    std::string_view rest = stat_text;
    size_t first_field = 0;
    // The last parenthesis is searched for because the command name may itself contain one. What
    // follows begins at field 3, hence two fields are counted as already passed.
    if (auto close = stat_text.rfind(')'); close != std::string_view::npos) {
        rest = stat_text.substr(close + 1);
        first_field = 2;
    }
    auto fields = common::split_fields(rest);
    if (first_field + fields.size() < 22) return std::nullopt;
    // Start time is field 22 in procfs numbering. After a parenthesis that is index 21 - 2 = 19 of
    // the remaining fields; without one it is index 21.
    return common::to_number<int64_t>(fields[21 - first_field]);
}

// Gives the boot time in seconds since the epoch, or 0 when the line is absent or malformed;
// compute_uptime takes 0 as unknown.
int64_t parse_boot_time(std::string_view proc_stat_text) {
    int64_t btime = 0;
    common::for_each_line(proc_stat_text, [&](std::string_view line) {
        if (line.substr(0, 5) != "btime") return true;
        auto fields = common::split_fields(line);
        if (fields.size() >= 2) btime = common::to_number<int64_t>(fields[1]).value_or(0);
        return false;
    });
    return btime;
}

std::string read_cmdline(int pid) {
    const std::string path = common::host_path(fmt::format("/proc/{}/cmdline", pid));
    auto bytes = common::read_host_file(path);
    if (!bytes) {
        logger()->warn("jvm_probe: cannot read cmdline for pid {}: {}", pid, std::strerror(errno));
        return "";
    }
    // The kernel separates arguments by null bytes. As spaces they suit the option patterns, but
    // an argument that itself contains a space can no longer be told from two.
    std::replace(bytes->begin(), bytes->end(), '\0', ' ');
    // The text ends up in the JSON result, and nlohmann's dump throws by default on invalid UTF-8.
    return std::string(common::strip(common::sanitize_utf8(*bytes)));
}

Uptime compute_uptime(int pid) {
    Uptime uptime;
    auto stat = common::read_host_file(common::host_path(fmt::format("/proc/{}/stat", pid)));
    if (!stat) {
        logger()->debug("jvm_probe: cannot read /proc/{}/stat", pid);
        return uptime;
    }
    auto start_ticks = parse_stat_start_ticks(*stat);
    if (!start_ticks) {
        logger()->debug("jvm_probe: malformed /proc/{}/stat", pid);
        return uptime;
    }
    const int64_t btime = parse_boot_time(common::read_host_file(common::host_path("/proc/stat")).value_or(""));
    long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    // 100 ticks per second is the common Linux value, used when the system gives no answer; it
    // also keeps the division below from a zero divisor.
    if (ticks_per_second <= 0) ticks_per_second = 100;
    // Without a boot time the start would be counted from 1970 and the uptime would span decades,
    // so the default record is returned instead.
    if (btime <= 0) {
        logger()->debug("jvm_probe: no btime in /proc/stat");
        return uptime;
    }
    // The wall clock is needed because btime is an epoch time. With btime 1700000000, 5000 ticks
    // at 100 per second and now 1700000110, the start is 1700000050 and the uptime 60000 ms.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double start = static_cast<double>(btime) + static_cast<double>(*start_ticks) / ticks_per_second;
    uptime.uptime_ms = static_cast<int64_t>((now - start) * 1000);
    uptime.probe_timestamp_ms = static_cast<int64_t>(now * 1000);
    return uptime;
}

// ---- User Arthas ----

json no_user_arthas() {
    // Has every key build_channels looks up, so a failed lookup reads the same as finding no
    // Arthas.
    json none = json::object();
    none["available"] = false;
    none["http_port"] = nullptr;
    none["telnet_port"] = nullptr;
    none["channel"] = nullptr;
    none["agent_path"] = nullptr;
    return none;
}

json user_arthas_detection(int pid) { return detect_user_arthas(pid).to_json(); }

// An Arthas the user already runs is preferred and marked "reuse"; otherwise a working jattach
// allows a "new" one, and without either the source is null.
json build_channels(const json& user_arthas, bool jattach_ok, int major) {
    auto text_or_null = [&](const char* key) -> json {
        if (!user_arthas.is_object()) return nullptr;
        auto it = user_arthas.find(key);
        if (it == user_arthas.end() || it->is_null()) return nullptr;
        if (it->is_string()) return *it;
        // Ports leave as text whichever way they arrive, so the number 8563 becomes "8563".
        return it->dump();  // a port given as a number
    };
    bool reuse = false;
    if (user_arthas.is_object()) {
        auto it = user_arthas.find("available");
        reuse = it != user_arthas.end() && it->is_boolean() && it->get<bool>();
    }
    const bool fresh = !reuse && jattach_ok;

    json channels = json::object();
    channels["jcmd_available"] = jattach_ok;
    channels["arthas_available"] = reuse || fresh;
    channels["arthas_source"] = reuse ? json("reuse") : fresh ? json("new") : json(nullptr);
    channels["arthas_http_port"] = text_or_null("http_port");
    channels["arthas_telnet_port"] = text_or_null("telnet_port");
    channels["arthas_channel"] = text_or_null("channel");
    channels["jfr_available"] = major >= 11;
    return channels;
}

// ---- The probe ----

json probe_jvm(int pid) { return probe_jvm(pid, get_jattach_path()); }

json probe_jvm(int pid, const std::optional<std::string>& jattach_path) {
    // 1. Command line.
    const std::string cmdline = read_cmdline(pid);
    if (cmdline.empty()) throw ProbeError(fmt::format("Cannot read cmdline for pid {}", pid));

    // 2. Uptime.
    const Uptime uptime = compute_uptime(pid);

    // 3, 4. Attach tool and version.
    std::error_code ec;
    // The error_code overload does not throw on a failed lookup; such a path simply counts as
    // absent.
    const bool tool_exists = jattach_path && std::filesystem::exists(*jattach_path, ec);
    bool jattach_ok = false;
    std::string version;
    JcmdCollector jcmd(pid, tool_exists ? jattach_path : std::optional<std::string>(""));
    if (tool_exists) {
        auto r = jcmd.run_jcmd("VM.version", PROBE_JCMD_TIMEOUT_SECONDS);
        // Success with empty output is also a failure, since the version is read from that text.
        if (r.code != 0 || r.output.empty()) {
            throw ProbeError(fmt::format("jattach probe failed: code={}, stderr={}", r.code, r.error));
        }
        jattach_ok = true;
        version = r.output;
    }

    // 5. Major version.
    const int major = parse_major_version(version);
    // With no attach tool the version text is empty and parses to 0, so the probe ends here too.
    // The steps below can therefore rely on JDK 8 or later.
    if (major < 8) throw ProbeError(fmt::format("JDK major version {} is less than 8", major));

    // 6. Flags.
    std::string flags;
    {
        auto r = jcmd.run_jcmd("VM.flags", PROBE_JCMD_TIMEOUT_SECONDS);
        if (r.code == 0 && !r.output.empty()) {
            flags = r.output;
        } else {
            logger()->warn("jvm_probe: VM.flags failed: code={}, stderr={}", r.code, r.error);
        }
    }
    // The warning above records the cause; without flags neither the collector nor the heap size
    // could be reported, so the probe stops.
    if (flags.empty()) throw ProbeError(fmt::format("VM.flags failed via jattach for pid {}", pid));
    json flags_dict = parse_flags_dict(flags);
    // A separate copy for lookups: flags_dict is moved into the result later, while flag_map must
    // stay usable after that.
    const FlagMap flag_map = to_flag_map(flags_dict);

    // 7. Collector.
    const std::string collector = detect_gc_collector(flag_map, major);
    const GenerationNames generations = detect_generation_collectors(flag_map, major, collector);
    const bool supported = is_gc_supported(collector);
    if (!supported) logger()->warn("jvm_probe: {} GC is not supported by ZEV analyzer", collector);

    // 8. GC log path and option validation (gc_log).
    const std::optional<std::string> gc_log_path = gc_log::detect_log_path(pid, cmdline);
    gc_log::JvmInfo info;
    info.version_major = major;
    info.cmdline = cmdline;
    info.flags_dict = flag_map;
    // Must be set before validation, which otherwise warns that no log file was found.
    info.gc_log_path = gc_log_path;
    const json validation = gc_log::validate_params(info).to_json();

    // 10. A user's Arthas.
    json user_arthas;
    try {
        user_arthas = user_arthas_detection(pid);
    } catch (const std::exception& e) {
        logger()->warn("jvm_probe: arthas detection failed for pid {}: {}", pid, e.what());
        // Arthas is optional, so a failed lookup costs only that channel and not the whole probe.
        user_arthas = no_user_arthas();
    }

    // 9, 12. Assemble.
    json jvm = json::object();
    jvm["version"] = version;
    jvm["version_major"] = major;
    jvm["collector"] = collector;
    jvm["young_collector"] = generations.young ? json(*generations.young) : json(nullptr);
    jvm["old_collector"] = generations.old ? json(*generations.old) : json(nullptr);
    jvm["gc_supported"] = supported;
    jvm["flags"] = flags;
    jvm["flags_dict"] = std::move(flags_dict);
    jvm["command_line"] = cmdline;
    jvm["uptime_ms"] = uptime.uptime_ms;
    jvm["probe_timestamp_ms"] = uptime.probe_timestamp_ms;
    // These numbers come from VM.flags, which lists the values in effect, so a heap limit the JVM
    // chose itself is normally included; 0 means not shown.
    jvm["xmx_bytes"] = flag_as_int(flag_map, "MaxHeapSize");
    jvm["parallel_gc_threads"] = flag_as_int(flag_map, "ParallelGCThreads");
    jvm["conc_gc_threads"] = flag_as_int(flag_map, "ConcGCThreads");
    jvm["always_pre_touch"] = flag_is_true(flag_map, "AlwaysPreTouch");

    json result = json::object();
    result["jvm"] = std::move(jvm);
    result["channels"] = build_channels(user_arthas, jattach_ok, major);
    result["gc_log_path"] = gc_log_path ? json(*gc_log_path) : json(nullptr);
    result["gc_log_validation"] = validation;
    result["can_dynamic_enable_gclog"] = gc_log::can_dynamic_enable(major, jattach_ok);
    return result;
}

}  // namespace teskel
