/*
 * Carries one run from the argument list to the exit status. run_teskel parses the options and
 * hands them to TeskelApp::run, which sets up signal handling around run_stoppable. That method
 * picks the pid, opens the store directory, lets GCCollector gather the document, writes the JSON
 * and the optional HTML, and prints the summary. The pod search fills pod_ and container_, which
 * the collector is built from, so it has to come first. A failed target search or collection
 * leaves an error document on the same JSON path as a result.
 */
#include "teskel/teskel_app.h"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <fmt/format.h>

#include "common/cgroup.h"
#include "common/cli_document.h"
#include "common/html_report.h"
#include "common/java_process.h"
#include "common/logging.h"
#include "common/podinfo.h"
#include "common/proc_utils.h"
#include "common/stop_signals.h"
#include "common/text.h"
#include "teskel/command_line.h"
#include "teskel/gc_log/gc_report_html.h"
#include "common/store_dir.h"

namespace teskel {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

common::Logger logger() { return common::get_logger("teskel"); }

// stat follows links, so a link to a directory counts as one; any failure of stat answers no.
bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool check_is_java_process(int pid) {
    std::string maps_error;
    switch (common::probe_java_process(pid, common::CommMatch::IGNORE_CASE, &maps_error)) {
        case common::JavaCheck::JAVA:
            return true;
        case common::JavaCheck::UNREADABLE:
            // With an empty reason nothing is logged, but the answer is still no.
            if (!maps_error.empty())
                logger()->info("check_is_java_process: failed to read maps for pid {}: {}", pid, maps_error);
            return false;
        case common::JavaCheck::NOT_JAVA:
            break;
    }
    return false;
}

json error_result(const std::string& stage, const std::string& message, std::optional<int> pid,
                  const std::optional<std::string>& exception, const json& earlier_errors) {
    json doc = json::object();
    doc["version"] = DOCUMENT_VERSION;
    doc["pid"] = pid ? json(*pid) : json(nullptr);
    // The entry for this failure goes first and earlier ones are appended, so two earlier errors
    // give a list of three with the main cause at index 0. Earlier errors that are not an array
    // are ignored.
    doc["errors"] = json::array({error_entry(stage, message, exception)});
    if (earlier_errors.is_array())
        for (const auto& e : earlier_errors) doc["errors"].push_back(e);
    return doc;
}

// Each block is looked up with a type test, so a missing or oddly typed one leaves "?" or 0 in the
// line instead of making it fail.
std::string summary_line(int pid, const json& document) {
    std::string level = "?";
    if (auto a = document.find("adaptive"); a != document.end() && a->is_object())
        if (auto ds = a->find("data_source"); ds != a->end() && ds->is_string()) level = ds->get<std::string>();
    int rules_hit = 0;
    // The comparison is between JSON values, so a "hit" that is a text or a number is unequal to
    // true and does not throw. Three rules with hit true, false and absent count as 1.
    if (auto rules = document.find("local_rules"); rules != document.end() && rules->is_array())
        for (const auto& r : *rules)
            if (r.is_object() && r.value("hit", json(false)) == json(true)) ++rules_hit;
    size_t errors = 0;
    if (auto e = document.find("errors"); e != document.end() && e->is_array()) errors = e->size();
    return fmt::format("teskel: pid={}, level={}, rules_hit={}, errors={}", pid, level, rules_hit, errors);
}

void write_document(const std::string& path, const json& document) {
    common::write_json_document(path, document, {.indent = 2, .escape_non_ascii = false, .make_directory = true});
}

void write_html_report(const std::string& path, int pid, const json& document,
                       const GCCollector::ReportSeries& series) {
    // The document is const, and operator[] on a const object must not be used for a missing key,
    // hence the contains test. Without the block gc_log is null and the collector name below keeps
    // its default.
    const json& gc_log = document.contains("gc_log") ? document["gc_log"] : json();
    gc_log::GcReportInput input;
    input.title = fmt::format("GC of Java process {}", pid);
    input.subtitle = fmt::format("teskel, strategy {}", document.value("strategy", std::string()));
    input.events_text = series.events_text;
    if (gc_log.is_object() && gc_log.contains("gc_type_hint") && gc_log["gc_type_hint"].is_string())
        input.collector = gc_log["gc_type_hint"].get<std::string>();
    input.run_document = document;
    input.jvm_metrics_text = series.jvm_metrics_text;
    input.os_metrics_text = series.os_metrics_text;
    common::write_html_report(path, gc_log::build_gc_report_html(input), true);
}

// The status tells only whether the error document was written. Callers return it directly, so a
// run that found no target still ends with 0 once its document is on disk.
int TeskelApp::write_error_result(const std::string& stage, const std::string& message, std::optional<int> pid,
                                  const std::optional<std::string>& exception, const json& earlier_errors) {
    try {
        write_document(options_.json, error_result(stage, message, pid, exception, earlier_errors));
    } catch (const std::exception& e) {
        logger()->error("Failed to write error JSON file: {}", e.what());
        return 1;
    }
    logger()->info("Error result written to {}", options_.json);
    return 0;
}

std::optional<int> TeskelApp::find_java_process_of_pod(const std::string& pod_name) {
    if (pod_name.empty()) return std::nullopt;
    const std::string root = common::memory_cgroup_root();
    const auto containers = common::get_containers_of_pod(pod_name);
    const auto pod = common::get_pod_info(pod_name);
    pod_ = TargetPod{pod.name.empty() ? pod_name : pod.name, root + pod.cgroup, pod.ip.empty() ? "127.0.0.1" : pod.ip};

    const auto found = common::find_pod_process(containers, root, [](int pid) { return check_is_java_process(pid); });
    if (found) {
        container_ = TargetContainer{found->container.name, found->cgroup};
        logger()->info("Found Java PID={} in container {}", found->pid, found->container.name);
        return found->pid;
    }
    return std::nullopt;
}

int TeskelApp::run(std::ostream& out, std::optional<int> window_seconds) {
    // Declared outside the block below because the signal handling and the collector both refer to
    // it and must end before it does.
    common::StopRequests stop;
    int status = 0;
    {
        // Optional because taking the signals can throw, and the run then goes on without them.
        // The inner block ends the handling before the first signal is read.
        std::optional<common::StopSignals> signals;
        try {
            signals.emplace(stop);
        } catch (const std::exception& e) {
            logger()->warn("Stop signals cannot be taken, the run ends only at its window's end: {}", e.what());
        }
        status = run_stoppable(out, window_seconds, stop);
    }
    // Only status 0 is replaced, so a failed write keeps its 1. SIGINT (2) gives 130 and SIGTERM
    // (15) gives 143, also when the document written was an error result.
    if (auto signal = stop.first(); signal && status == 0) {
        logger()->info("Run interrupted by {}", common::signal_name(*signal));
        return 128 + *signal;
    }
    return status;
}

// A given pid wins over a pod, and the search over the whole host runs only when neither is set.
// Each branch either returns or leaves a pid for the collection.
int TeskelApp::run_stoppable(std::ostream& out, std::optional<int> window_seconds, const common::StopRequests& stop) {
    int pid = 0;
    if (options_.pid) {
        pid = *options_.pid;
        // Existence is tested before the Java test, so that a process that has exited is reported
        // as process_not_found and not as pid_not_java. Values of 0 or less are refused without a
        // look at /proc.
        if (pid <= 0 || !is_directory(common::host_path("/proc/" + std::to_string(pid)))) {
            logger()->error("PID {} does not exist", pid);
            return write_error_result("process_not_found",
                                      fmt::format("Process not found: pid {} does not exist or has exited", pid), pid);
        }
        if (!check_is_java_process(pid)) {
            logger()->error("PID {} is not a Java process", pid);
            return write_error_result("pid_not_java", fmt::format("PID {} is not a Java process", pid), pid);
        }
    } else if (options_.pod) {
        std::optional<int> found;
        try {
            found = find_java_process_of_pod(*options_.pod);
        } catch (const common::PodLookupError& e) {
            // The exception brings its own exit status, and no error document is written on this
            // path.
            return e.exit_status();
        }
        if (!found) {
            logger()->error("No Java process found in pod '{}'", *options_.pod);
            return write_error_result("pod", fmt::format("No Java process found in pod '{}'", *options_.pod),
                                      std::nullopt);
        }
        pid = *found;
    } else {
        auto found = common::find_top_java_process(logger(), common::CommMatch::IGNORE_CASE);
        if (!found) {
            logger()->error("No Java process found on the system");
            return write_error_result("no_java_on_host", "No Java process found on the system", std::nullopt);
        }
        pid = *found;
        logger()->info("Auto-selected top Java process: PID={}", pid);
    }

    try {
        // Done before the collector is built, so an unusable store directory ends the run before
        // anything is gathered. This failure is only logged.
        common::open_store_dir(options_.store_path);
    } catch (const std::exception& e) {
        logger()->error("Failed to create store directory {}: {}", options_.store_path, e.what());
        return 1;
    }

    json document;
    // Lives outside the try block because the handler reads its errors after a failed run and the
    // HTML report reads its series after a good one.
    GCCollector collector(pid, options_, pod_, container_, &stop);
    try {
        // value_or evaluates its argument even when window_seconds is set, so window_seconds_for
        // runs every time; if it throws, that too is recorded as a failed collection.
        document = collector.run(window_seconds.value_or(window_seconds_for(options_.duration)));
    } catch (const std::exception& e) {
        logger()->error("Collection failed: {}", e.what());
        // What the failed run recorded before (a log it could not switch off) follows the main entry.
        return write_error_result("main", "Collection failed", pid, std::optional<std::string>(e.what()),
                                  collector.errors().to_json());
    }

    try {
        write_document(options_.json, document);
    } catch (const std::exception& e) {
        logger()->error("Failed to write JSON file: {}", e.what());
        return 1;
    }
    logger()->info("Result written to {}", options_.json);
    // The JSON is already on disk here, so a failed HTML report returns 1 but leaves the result
    // document in place and prints no summary line.
    if (!options_.html.empty()) {
        try {
            write_html_report(options_.html, pid, document, collector.report_series());
        } catch (const std::exception& e) {
            logger()->error("Failed to write HTML file: {}", e.what());
            return 1;
        }
        logger()->info("HTML report written to {}", options_.html);
    }
    out << summary_line(pid, document) << std::endl;
    return 0;
}

int run_teskel(const std::vector<std::string>& args) {
    Options options;
    try {
        options = parse_command_line(args);
    } catch (const UsageExit& e) {
        if (e.parse_failed()) logger()->error("Argument parsing failed");
        return e.status();
    } catch (const std::exception& e) {
        logger()->error("Initialization failed: {}", e.what());
        return 2;
    }
    try {
        return TeskelApp(std::move(options)).run();
    } catch (const common::PodLookupError& e) {
        // run_stoppable handles lookup errors of its own pod search; this handler covers one that
        // leaves run from elsewhere.
        return e.exit_status();
    }
}

}  // namespace teskel
