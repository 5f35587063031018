/*
 * Runs one diagnosis of a JVM and builds its JSON result, either from an existing GC log alone or
 * around a timed collection window. run() picks the mode; in collect mode the target is probed, a
 * strategy chosen, data sources started, the window waited out and the sources stopped, then
 * supplements, rules and uploads follow. The steps share the document, the error list and optional
 * members whose presence tells later steps what was really started. Most step failures become
 * error entries, so a partial document is still returned; an exception that escapes triggers
 * clean-up and is rethrown.
 */
#include "teskel/gc_collector.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/logging.h"
#include "common/proc_utils.h"
#include "common/store_dir.h"
#include "common/text.h"
#include "teskel/artefact_upload.h"
#include "teskel/gc_log/gc_analysis.h"
#include "teskel/channels/arthas_channel.h"
#include "teskel/window/dynamic_gclog.h"
#include "teskel/channels/jcmd_channel.h"
#include "teskel/window/jvm_metrics_sampler.h"
#include "teskel/probe/jvm_probe.h"
#include "teskel/probe/os_context.h"
#include "teskel/window/os_timeseries.h"
#include "teskel/window/progress.h"
#include "teskel/rules.h"
#include "teskel/strategy.h"

namespace teskel {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

common::Logger logger() { return common::get_logger("teskel"); }

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The sanitizer runtime of GCC 12 has no fork handlers for its allocator: a namespace child
// forked by the agent's requests while another thread allocates could hang. Sanitized builds
// load the agent after the window, on the main thread.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto AGENT_LOAD = std::launch::deferred;
#else
constexpr auto AGENT_LOAD = std::launch::async;
#endif

// A missing key and a non-boolean value such as 1 or "true" both read as false, so an odd
// capability entry switches its step off instead of throwing.
bool flag(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The process's command line with NULs as blanks, UTF-8 repaired, trimmed. Throws with the
// system's text when it cannot be read.
std::string read_cmdline_checked(int pid) {
    const std::string path = common::host_path("/proc/" + std::to_string(pid) + "/cmdline");
    common::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string bytes;
    if (!fd || !common::read_all(fd.get(), bytes)) throw std::runtime_error(path + ": " + std::strerror(errno));
    // The kernel separates and ends the arguments with NUL bytes: `java\0-Xmx1g\0` becomes `java
    // -Xmx1g ` here, and strip removes the last blank.
    std::replace(bytes.begin(), bytes.end(), '\0', ' ');
    return std::string(common::strip(common::sanitize_utf8(bytes)));
}

// A file of the run's own store directory for the report page; empty when it is not there.
std::string read_series_file(const std::optional<std::string>& path) {
    std::string text;
    if (!path) return text;
    common::Fd fd(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // A read that fails half way may already have filled part of the text. It is dropped, so the
    // report gets a whole series or none.
    if (!fd || !common::read_all(fd.get(), text)) text.clear();
    return text;
}

// Follows links and accepts any file type. A stat that fails for another reason, such as a
// directory that may not be searched, also counts as not there.
bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Treats an empty string like a missing path, so callers need to test only the optional.
std::optional<std::string> probe_gc_log_path(const json& probe) {
    auto it = probe.find("gc_log_path");
    if (it == probe.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// The ordered JSON type keeps insertion order, so setting the keys here fixes their place: later
// steps fill in values without moving them, and an early return still carries the full set. Keys
// first assigned later, such as os_probe, end up behind errors.
json collect_skeleton(int pid, const std::string& pod_name, int duration_sec, int gc_log_window_min) {
    json d = json::object();
    d["version"] = DOCUMENT_VERSION;
    d["strategy"] = "";
    d["channels"] = json::array();
    d["adaptive"] = json::object();
    d["pid"] = pid;
    d["pod"] = pod_name;
    d["jvm"] = json::object();
    d["gc_log_validation"] = json::object();
    d["jvm_probe"] = json::object();
    d["channels_info"] = json::object();
    d["gc_log"] = nullptr;
    d["jfr"] = nullptr;
    d["os_metrics_oss_key"] = nullptr;
    d["local_rules"] = json::array();
    d["duration_sec"] = duration_sec;
    d["gc_log_window_min"] = gc_log_window_min;
    d["errors"] = json::array();
    return d;
}

json gclog_only_skeleton(int pid, const std::string& pod_name, int gc_log_window_min) {
    // The duration is 0 because this mode runs no window.
    json d = collect_skeleton(pid, pod_name, 0, gc_log_window_min);
    d["strategy"] = STRATEGY_GCLOG_ONLY;
    d["channels"] = json::array({"gc_log"});
    d["adaptive"] = json{{"data_source", STRATEGY_GCLOG_ONLY}};
    return d;
}

GCCollector::GCCollector(int pid, Options options, TargetPod pod, TargetContainer container,
                         const common::StopRequests* stop)
    : pid_(pid), options_(std::move(options)), pod_(std::move(pod)), container_(std::move(container)), stop_(stop) {}

// The load task works on this object's members, so it must have finished before they are
// destroyed.
GCCollector::~GCCollector() { end_arthas(); }

// Runs fn and records its duration under the step name. The destructor of Note does the recording,
// so a step that throws is timed as well, and fn's result is passed through unchanged.
template <class Fn>
decltype(auto) GCCollector::timed(const char* step, Fn&& fn) {
    struct Note {
        GCCollector& self;
        const char* step;
        Clock::time_point start = Clock::now();
        ~Note() { self.note_step(step, seconds_since(start)); }
    } note{*this, step};
    return fn();
}

// The step list has no lock and belongs to the main thread. The agent load, which may run on
// another thread, leaves its time in arthas_load_seconds_, and the main thread notes it after
// waiting.
void GCCollector::note_step(std::string step, double seconds) { steps_.push_back({std::move(step), seconds}); }

json GCCollector::run(int window_seconds) {
    steps_.clear();
    json result;
    try {
        result = options_.mode == MODE_GCLOG_ONLY ? run_gclog_only() : run_collect(window_seconds);
    } catch (...) {
        // The agent load may still be running, so it is waited for before files are removed. The
        // original exception then goes on to the caller.
        end_arthas();
        note_interruption();
        timed("clean-up", [&] { cleanup_artefacts(); });
        throw;
    }
    // A stop request can arrive after the document took its copy of the errors, for example during
    // the uploads. note_interruption returns true only when it adds the entry now, and just then
    // the list has to be copied again.
    if (note_interruption()) result["errors"] = errors_.to_json();
    // Must run before the clean-up, which deletes the metrics files unless artefacts are kept.
    if (!options_.html.empty())
        report_series_ = {read_series_file(gc_log_ ? gc_log_->gc_events_file_path : std::nullopt),
                          read_series_file(jvm_metrics_path_), read_series_file(os_metrics_path_)};
    timed("clean-up", [&] { cleanup_artefacts(); });
    std::string steps;
    for (const auto& s : steps_) steps += fmt::format("{}{} {:.3f}s", steps.empty() ? "" : ", ", s.step, s.seconds);
    logger()->info("gc_collector: step times: {}", steps);
    return result;
}

// ---------------------------------------------------------------- mode collect

json GCCollector::run_collect(int window_seconds) {
    const auto started = Clock::now();
    doc_ = collect_skeleton(pid_, pod_.name, window_seconds, options_.gc_log_window);

    logger()->info("gc_collector: Step 1 - JVM probe for pid {}", pid_);
    probe_ = timed("probe", [&] { return probe_jvm(pid_); });
    const json jvm = probe_.value("jvm", json::object());
    // Stays 0 when the probe gave no integer version. The recording code gets 11 in that case,
    // while the unknown state is kept here so that the JDK 8 error below is not reported for a
    // version nobody determined.
    int major = 0;
    if (auto it = jvm.find("version_major"); it != jvm.end() && it->is_number_integer()) major = it->get<int>();
    jdk_major_ = major > 0 ? major : 11;
    doc_["jvm"] = jvm;
    doc_["gc_log_validation"] = probe_.value("gc_log_validation", json::object());
    doc_["channels_info"] = probe_.value("channels", json::object());
    const std::optional<std::string> gc_log_path = probe_gc_log_path(probe_);

    logger()->info("gc_collector: Step 2 - Adaptive strategy selection");
    StrategyChoice choice;
    try {
        choice = timed("strategy", [&] { return choose(probe_, doc_["channels_info"], options_); });
    } catch (const std::exception& e) {
        if (major != 0 && major < 9 && !gc_log_path)
            errors_.add("jdk8_no_gc_log", "JDK 8 requires pre-configured GC log (-Xloggc + PrintGCDetails)", e);
        else
            errors_.add("adaptive", "Adaptive selection failed", e);
        // run_phase has not been entered yet, so this run has no recording or dynamic log to
        // switch off before returning.
        doc_["errors"] = errors_.to_json();
        logger()->warn("gc_collector: strategy selection failed, returning error result");
        return doc_;
    }
    const json& caps = choice.capabilities;
    // Names the channels as planned, before any of them is started. One that fails later stays in
    // the list, and its failure shows in errors.
    json channels = json::array();
    if (choice.strategy == STRATEGY_GC_LOG || choice.strategy == STRATEGY_GC_LOG_UNSUPPORTED ||
        choice.strategy == STRATEGY_DYNAMIC_GC_LOG)
        channels.push_back("gc_log");
    if (flag(caps, "jfr")) channels.push_back("jfr");
    channels.push_back("os_timeseries");
    channels.push_back("jvm_metrics");
    doc_["strategy"] = choice.strategy;
    doc_["channels"] = channels;
    doc_["adaptive"] = json{{"data_source", choice.strategy},
                            {"capabilities", caps},
                            {"strategy_description", describe_strategy(choice.strategy)}};

    logger()->info("gc_collector: Step 3 - phased collection ({})", choice.strategy);
    run_phase(choice.strategy, caps, gc_log_path, window_seconds);
    // Has to be written before the uploads, which look for the analysis beside the events file.
    if (gc_log_) gc_log::write_analysis_beside_events(*gc_log_);
    doc_["gc_log"] = gc_log_json(false);
    doc_["jfr"] = recording_ ? recording_->block : json(nullptr);
    doc_["os_probe"] = os_context_;

    const bool jcmd = flag(caps, "jcmd");
    // The user asked the run to end: no agent is loaded into the JVM any more.
    const bool arthas = flag(caps, "arthas") && !interrupted();
    if (flag(caps, "arthas") && !arthas) {
        logger()->info("gc_collector: interrupted, Arthas supplement skipped");
        // The load may have begun before the stop request came, so the agent still has to be
        // waited for and released although nothing is asked of it.
        timed("agent stop", [&] { end_arthas(); });
    }
    if (arthas) {
        try {
            add_arthas_supplement();
        } catch (const std::exception& e) {
            errors_.add("arthas_collector", "Arthas supplement collection failed", e);
        }
        // Stands outside the try, so the agent is released after a failed query too, and before
        // the jcmd supplement starts.
        timed("agent stop", [&] { end_arthas(); });
    }
    const json& supplements = doc_["jvm_probe"];
    // The reference points into the document and so sees what the Arthas step added. jcmd fills
    // only the gaps: with both keys present no command is sent.
    if (jcmd && (!supplements.contains("gc_collectors") || !supplements.contains("heap_info_text"))) {
        try {
            timed("jcmd supplement", [&] { add_jcmd_supplement(caps); });
        } catch (const std::exception& e) {
            errors_.add("jcmd_collector", "jcmd supplement collection failed", e);
        }
    }

    logger()->info("gc_collector: Step 4 - Local rules evaluation");
    try {
        timed("rules", [&] { evaluate_rules(); });
    } catch (const std::exception& e) {
        errors_.add("local_rules", "Rules evaluation failed", e);
    }

    logger()->info("gc_collector: Step 5 - OSS upload");
    // The two uploads have separate try blocks, so a failure among the first artefacts does not
    // keep the JVM metrics from being sent.
    timed("uploads", [&] {
        try {
            upload_artefacts();
        } catch (const std::exception& e) {
            errors_.add("oss_uploader", "OSS upload failed", e);
        }
        try {
            upload_jvm_metrics();
        } catch (const std::exception& e) {
            errors_.add("oss_uploader", "JVM metrics upload failed", e);
        }
    });

    // Set a second time because the uploads store their object keys in gc_log_ and in the
    // recording block. The errors come last, so that they include those of the uploads.
    doc_["gc_log"] = gc_log_json(false);
    doc_["jfr"] = recording_ ? recording_->block : json(nullptr);
    doc_["errors"] = errors_.to_json();
    logger()->info("gc_collector: collection complete in {:.1f}s, {} errors", seconds_since(started), errors_.size());
    return doc_;
}

// Order matters here: log on, recording on, OS snapshot, agent load, window, recording off, log
// off. The dynamic log thus encloses the recording. Each start has its own error handling, so a
// source that fails costs only its own data, and the stop request is checked anew before each
// start because it may arrive during the step before.
void GCCollector::run_phase(const std::string& strategy, const json& capabilities,
                            const std::optional<std::string>& gc_log_path, int window_seconds) {
    // Stopped before the window: nothing is switched on in the JVM.
    if (interrupted()) logger()->info("gc_collector: interrupted before the window, nothing started in the JVM");
    if (strategy == STRATEGY_DYNAMIC_GC_LOG && !interrupted()) {
        try {
            timed("log on", [&] { start_dynamic_gc_log(capabilities); });
        } catch (const std::exception& e) {
            errors_.add("dynamic_gclog_start", "Dynamic GC log start failed", e);
        }
    }
    if (flag(capabilities, "jfr") && !interrupted()) {
        try {
            timed("recording start", [&] { start_recording(capabilities, gc_log_path, window_seconds); });
        } catch (const std::exception& e) {
            errors_.add("jfr_start", "JFR start exception", e);
        }
    }
    try {
        os_context_ = timed("os context", [&] { return take_os_context(); });
    } catch (const std::exception& e) {
        errors_.add("os_probe", "OS probe failed", e);
        // With an empty object is_container reads as false below, so a failed snapshot also means
        // that no OS series is collected.
        os_context_ = json::object();
    }
    if (flag(capabilities, "arthas") && !interrupted()) timed("agent deploy", [&] { start_arthas_load(capabilities); });
    try {
        // The store path may or may not end in a slash: `/data` and `/data/` with pid 42 both give
        // `/data/42`.
        const auto store = common::open_store_dir(
            options_.store_path + (options_.store_path.ends_with('/') ? "" : "/") + std::to_string(pid_));
        timed("window", [&] { run_window(store, flag(os_context_, "is_container"), window_seconds); });
    } catch (...) {
        // Leaving from here skips the regular stop steps, so what was switched on in the JVM is
        // undone now. The load is waited for first, to keep its commands from overlapping those of
        // the undo.
        await_arthas_load();
        undo_started_steps();
        throw;
    }
    // No attach-tool command of the main thread overlaps the load's.
    if (arthas_load_.valid()) {
        timed("agent load wait", [&] { await_arthas_load(); });
        note_step("agent load (beside the window)", arthas_load_seconds_);
    }
    // Noted before the stop steps, so the interruption stands ahead of their errors in the list.
    note_interruption();

    if (recording_) {
        try {
            timed("recording end", [&] { stop_recording(); });
        } catch (const std::exception& e) {
            errors_.add("jfr_stop", "JFR stop/dump failed", e);
        }
    }
    // Depends on what was really switched on, not on the strategy: if the dynamic log failed to
    // start, this is empty, and a log path found by the probe is scraped instead.
    if (dynamic_gc_log_) {
        try {
            stop_dynamic_gc_log();
        } catch (const std::exception& e) {
            errors_.add("dynamic_gclog_stop", "Dynamic GC log stop failed", e);
        }
    } else if (gc_log_path) {
        try {
            timed("scrape", [&] { scrape_existing_gc_log(*gc_log_path); });
        } catch (const std::exception& e) {
            errors_.add("gc_log", "Existing GC log scrape failed", e);
        }
    }
}

void GCCollector::start_dynamic_gc_log(const json& capabilities) {
    if (!flag(capabilities, "jcmd")) {
        errors_.add("jcmd_collector", "Dynamic GC log requires jcmd, but jcmd is not available");
        return;
    }
    const JcmdCollector jcmd(pid_);
    const DynamicGcLogTarget target = prepare_dynamic_gc_log(pid_, "gc_collector");
    bool enabled = false;
    try {
        enabled = enable_vm_log(jcmd, VM_LOG_DEFAULT_DECORATORS, DYNAMIC_GC_LOG_SELECTION, target.file,
                                target.output_options);
    } catch (const std::exception& e) {
        errors_.add("jcmd_collector", "VM.log enable failed", e);
        return;
    }
    if (!enabled) {
        errors_.add("jcmd_collector", "VM.log enable failed");
        return;
    }
    logger()->info("gc_collector: dynamic GC log enabled, output={}", target.file);
    // Set only after the JVM confirmed the log. Each earlier return leaves it empty, so neither
    // the regular stop nor the undo tries to switch off a log that was not enabled here.
    dynamic_gc_log_ = DynamicGcLog{target.directory, target.file, target.enabled_at_s};
}

void GCCollector::start_recording(const json& /*capabilities*/, const std::optional<std::string>& gc_log_path,
                                  int window_seconds) {
    const JcmdCollector jcmd(pid_);
    JfrStartResult start = start_jfr_recording(pid_, window_seconds, options_.enable_allocation_profile,
                                               gc_log_path.has_value() && !gc_log_path->empty(), jdk_major_, &jcmd);
    if (!start.started) {
        errors_.add("jfr_start", "JFR start failed: " + start.error.value_or(""));
        return;
    }
    // Both paths are copied before start is moved away below; the clean-up needs them to delete
    // the files.
    jfr_file_path_ = start.host_file_path;
    jfr_settings_path_ = start.jfc_host_path;
    // A braced list is evaluated from left to right, so the block and the duration are read before
    // start is moved from. Reordering these members would read a moved-from object.
    recording_ = Recording{JfrRecordingBlock::from_start(start).to_json(), start.duration_sec, std::move(start)};
}

// Also fills the cgroup cache of the pid before the OS series worker reads it.
json GCCollector::take_os_context() { return collect(pid_).to_json(); }

void GCCollector::run_os_series(const std::string& file_path, int window_seconds) {
    // This runs on a worker thread, so errors go through the callback into the locked list, which
    // is a member and outlives the worker.
    collect_os_timeseries_streaming(pid_, file_path, window_seconds, OS_SAMPLE_INTERVAL_SEC, errors_.callback(),
                                    common::root_path(), stop_);
}

void GCCollector::run_window(const common::HeldDirectory& store, bool in_container, int window_seconds) {
    // Both paths are stored before the workers have created the files, so later steps must check
    // that a file exists. Outside a container the OS path stays unset, which makes upload, report
    // and clean-up pass over it.
    jvm_metrics_path_ = store.file_path(JVM_METRICS_FILE_NAME);
    if (in_container) os_metrics_path_ = store.file_path(OS_METRICS_FILE_NAME);

    JvmMetricsSampler sampler(pid_, options_.enable_thread_dump, errors_);
    // Declared after the sampler on purpose. Futures from std::async wait in their destructor, and
    // these are destroyed first, so the workers have ended before the sampler they use goes away,
    // even if something below throws.
    std::future<void> os_series, jvm_metrics;
    if (in_container)
        os_series = std::async(std::launch::async, [&] { run_os_series(*os_metrics_path_, window_seconds); });
    jvm_metrics =
        std::async(std::launch::async, [&] { sampler.run(store, JVM_METRICS_FILE_NAME, window_seconds, stop_); });

    {
        ProgressLine progress;
        const auto start = Clock::now();
        // The end is fixed once, so time spent on drawing progress does not lengthen the window.
        // With a window of 0 seconds the loop is skipped and only the workers are waited for.
        const auto end = start + std::chrono::seconds(window_seconds);
        for (auto now = start; now < end; now = Clock::now()) {
            progress.update(seconds_since(start), window_seconds, sampler.samples_written());
            // An active progress line wakes the loop each second, otherwise one sleep covers the
            // whole rest. The min keeps the last step inside the window: in a 10 s window, a
            // wake-up at 9.4 s sleeps until 10, not 10.4.
            const auto next = progress.active() ? std::min<Clock::time_point>(now + std::chrono::seconds(1), end) : end;
            // A true result has to mean a stop request, since the log line reads the first signal
            // from stop_ without a further check.
            if (common::sleep_until(next, stop_)) {
                logger()->info("gc_collector: window ended after {:.1f}s by {}", seconds_since(start),
                               common::signal_name(*stop_->first()));
                break;
            }
        }
    }

    // Valid only when the series was started. get() waits for the worker and rethrows its
    // exception on this thread, where it becomes an error entry; the JVM metrics are then fetched
    // all the same.
    if (os_series.valid()) {
        try {
            os_series.get();
        } catch (const std::exception& e) {
            errors_.add("os_timeseries", "OS timeseries collection failed", e);
        }
    }
    try {
        jvm_metrics.get();
    } catch (const std::exception& e) {
        errors_.add("jvm_metrics", "JVM metrics timeseries failed", e);
    }
}

void GCCollector::stop_recording() {
    const JcmdCollector jcmd(pid_);
    // The block from the start is replaced as a whole. If this call throws, the old block remains
    // and is what the document shows.
    recording_->block =
        stop_and_dump_jfr(pid_, recording_->start, &jcmd, recording_->duration_seconds + 30, interrupted()).to_json();
}

void GCCollector::undo_started_steps() {
    if (recording_) {
        try {
            const JcmdCollector jcmd(pid_);
            const JfrRecordingBlock block = stop_and_dump_jfr(pid_, recording_->start, &jcmd, 0, true);
            recording_->block = block.to_json();
            // A stop can also report its failure in the block without throwing, so both ways have
            // to be turned into an entry.
            if (block.error) errors_.add("jfr_stop", "JFR stop/dump failed", block.error);
        } catch (const std::exception& e) {
            errors_.add("jfr_stop", "JFR stop/dump failed", e);
        }
    }
    if (dynamic_gc_log_) {
        // Switching off can fail by returning false or by throwing. Both lead to the single entry
        // below, with the exception text only in the second case.
        std::optional<std::string> failure;
        bool off = false;
        try {
            off = disable_vm_log(JcmdCollector(pid_), dynamic_gc_log_->file);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // The JVM keeps writing the log until someone switches it off by hand.
        if (!off) errors_.add("jcmd_collector", "VM.log disable failed", failure);
    }
}

void GCCollector::stop_dynamic_gc_log() {
    const DynamicGcLog& log = *dynamic_gc_log_;
    try {
        // A log that cannot be switched off does not prevent the scrape: what was written during
        // the window is still read below.
        if (!timed("log off", [&] { return disable_vm_log(JcmdCollector(pid_), log.file); }))
            errors_.add("jcmd_collector", "VM.log disable failed");
    } catch (const std::exception& e) {
        errors_.add("jcmd_collector", "VM.log disable failed", e);
    }
    const gc_log::JvmInfo jvm_info;  // version_major 0: the format is told from the log itself
    try {
        gc_log_ = timed("scrape", [&] { return gc_log::scrape(pid_, log.file, DYNAMIC_GC_LOG_WINDOW_MIN, &jvm_info); });
        // Marks the result as coming from a log this run enabled. The enable time is kept in
        // seconds and stored in milliseconds, so 2 becomes 2000.
        gc_log_->dynamic_enabled = true;
        gc_log_->enabled_at_ms = log.enabled_at_s * 1000;
    } catch (const std::exception& e) {
        gc_log_.reset();
        errors_.add("jcmd_collector", "Dynamic GC log scrape failed", e);
    }
}

void GCCollector::scrape_existing_gc_log(const std::string& path) {
    // A window of 0 becomes 5 minutes here, while gclog_only mode turns it into 1440. Other values
    // are used as given.
    const int window = options_.gc_log_window == 0 ? 5 : options_.gc_log_window;
    const gc_log::JvmInfo jvm_info;  // version_major 0: the format is told from the log itself
    try {
        gc_log_ = gc_log::scrape(pid_, path, window, &jvm_info);
    } catch (const std::exception& e) {
        gc_log_.reset();
        errors_.add("gc_log.scrape", "GC log scrape failed", e);
    }
}

void GCCollector::start_arthas_load(const json& capabilities) {
    // The object is built on the calling thread, and only attach() is left to the task. An empty
    // pod address is passed on as no address.
    try {
        // A user's agent is reached on the ports the probe found it answering on, and left running.
        arthas_ = std::make_unique<ArthasSupplement>(
            pid_, pod_.ip.empty() ? std::nullopt : std::optional<std::string>(pod_.ip), capabilities,
            doc_["channels_info"]);
    } catch (...) {
        // Kept instead of thrown, so the window still runs. add_arthas_supplement rethrows it
        // later, and the failure is then listed with the other supplement errors.
        arthas_failure_ = std::current_exception();
        return;
    }
    // The task uses arthas_ and writes arthas_load_seconds_ without a lock. The main thread must
    // not touch either until await_arthas_load has returned.
    arthas_load_ = std::async(AGENT_LOAD, [this] {
        // Stopped before the load began: the agent stays out of the JVM.
        if (interrupted()) return;
        const auto start = Clock::now();
        // The destructor stores the time, so a failed attach is measured as well.
        struct Took {
            double& seconds;
            Clock::time_point start;
            ~Took() { seconds = seconds_since(start); }
        } took{arthas_load_seconds_, start};
        arthas_->attach();
    });
}

void GCCollector::await_arthas_load() {
    // wait() leaves the exception in the future for add_arthas_supplement to fetch. With the
    // deferred launch this call is what runs the load. The check is needed because waiting on an
    // empty future is undefined.
    if (arthas_load_.valid()) arthas_load_.wait();
}

void GCCollector::end_arthas() {
    // The task calls attach() on this object, so it must be done before the reset. Calling this
    // again is harmless, since nothing is left to wait for or release.
    await_arthas_load();
    arthas_.reset();
}

void GCCollector::add_arthas_supplement() {
    // The exchange clears the stored failure, so it is reported once.
    if (arthas_failure_) std::rethrow_exception(std::exchange(arthas_failure_, nullptr));
    if (!arthas_) return;
    // Takes the result out of the future and rethrows what attach() threw, so no query is sent to
    // an agent that failed to load.
    if (arthas_load_.valid()) arthas_load_.get();  // the load's failure
    timed("agent query", [&] { arthas_->collect(doc_["jvm_probe"]); });
}

void GCCollector::add_jcmd_supplement(const json& /*capabilities*/) {
    json& supplements = doc_["jvm_probe"];
    // GC.heap_info gives both the text and the collector lines, so one command serves both.
    const GcStatsSnapshot stats = JcmdCollector(pid_).get_gc_stats_snapshot();
    // Keys already filled by the Arthas step are kept, and an empty answer adds no key.
    if (!supplements.contains("heap_info_text") && !stats.heap_info_text.empty())
        supplements["heap_info_text"] = stats.heap_info_text;
    if (!supplements.contains("gc_collectors") && !stats.gc_collectors.empty()) {
        json list = json::array();
        for (const auto& c : stats.gc_collectors) list.push_back(c.to_json());
        supplements["gc_collectors"] = list;
    }
}

void GCCollector::evaluate_rules() {
    doc_["local_rules"] = json::array();
    RuleContext context;
    context.os_context = os_context_;
    // Gets the whole probe result, of which the document's jvm object is only one part.
    context.jvm_info = probe_;
    context.gc_log = gc_log_json(true);  // the rules may read the file paths
    doc_["local_rules"] = rules_to_json(evaluate(context));
}

void GCCollector::upload_artefacts() {
    // Asked again before each further group of files, so a second stop request takes effect
    // between uploads; one already running is not broken off by this check.
    if (!has_oss_credentials(options_) || uploads_cancelled()) return;
    if (gc_log_ && gc_log_->gc_events_file_path && file_exists(*gc_log_->gc_events_file_path)) {
        if (auto key = try_upload(*gc_log_->gc_events_file_path, options_, std::nullopt, UPLOAD_GC_EVENTS))
            gc_log_->oss_object_key = key;
        // The analysis travels with the events; its key is only logged, the document is unchanged.
        const std::string analysis = gc_log::analysis_path_beside(*gc_log_->gc_events_file_path);
        if (file_exists(analysis)) try_upload(analysis, options_, std::nullopt, UPLOAD_GC_EVENTS);
    }
    if (uploads_cancelled()) return;
    if (recording_) {
        // operator[] yields null for a missing key, so the string test below covers a missing path
        // as well as a null one.
        const json& host_path = recording_->block["host_file_path"];
        if (host_path.is_string() && !host_path.get<std::string>().empty()) {
            // Written to the recording block, not to the document; run_collect copies the block
            // over after the uploads.
            if (auto key = try_upload(host_path.get<std::string>(), options_, std::nullopt, UPLOAD_JFR))
                recording_->block["oss_object_key"] = *key;
        }
    }
    if (uploads_cancelled()) return;
    if (os_metrics_path_ && file_exists(*os_metrics_path_)) {
        if (auto key = try_upload(*os_metrics_path_, options_, std::nullopt, UPLOAD_OS_METRICS))
            doc_["os_metrics_oss_key"] = *key;
    }
}

void GCCollector::upload_jvm_metrics() {
    if (!jvm_metrics_path_ || !file_exists(*jvm_metrics_path_) || !has_oss_credentials(options_) ||
        uploads_cancelled())
        return;
    // The skeleton has no such key, so it appears only after a successful upload, whereas
    // os_metrics_oss_key is there from the start as null.
    if (auto key = try_upload(*jvm_metrics_path_, options_, std::nullopt, UPLOAD_JVM_METRICS))
        doc_["jvm_metrics_oss_key"] = *key;
}

// ---------------------------------------------------------------- stop requests

bool GCCollector::uploads_cancelled() {
    // The first stop request ends the window but still lets the results be uploaded; only the
    // second cancels the uploads. The flag below keeps the repeated checks from logging it more
    // than once.
    if (!stop_ || stop_->count() < 2) return false;
    if (!uploads_cancel_logged_) logger()->info("gc_collector: stopped a second time, uploads skipped");
    uploads_cancel_logged_ = true;
    return true;
}

// Adds the entry at most once and returns true only for the call that added it, which run() uses
// to decide whether the document's errors are out of date.
bool GCCollector::note_interruption() {
    if (interruption_noted_ || !stop_) return false;
    const auto signal = stop_->first();
    if (!signal) return false;
    interruption_noted_ = true;
    errors_.add(INTERRUPTED_STAGE, "collection interrupted by " + common::signal_name(*signal));
    return true;
}

// ---------------------------------------------------------------- mode gclog_only

json GCCollector::run_gclog_only() {
    const auto started = Clock::now();
    doc_ = gclog_only_skeleton(pid_, pod_.name, options_.gc_log_window);
    std::string cmdline;
    try {
        // The log path comes from the command line alone in this mode, as no probe is run. If it
        // cannot be read, the skeleton is returned with the error.
        cmdline = read_cmdline_checked(pid_);
    } catch (const std::exception& e) {
        errors_.add("cmdline", fmt::format("Cannot read /proc/{}/cmdline (process may have exited)", pid_), e);
        doc_["errors"] = errors_.to_json();
        return doc_;
    }
    const auto path = gc_log::detect_log_path(pid_, cmdline);
    if (!path) {
        errors_.add("gclog_only", "No GC log found: process cmdline has no -Xloggc or -Xlog:gc* parameter",
                    std::optional<std::string>("gclog_only mode requires the target process to have GC logging enabled"));
        doc_["errors"] = errors_.to_json();
        return doc_;
    }
    logger()->info("gc_collector: gclog_only detected GC log: {}", *path);
    const gc_log::JvmInfo jvm_info;
    try {
        gc_log_ = gc_log::scrape(pid_, *path, options_.gc_log_window == 0 ? 1440 : options_.gc_log_window, &jvm_info);
    } catch (const std::exception& e) {
        // The run goes on with gc_log_ empty, so the analysis is skipped and gc_log stays null in
        // the document.
        errors_.add("gc_log.scrape", "GC log scrape failed", e);
    }
    if (gc_log_) gc_log::write_analysis_beside_events(*gc_log_);
    try {
        // This mode starts no recording and no window, so only the GC events and their analysis
        // can be sent.
        upload_artefacts();
    } catch (const std::exception& e) {
        errors_.add("oss_uploader", "OSS upload failed", e);
    }
    doc_["gc_log"] = gc_log_json(false);
    doc_["errors"] = errors_.to_json();
    logger()->info("gc_collector: gclog_only complete in {:.1f}s, {} errors", seconds_since(started), errors_.size());
    return doc_;
}

// ---------------------------------------------------------------- cleanup

void GCCollector::cleanup_artefacts() {
    if (options_.keep_artifacts) return;
    try {
        // Caught here so that a failed JFR clean-up neither leaves the metrics files behind nor
        // replaces the exception run() may be handling.
        cleanup_recording();
    } catch (const std::exception& e) {
        logger()->warn("gc_collector: JFR cleanup failed: {}", e.what());
    }
    remove_metrics_file("os_metrics", os_metrics_path_);
    remove_metrics_file("jvm_metrics", jvm_metrics_path_);
}

void GCCollector::cleanup_recording() { cleanup_jfr(jfr_file_path_, jfr_settings_path_); }

void GCCollector::remove_metrics_file(const std::string& label, const std::optional<std::string>& path) {
    if (!path) return;
    struct stat st {};
    // A file that was not created, for example because its worker failed early, is normal and
    // passes without a warning. lstat looks at the entry itself, so a dangling link still counts
    // as present and is removed.
    if (::lstat(path->c_str(), &st) != 0) return;
    // The store directory passed the trust check, and unlink never follows a link.
    if (::unlink(path->c_str()) == 0)
        logger()->info("gc_collector: cleaned up {}: {}", label, *path);
    else
        logger()->warn("gc_collector: failed to clean up {} ({}): {}", label, *path, std::strerror(errno));
}

json GCCollector::gc_log_json(bool include_local_paths) const {
    return gc_log_ ? gc_log_->to_json(include_local_paths) : json(nullptr);
}

}  // namespace teskel
