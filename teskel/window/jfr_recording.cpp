/*
 * Starts a flight recording in a target JVM, waits for it to end, measures the file and removes
 * what was left behind. start_jfr_recording picks the events and generates the settings text;
 * start_jfr_recording_with_settings writes it into the target's store and asks the jcmd channel to
 * start. The JfrStartResult then goes to stop_and_dump_jfr, which waits, stops the recording by
 * name if needed and returns a JfrRecordingBlock. Its host paths are what cleanup_jfr takes, so
 * cleanup belongs after the recording has been used. The waits come in two kinds: asking the JVM
 * whether it still lists the recording, or watching the file's size.
 */
#include "teskel/window/jfr_recording.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/logging.h"
#include "teskel/window/target_store.h"

namespace teskel {
namespace {

common::Logger logger() { return common::get_logger("teskel"); }

using Setting = std::pair<std::string, std::string>;

// Settings an event needs beyond `enabled`; an event that is not named here gets an empty list,
// and generate_jfc then writes `enabled` alone.
std::vector<Setting> extra_settings(const std::string& event) {
    if (event == "jdk.ObjectAllocationSample") return {{"stackTrace", "true"}};
    if (event == "jdk.ObjectAllocationInNewTLAB" || event == "jdk.ObjectAllocationOutsideTLAB")
        return {{"stackTrace", "true"}, {"threshold", "256 kB"}};
    return {};
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// As the events appear in log lines: ['a', 'b'].
std::string list_text(const std::vector<std::string>& items) {
    std::string s = "[";
    // The separator depends on the index, so the first item has no comma before it and an empty
    // list gives [].
    for (size_t i = 0; i < items.size(); ++i) s += (i ? ", '" : "'") + items[i] + "'";
    return s + "]";
}

// Used both as the bare name for writing and removing inside the store and as the last part of
// jfr_settings_path, which the JVM is given, so the two cannot drift apart. It holds no time:
// repeated runs for one pid use the same settings name, unlike the recording.
std::string settings_name(int pid) { return fmt::format("quenlo_teskel_{}.jfc", pid); }

void sleep_seconds(int64_t s) { std::this_thread::sleep_for(std::chrono::seconds(s)); }

}  // namespace

nlohmann::ordered_json JfrStartResult::to_json() const {
    nlohmann::ordered_json j;
    j["started"] = started;
    j["file_path"] = optional_text(file_path);
    j["host_file_path"] = optional_text(host_file_path);
    j["jfc_host_path"] = optional_text(jfc_host_path);
    j["duration_sec"] = duration_sec;
    j["events"] = events;
    j["error"] = optional_text(error);
    return j;
}

// oss_object_key stays unset as well. The error is carried over, so a failed start still explains
// itself in the block.
JfrRecordingBlock JfrRecordingBlock::from_start(const JfrStartResult& start) {
    JfrRecordingBlock block;
    block.started = start.started;
    block.file_path = start.file_path;
    block.host_file_path = start.host_file_path;
    block.jfc_host_path = start.jfc_host_path;
    block.duration_sec = start.duration_sec;
    block.events = start.events;
    block.error = start.error;
    return block;
}

nlohmann::ordered_json JfrRecordingBlock::to_json() const {
    nlohmann::ordered_json j;
    j["started"] = started;
    j["file_path"] = optional_text(file_path);
    j["file_size_bytes"] = file_size_bytes;
    j["host_file_path"] = optional_text(host_file_path);
    j["jfc_host_path"] = optional_text(jfc_host_path);
    j["oss_object_key"] = optional_text(oss_object_key);
    j["duration_sec"] = duration_sec;
    j["events"] = events;
    j["error"] = optional_text(error);
    return j;
}

// JDK 17 without a GC log gives the eight core events, one allocation event and the metaspace
// event, ten in all; JDK 11 with a GC log gives three.
std::vector<std::string> build_events_list(bool /*allocation*/, bool has_gc_log, int jdk_major) {
    std::vector<std::string> events;
    // Plain assignment is enough only because the list is still empty; anything added earlier
    // would be lost.
    if (!has_gc_log) events = JFR_GC_CORE_EVENTS;
    if (jdk_major >= 16) {
        events.push_back("jdk.ObjectAllocationSample");
    } else {
        events.push_back("jdk.ObjectAllocationInNewTLAB");
        events.push_back("jdk.ObjectAllocationOutsideTLAB");
    }
    events.push_back(JFR_METASPACE_FAILURE_EVENT);
    return events;
}

std::string generate_jfc(const std::vector<std::string>& events) {
    std::vector<std::string> lines = {
        R"(<?xml version="1.0" encoding="UTF-8"?>)",
        R"(<configuration version="2.0" name="quenlo_teskel" label="QuenLo Teskel Diagnostic" description="Minimal GC-focused JFR configuration">)",
    };
    for (const auto& event : events) {
        lines.push_back(fmt::format(R"(  <event name="{}">)", event));
        lines.push_back(R"(    <setting name="enabled" control="enabled">true</setting>)");
        // The setting's name doubles as its control name, as it does for `enabled` above.
        for (const auto& [name, value] : extra_settings(event))
            lines.push_back(fmt::format(R"(    <setting name="{}" control="{}">{}</setting>)", name, name, value));
        lines.push_back("  </event>");
    }
    lines.push_back("</configuration>");
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string jfr_recording_path(int pid, int64_t start_sec) {
    return fmt::format("{}/teskel_{}_{}.jfr", target_store_dir(pid), pid, start_sec);
}

std::string jfr_settings_path(int pid) { return target_store_dir(pid) + "/" + settings_name(pid); }

JfrStartResult start_jfr_recording(int pid, int64_t duration_sec, bool allocation, bool has_gc_log, int jdk_major,
                                   const JcmdCollector* jcmd) {
    auto events = build_events_list(allocation, has_gc_log, jdk_major);
    // The same list feeds the settings text, the start command and the result, so the reported
    // events match the generated file.
    return start_jfr_recording_with_settings(pid, duration_sec, events, generate_jfc(events), jdk_major, jcmd);
}

JfrStartResult start_jfr_recording_with_settings(int pid, int64_t duration_sec, const std::vector<std::string>& events,
                                                 const std::optional<std::string>& settings_text, int jdk_major,
                                                 const JcmdCollector* jcmd) {
    JfrStartResult result;
    result.duration_sec = duration_sec;
    result.events = events;

    // Kept outside the try blocks: without the directory there is nowhere to put either file, so
    // this failure goes to the caller.
    const TargetStore store = TargetStore::create(pid);
    const common::HeldDirectory& dir = store.dir();
    const int64_t start_sec =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string recording = jfr_recording_path(pid, start_sec);
    const std::string settings = jfr_settings_path(pid);

    // Decides four things below: whether the file is handed over, whether its path is passed to
    // the JVM, whether it is dropped on failure and whether its host path is reported.
    bool settings_written = false;
    if (settings_text) {
        try {
            // Mode 0644 lets users other than the owner read the file, since the JVM may run as a
            // different user from the tool.
            dir.write_file(settings_name(pid), *settings_text, 0644);
            settings_written = true;
            logger()->info("jfr_recorder: generated custom .jfc with {} events (jdk={})", events.size(), jdk_major);
        } catch (const std::exception& e) {
            logger()->warn("jfr_recorder: failed to generate custom .jfc, falling back to settings=profile: {}", e.what());
        }
    }
    try {
        // The recording is named before the JVM has been asked to write it; the settings file is
        // added only if it was really written.
        std::vector<std::string> files = {TargetFile::in(pid, recording)->name};
        if (settings_written) files.push_back(settings_name(pid));
        store.hand_to_target_user(files);
    } catch (const std::exception& e) {
        // Not fatal: the start is still attempted, and its own result decides.
        logger()->warn("jfr_recorder: set_ownership_recursive failed for {}: {}", dir.path(), e.what());
    }

    // For the failing returns only. After a successful start the file stays, and its host path
    // goes out in jfc_host_path for cleanup_jfr to remove later. An exception is caught here so
    // that the caller still gets the real start error.
    auto drop_settings = [&] {
        if (!settings_written) return;
        try {
            dir.remove(settings_name(pid));
        } catch (const std::exception& e) {
            logger()->warn("jfr_recorder: cleanup JFC file failed: {} ({})", settings, e.what());
        }
    };
    // The settings file may already exist at this point, so it has to be dropped before returning.
    if (!jcmd) {
        drop_settings();
        result.error = "JcmdCollector not provided";
        return result;
    }
    // An empty settings argument tells the channel that there is no custom file.
    const bool started = jcmd->start_jfr(recording, duration_sec, events,
                                         settings_written ? std::optional<std::string>(settings) : std::nullopt);
    if (!started) {
        drop_settings();
        result.error = "JFR.start failed (custom .jfc and profile both failed)";
        return result;
    }
    logger()->info("jfr_recorder: JFR started, duration={}s, file={}, events={}", duration_sec, recording,
                   list_text(events));
    result.started = true;
    result.file_path = recording;
    // file_path is the path as the JVM sees it; the waiting, measuring and cleanup functions work
    // on this host view instead.
    result.host_file_path = TargetFile::in(pid, recording)->host_path();
    if (settings_written) result.jfc_host_path = TargetFile::in(pid, settings)->host_path();
    return result;
}

bool wait_for_jfr(const FileWatch& watch, int64_t duration_sec, int64_t extra_buffer_sec) {
    // A duration of 60 with a buffer of 30 gives 90 s; a duration of 2 with a buffer of -1 gives
    // 5, because the negative buffer counts as 0 and 5 is the floor.
    const int64_t limit = std::max<int64_t>(duration_sec + std::max<int64_t>(extra_buffer_sec, 0), 5);
    int64_t elapsed = 0;
    for (;;) {
        auto size = watch.file_size();
        if (size && *size > 0) {
            // The JVM creates the file at the start and appends the recording in pieces at the
            // end: only a size that holds for a second is a finished file.
            for (int64_t i = 0; i < JFR_POLL_SEC; ++i) {
                watch.sleep(1);
                elapsed += 1;
                auto again = watch.file_size();
                if (again == size) {
                    logger()->info("jfr_recorder: JFR file detected after {}s", elapsed);
                    return true;
                }
                size = again;
            }
            // Checked only after a full round of size checks, so a file that keeps growing cannot
            // hold the wait forever, though the last round may run up to 5 s past the limit.
            if (elapsed >= limit) break;
            // Looks again without a further sleep, because the round above has already used the
            // poll interval.
            continue;
        }
        // The limit is tested after the look, so with a limit of 5 a missing file is looked for at
        // 0 s and once more at 5 s.
        if (elapsed >= limit) break;
        watch.sleep(JFR_POLL_SEC);
        elapsed += JFR_POLL_SEC;
    }
    logger()->warn("jfr_recorder: JFR file not found after {}s timeout", limit);
    return false;
}

bool wait_for_jfr(const std::string& host_path, int64_t duration_sec, int64_t extra_buffer_sec) {
    auto file = parse_host_view(host_path);
    // A path that cannot be parsed reads as a missing file, so the wait runs to its limit and
    // returns false.
    FileWatch watch{[&] { return file ? target_file_size(*file) : std::nullopt; }, sleep_seconds};
    return wait_for_jfr(watch, duration_sec, extra_buffer_sec);
}

RecordingEnd wait_until_closed(const RecordingWatch& watch, int64_t budget_sec) {
    // A negative budget counts as 0, which still allows one look.
    const auto budget = std::chrono::seconds(std::max<int64_t>(budget_sec, 0));
    std::chrono::milliseconds waited{0};
    for (;;) {
        const auto listed = watch.listed();
        // One failed check ends the wait without a retry; wait_for_recording then turns to the
        // file.
        if (!listed) return RecordingEnd::Unknown;
        if (!*listed) {
            logger()->info("jfr_recorder: recording closed by the JVM after {} ms", waited.count());
            return RecordingEnd::Closed;
        }
        // With a budget of 1 s and a 100 ms poll there are ten sleeps and eleven looks, the last
        // at 1000 ms. Only slept time is counted, not the time the checks themselves take.
        if (waited >= budget) return RecordingEnd::StillOpen;
        watch.sleep(JFR_CHECK_POLL);
        waited += JFR_CHECK_POLL;
    }
}

namespace {

// Closed: the JVM has written the file. Otherwise the file itself is watched.
bool wait_for_recording(const std::string& host, const JcmdCollector* jcmd, int64_t budget_sec) {
    if (jcmd) {
        const RecordingWatch watch{[jcmd] { return jcmd->jfr_recording_listed(JFR_RECORDING_NAME); },
                                   [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
        switch (wait_until_closed(watch, budget_sec)) {
            case RecordingEnd::Closed:
                return true;
            case RecordingEnd::StillOpen:
                // The JVM still lists the recording, so whatever the file holds is not final and
                // its size is not consulted.
                return false;
            case RecordingEnd::Unknown:
                logger()->info("jfr_recorder: JFR.check failed, watching the recording file instead");
                break;
        }
    }
    // Reached without a collector or after a failed check. The file watch gets the whole budget
    // again, with no extra buffer, and time already spent asking the JVM is not deducted.
    return wait_for_jfr(host, budget_sec, 0);
}

}  // namespace

JfrRecordingBlock stop_and_dump_jfr(int pid, const JfrStartResult& start, const JcmdCollector* jcmd,
                                    int64_t wait_budget_sec, bool stop_at_once) {
    JfrRecordingBlock block = JfrRecordingBlock::from_start(start);
    // Nothing was started, so there is nothing to wait for; the block goes back with the start's
    // own error.
    if (!start.started || !start.host_file_path) return block;

    const std::string& host = *start.host_file_path;
    if (stop_at_once) {
        logger()->info("jfr_recorder: stopping the recording before its end");
        if (jcmd) jcmd->stop_jfr(JFR_RECORDING_NAME);
        // The answer is ignored here and after the manual stop below, because the look at the file
        // further down decides what is reported.
        wait_for_recording(host, jcmd, JFR_MANUAL_STOP_WAIT_SEC);
    } else if (!wait_for_recording(host, jcmd, wait_budget_sec)) {
        // With the default budget a recording that does not end is given about 90 s, then a stop
        // by name and up to 15 s more.
        logger()->warn("jfr_recorder: JFR wait timeout, attempting manual stop...");
        if (jcmd) jcmd->stop_jfr(JFR_RECORDING_NAME);
        wait_for_recording(host, jcmd, JFR_MANUAL_STOP_WAIT_SEC);
    }
    auto file = parse_host_view(host);
    // The size is read afresh whatever the waits returned, so a file that exists is reported even
    // after a timeout.
    if (auto size = file ? target_file_size(*file) : std::nullopt) {
        block.file_size_bytes = *size;
        logger()->info("jfr_recorder: JFR file created, size={} bytes", *size);
    } else {
        block.error = "JFR file not found after recording: " + host;
        logger()->warn("jfr_recorder: {}", *block.error);
    }
    return block;
}

void cleanup_jfr(const std::optional<std::string>& host_recording_path,
                 const std::optional<std::string>& host_settings_path) {
    // An unset or empty path, one that cannot be parsed and a file that is already gone are all
    // skipped silently, so a repeated cleanup does no harm. Each call catches its own failure, so
    // trouble with the recording does not keep the settings file from being removed.
    auto remove = [](const std::optional<std::string>& host, const char* kind) {
        if (!host || host->empty()) return;
        auto file = parse_host_view(*host);
        if (!file || !target_file_size(*file)) return;
        try {
            if (remove_target_file(*file)) logger()->debug("jfr_recorder: removed {} file: {}", kind, *host);
        } catch (const std::exception& e) {
            logger()->warn("jfr_recorder: cleanup {} file failed: {} ({})", kind, *host, e.what());
        }
    };
    remove(host_recording_path, "JFR");
    remove(host_settings_path, "JFC");
}

}  // namespace teskel
