#pragma once
// The driver of `teskel`: target selection (pid, pod, or the Java process with the largest
// resident set on the host), the collection, the result document or an error result document
// on the -j file, and the summary line on standard output.
//
// Exit statuses: 0 when a document was written (whatever errors it lists) or an error result
// was written, also for a pod the pod library does not know; 1 when a document could not be
// written, the pod library failed or the store directory could not be created; 2 for help, a
// rejected command line or options that could not be built; 128 + the signal's number when
// SIGINT, SIGTERM or SIGHUP ended the run early (its document says so).

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "teskel/gc_collector.h"
#include "teskel/options.h"

namespace teskel {

// The Java process test: the comm name contains "java" in any case and the maps hold
// libjvm.so. Unreadable maps are logged at info level and answer no.
bool check_is_java_process(int pid);

// Error result document: {"version": "1.2", "pid": pid or null, "errors": [one entry]}; the
// entries a failed collection recorded before it failed follow that one.
nlohmann::ordered_json error_result(const std::string& stage, const std::string& message, std::optional<int> pid,
                                    const std::optional<std::string>& exception = std::nullopt,
                                    const nlohmann::ordered_json& earlier_errors = nlohmann::ordered_json::array());

// "teskel: pid={}, level={}, rules_hit={}, errors={}" from a result document; level is
// adaptive.data_source, "?" when there is none.
std::string summary_line(int pid, const nlohmann::ordered_json& document);

// 2-space indentation, non-ASCII unescaped; the directory is created when missing. Throws on failure.
void write_document(const std::string& path, const nlohmann::ordered_json& document);

// The HTML report of a run (--html): the document's figures with the series the run gathered.
// Throws on failure.
void write_html_report(const std::string& path, int pid, const nlohmann::ordered_json& document,
                       const GCCollector::ReportSeries& series);

class TeskelApp {
public:
    explicit TeskelApp(Options options) : options_(std::move(options)) {}

    // Steps 2 to 6 of a run; returns the exit status. `window_seconds` overrides the window of
    // --duration (tests use seconds). SIGINT, SIGTERM and SIGHUP are taken for the whole run
    // (common::StopSignals): call it before starting threads that must not be ended by them.
    int run(std::ostream& out = std::cout, std::optional<int> window_seconds = std::nullopt);

    // The first Java process in the containers of the pod; fills the target records.
    // Throws common::PodLookupError when the pod library cannot answer.
    std::optional<int> find_java_process_of_pod(const std::string& pod_name);

    const Options& options() const { return options_; }
    const TargetPod& target_pod() const { return pod_; }
    const TargetContainer& target_container() const { return container_; }

private:
    int run_stoppable(std::ostream& out, std::optional<int> window_seconds, const common::StopRequests& stop);
    // Writes the error result and returns the exit status (0, or 1 when writing failed).
    int write_error_result(const std::string& stage, const std::string& message, std::optional<int> pid,
                           const std::optional<std::string>& exception = std::nullopt,
                           const nlohmann::ordered_json& earlier_errors = nlohmann::ordered_json::array());

    Options options_;
    TargetPod pod_;
    TargetContainer container_;
};

// main(): parses the command line and runs; returns the exit status.
int run_teskel(const std::vector<std::string>& args);

}  // namespace teskel
