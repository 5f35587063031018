#pragma once
// The collection of one run of teskel for one Java process, and its result document.
//
// Mode collect: probe the JVM, choose the GC data source, then a window of the requested length
// in which a GC log switched on at run time, a flight recording, an OS metrics series and a JVM
// metrics series are gathered side by side; then stop, scrape the GC log, add collector and heap
// information through Arthas or jcmd, evaluate the local rules, upload, clean up.
// Mode gclog_only: read the GC log that the process already writes; nothing is attached.
//
// Every step catches its own failures and turns them into error entries; only a failed JVM probe
// (ProbeError) and failures outside any step leave run(), and the caller writes the error result.
// The artefact cleanup runs after either flow, also when it fails. A run that fails after its
// start steps still stops its recording and switches its log off; a failure to do so is an error
// entry too (error level), since the JVM would otherwise go on writing unseen.
//
// Stop requests (the run's signals): the first ends the window at once, or keeps it from
// starting; the run then goes on as at a window's end (recording stopped at once, log switched
// off, scrape, jcmd supplement, rules, uploads, cleanup), without loading the Arthas agent, and
// the document gets the entry interrupted "collection interrupted by SIG...". A second request
// skips the uploads that have not begun.
//
// Threads: the main thread, and during the window two workers (OS series in containers, JVM
// metrics sampler) and the load of the Arthas agent: the agent is loaded while the window runs
// (its jattach command shares the sampler's attach-tool lock) and asked after it, once the GC
// counts are final. run() never returns before all three have ended.
//
// Each step's wall time is kept (step_times()) and logged at info level at the end of the run.

#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/stop_signals.h"
#include "teskel/error_list.h"
#include "teskel/window/jfr_recording.h"
#include "teskel/gc_log/scraper.h"
#include "common/confine.h"
#include "teskel/options.h"

namespace teskel {

inline const std::string DOCUMENT_VERSION = "1.2";
inline const std::string OS_METRICS_FILE_NAME = "os_metrics.jsonl";
// Minutes of a dynamic GC log that are scraped.
inline constexpr int DYNAMIC_GC_LOG_WINDOW_MIN = 60;
// Stage of the error entry of a run ended early by a signal.
inline const std::string INTERRUPTED_STAGE = "interrupted";

// The pod a run was pointed at with --pod; empty otherwise.
struct TargetPod {
    std::string name;
    std::string cgroup;  // host path of the pod's memory cgroup
    std::string ip;      // "127.0.0.1" when the pod library gives none
};

// The container of that pod in which the Java process was found; empty otherwise.
struct TargetContainer {
    std::string name;
    std::string cgroup;  // host path of the container's memory cgroup
};

// The first seventeen keys of the result document in their order, with the values they have
// before anything was collected.
nlohmann::ordered_json collect_skeleton(int pid, const std::string& pod_name, int duration_sec, int gc_log_window_min);
nlohmann::ordered_json gclog_only_skeleton(int pid, const std::string& pod_name, int gc_log_window_min);

class ArthasSupplement;

// The wall time of one step of a run; a step that ran beside the window says so in its name.
struct StepTime {
    std::string step;
    double seconds = 0;
};

class GCCollector {
public:
    // `stop`, when given, must outlive the collector.
    GCCollector(int pid, Options options, TargetPod pod = {}, TargetContainer container = {},
                const common::StopRequests* stop = nullptr);

    // One collection. window_seconds is the length of the collection window of mode collect
    // (the command line passes --duration minutes times 60); gclog_only ignores it.
    nlohmann::ordered_json run(int window_seconds);

    ~GCCollector();

    const ErrorList& errors() const { return errors_; }
    // With --html: what the report page draws beyond the document, read before the clean-up
    // removes the metrics files.
    struct ReportSeries {
        std::string events_text;
        std::string jvm_metrics_text;
        std::string os_metrics_text;
    };
    const ReportSeries& report_series() const { return report_series_; }
    // The steps of the last run in the order they ended.
    const std::vector<StepTime>& step_times() const { return steps_; }

private:
    // What the start steps of the collection phase switched on, and what the stop steps read.
    struct DynamicGcLog {
        std::string directory;   // target-side directory of the log
        std::string file;        // target-side path of the log
        int64_t enabled_at_s = 0;
    };
    struct Recording {
        nlohmann::ordered_json block;    // the recording block of the document
        int64_t duration_seconds = 0;
        JfrStartResult start;
    };

    nlohmann::ordered_json run_collect(int window_seconds);
    nlohmann::ordered_json run_gclog_only();

    // ---- collection phase, in the order the flow calls them ----
    void run_phase(const std::string& strategy, const nlohmann::ordered_json& capabilities,
                   const std::optional<std::string>& gc_log_path, int window_seconds);
    void start_dynamic_gc_log(const nlohmann::ordered_json& capabilities);
    void start_recording(const nlohmann::ordered_json& capabilities, const std::optional<std::string>& gc_log_path,
                         int window_seconds);
    nlohmann::ordered_json take_os_context();
    // Window workers. The OS series runs only in a container.
    void run_os_series(const std::string& file_path, int window_seconds);
    void run_window(const common::HeldDirectory& store, bool in_container, int window_seconds);
    void stop_recording();
    void stop_dynamic_gc_log();
    // A failed phase: stop the recording, switch the log off; failures become error entries.
    void undo_started_steps();
    void scrape_existing_gc_log(const std::string& path);

    // ---- the agent, loaded beside the window ----
    void start_arthas_load(const nlohmann::ordered_json& capabilities);
    // Waits for the load to end; its failure stays for add_arthas_supplement.
    void await_arthas_load();
    // Waits for the load and stops the agent this run loaded; nothing is asked.
    void end_arthas();

    // ---- after the phase ----
    void add_arthas_supplement();
    void add_jcmd_supplement(const nlohmann::ordered_json& capabilities);
    void evaluate_rules();
    void upload_artefacts();
    void upload_jvm_metrics();

    // ---- stop requests ----
    bool interrupted() const { return stop_ && stop_->requested(); }
    // True once a second request came; says so in the log once.
    bool uploads_cancelled();
    // Adds the interruption entry once, when a stop was requested; true when it did.
    bool note_interruption();

    // ---- cleanup (skipped with --keep-artifacts) ----
    void cleanup_artefacts();
    void cleanup_recording();
    void remove_metrics_file(const std::string& label, const std::optional<std::string>& path);

    // The GC log block as the document shows it (without the local paths), or null.
    nlohmann::ordered_json gc_log_json(bool include_local_paths) const;

    // Runs fn as the named step and keeps its wall time, also when it throws.
    template <class Fn>
    decltype(auto) timed(const char* step, Fn&& fn);
    void note_step(std::string step, double seconds);

    int pid_;
    Options options_;
    TargetPod pod_;
    TargetContainer container_;
    const common::StopRequests* stop_;
    bool interruption_noted_ = false;
    bool uploads_cancel_logged_ = false;
    ErrorList errors_;
    int jdk_major_ = 11;

    nlohmann::ordered_json doc_;
    nlohmann::ordered_json probe_;             // the whole probe result (rules read it)
    std::optional<gc_log::ScrapeResult> gc_log_;
    std::optional<DynamicGcLog> dynamic_gc_log_;
    std::optional<Recording> recording_;
    nlohmann::ordered_json os_context_ = nlohmann::ordered_json::object();
    std::vector<StepTime> steps_;

    // The agent: made (files deployed) before the window, loaded on a worker during it.
    std::unique_ptr<ArthasSupplement> arthas_;
    std::exception_ptr arthas_failure_;  // making it failed
    std::future<void> arthas_load_;
    double arthas_load_seconds_ = 0;      // written by the worker, read after the wait

    // Artefacts removed at the end (host paths).
    std::optional<std::string> jfr_file_path_;
    std::optional<std::string> jfr_settings_path_;
    std::optional<std::string> os_metrics_path_;
    std::optional<std::string> jvm_metrics_path_;
    ReportSeries report_series_;
};

}  // namespace teskel
