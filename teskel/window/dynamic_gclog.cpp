/*
 * Switches a GC log on in a running JVM through VM.log, waits while the JVM writes it, counts the
 * GC lines and switches that output off again. dynamic_enable_gclog runs the whole sequence:
 * enable, sleep or poll, count, disable, and it records the outcome in a DynamicGclogResult. The
 * count reads the log through the target's root by pid, while the JVM is given the container path.
 * The polling loop touches file and clock only through the callbacks of a GcEventWatch.
 * prepare_dynamic_gc_log, enable_vm_log and disable_vm_log are the separate steps for a caller
 * that controls the window itself, in that order.
 */
#include "teskel/window/dynamic_gclog.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "common/logging.h"
#include "common/pattern.h"
#include "teskel/window/target_store.h"

namespace teskel {
namespace {

common::Logger logger() { return common::get_logger("teskel"); }

const common::Pattern& gc_id_re() {
    // Built once, on the first call, and then shared, because the test runs for many log lines.
    static const common::Pattern re(R"(GC\(\d+\))");
    return re;
}

// The tag must appear literally and the line must also carry a GC number: "[info][gc] GC(7) Pause
// Young" counts, while "[gc,heap] GC(7)" fails on the tag and "[gc] Using G1" on the number. The
// plain searches come first, so the pattern runs only on lines that hold a tag.
bool is_gc_event_line(std::string_view line) {
    return (line.find("[gc,start]") != std::string_view::npos || line.find("[gc]") != std::string_view::npos) &&
           gc_id_re().test(line);
}

}  // namespace

nlohmann::ordered_json DynamicGclogResult::to_json() const {
    nlohmann::ordered_json j;
    j["enabled"] = enabled;
    // An unset path or error becomes a JSON null, so the key is present either way.
    j["log_path"] = log_path ? nlohmann::ordered_json(*log_path) : nullptr;
    j["wait_sec"] = wait_sec;
    j["gc_events_detected"] = gc_events_detected;
    j["error"] = error ? nlohmann::ordered_json(*error) : nullptr;
    return j;
}

bool enable_vm_log(const JcmdCollector& jcmd, const std::string& decorators, const std::string& tags,
                   const std::optional<std::string>& output_path, const std::optional<std::string>& output_options) {
    std::string command = output_path
        ? fmt::format("VM.log what='{}' output={} decorators={}", tags, *output_path, decorators)
        : fmt::format("VM.log what='{}' decorators={}", tags, decorators);
    // Appended last with its own leading space; it works with or without an output path.
    if (output_options) command += " output_options=" + *output_options;
    auto r = jcmd.run_jcmd(command);
    if (!r.success) {
        logger()->warn("gc_log.enable: VM.log enable failed: {}", r.error);
        return false;
    }
    return true;
}

bool disable_vm_log(const JcmdCollector& jcmd, const std::string& output) {
    auto r = jcmd.run_jcmd(fmt::format("VM.log output={} what=all=off", output));
    if (!r.success) {
        logger()->warn("gc_log.enable: VM.log disable failed: {}", r.error);
        return false;
    }
    return true;
}

std::string get_vm_log(const JcmdCollector& jcmd, int /*lines*/) {
    auto r = jcmd.run_jcmd("VM.log list");
    return r.success ? r.output : std::string();
}

DynamicGcLogTarget prepare_dynamic_gc_log(int pid, const std::string& log_prefix) {
    const TargetStore store = TargetStore::create(pid);
    DynamicGcLogTarget target;
    target.directory = store.path();
    target.enabled_at_s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // For pid 42 at second 1700000000 this gives dynamic_gc_42_1700000000.log, so runs in
    // different seconds do not share a log.
    const std::string name = fmt::format("dynamic_gc_{}_{}.log", pid, target.enabled_at_s);
    target.file = store.dir().file_path(name);
    if (store.keeps_directory()) target.output_options = "filecount=0";
    try {
        // Takes the bare name inside the store's directory, not the full path. A failure is logged
        // and the target is still returned.
        store.hand_to_target_user({name});
    } catch (const std::exception& e) {
        logger()->warn("{}: set_ownership_recursive failed for {}: {}", log_prefix, target.directory, e.what());
    }
    return target;
}

int64_t count_gc_events(std::string_view text) {
    int64_t count = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        // Without a newline nl is npos, and substr then takes the whole rest, so an unterminated
        // last line is examined too.
        std::string_view line = text.substr(0, nl);
        if (is_gc_event_line(line)) ++count;
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return count;
}

int64_t count_gc_events_in_file(int pid, const std::string& container_path) {
    auto file = TargetFile::in(pid, container_path);
    if (!file || !target_file_size(*file)) return 0;
    int64_t count = 0;
    try {
        common::Fd fd = open_target_file(*file);
        // Line by line in pieces: the file is the target's and may be large.
        std::string pending;
        char buf[1 << 16];
        for (;;) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("cannot read " + container_path + ": " + std::strerror(errno));
            }
            if (n == 0) break;
            pending.append(buf, static_cast<size_t>(n));
            const auto last_nl = pending.rfind('\n');
            // No complete line yet: keep collecting, so a GC line split between two reads is
            // matched once, when its end has arrived.
            if (last_nl == std::string::npos) continue;
            count += count_gc_events(std::string_view(pending).substr(0, last_nl));
            // Only the part after the last newline stays. After "a\nb\nGC" the first two lines are
            // counted and "GC" waits for the next read.
            pending.erase(0, last_nl + 1);
        }
        count += count_gc_events(pending);
    } catch (const std::exception& e) {
        // The count reached before the failure is still returned.
        logger()->debug("gc_log.enable: failed to count GC events: {}", e.what());
    }
    return count;
}

int64_t wait_for_gc_events(const GcEventWatch& watch, int64_t timeout_sec) {
    int64_t elapsed = 0;
    int64_t last_size = 0;
    bool detected = false;
    while (elapsed < timeout_sec) {
        watch.sleep(GC_EVENT_POLL_SEC);
        elapsed += GC_EVENT_POLL_SEC;
        auto size = watch.file_size();
        // A file that has not grown holds no new lines, so the recount is skipped.
        if (!size || *size <= last_size) continue;
        last_size = *size;
        if (watch.count_events() > 0 && !detected) {
            detected = true;
            logger()->info("gc_log.enable: first GC event detected after {}s", elapsed);
            // The first event shortens the wait but never extends it. With a timeout of 60 and an
            // event seen at 4 s the limit becomes 9; polls follow at 6, 8 and 10 s, and the loop
            // ends there.
            timeout_sec = std::min(elapsed + GC_EVENT_EXTRA_WAIT_SEC, timeout_sec);
        }
    }
    // Counts afresh to include lines written since the last poll; with a timeout of 0 this is the
    // only look.
    return watch.count_events();
}

DynamicGclogResult dynamic_enable_gclog(const JcmdCollector& jcmd, const std::string& output_path,
                                        std::optional<int64_t> duration_sec, const std::string& mode,
                                        int64_t wait_timeout) {
    DynamicGclogResult result;
    auto r = jcmd.run_jcmd(fmt::format("VM.log what='gc*=info' output={} decorators=time,level,tags", output_path),
                           VM_LOG_ENABLE_TIMEOUT_SEC);
    if (!r.success) {
        result.error = "VM.log enable failed: " + r.error;
        logger()->error("gc_log.enable: dynamic_enable_gclog: {}", *result.error);
        return result;
    }
    result.enabled = true;
    result.log_path = output_path;
    logger()->info("gc_log.enable: dynamic GC log enabled, output={}", output_path);

    const int pid = jcmd.pid();
    auto sleep = [](int64_t seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); };
    auto count = [&] { return count_gc_events_in_file(pid, output_path); };
    const auto start = std::chrono::steady_clock::now();
    int64_t events = 0;
    // A missing or zero duration in collect mode falls through to the polling wait, as does any
    // other mode.
    if (mode == "collect" && duration_sec && *duration_sec != 0) {
        logger()->info("gc_log.enable: collect mode, waiting {}s...", *duration_sec);
        sleep(*duration_sec);
        events = count();
    } else {
        auto file = TargetFile::in(pid, output_path);
        // If the path gave no file, the size stays empty and the wait runs its full timeout.
        GcEventWatch watch{[&] { return file ? target_file_size(*file) : std::nullopt; }, count, sleep};
        events = wait_for_gc_events(watch, wait_timeout);
    }
    // Taken before the log is switched off, so that command's time is not included.
    result.wait_sec = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    result.gc_events_detected = events;

    // A failed disable is only logged; the events counted so far are still reported.
    disable_vm_log(jcmd, output_path);
    logger()->info("gc_log.enable: dynamic GC log stopped after {}s, {} events detected", result.wait_sec, events);
    if (events == 0) {
        // `enabled` stays true here, so an error does not by itself mean that the log could not be
        // switched on.
        result.error = fmt::format(
            "No GC events detected within {}s. Application may not have triggered GC during the window.",
            result.wait_sec);
        logger()->warn("gc_log.enable: {}", *result.error);
    }
    return result;
}

}  // namespace teskel
