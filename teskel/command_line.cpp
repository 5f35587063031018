/*
 * Builds an Options value from the argument list: options are registered on a CLI11 parser, most
 * of them bound straight to the result's fields, then the parse runs and the remaining values are
 * copied over. Help, version and rejected lines leave as a UsageExit, so a caller that gets a
 * return value holds an accepted command line.
 */
#include "teskel/command_line.h"

#include <limits>

#include <CLI/CLI.hpp>

#include "common/cli_options.h"

namespace teskel {

Options parse_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    Options o;
    CLI::App app{"Java GC Diagnostic Data Collection", "teskel"};
    // Has to come before the add_option calls, because CLI11 copies these defaults into an option
    // when it is created. A repeated option then keeps its last value: `--mode collect --mode
    // gclog_only` gives gclog_only.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    // Bound to locals and copied only when given, so a missing --pid leaves o.pid at its own
    // default instead of 0.
    int pid = 0;
    std::string pod;
    app.add_option("-j,--json", o.json, "Output result to a JSON file")->type_name("FILE")->required();
    app.add_option("--html", o.html, "Also write the result as an HTML report to this file")->type_name("FILE");
    auto* pid_opt = app.add_option("-p,--pid", pid, "Specify the PID of the Java process")
                        ->type_name("PID")
                        ->transform(common::decimal_number().description(""));
    auto* pod_opt = app.add_option("--pod", pod, "Specify the pod to find Java process");
    pid_opt->excludes(pod_opt);
    app.add_option("--mode", o.mode, "Diagnosis mode: collect (default) or gclog_only")
        ->check(CLI::IsMember({MODE_COLLECT, MODE_GCLOG_ONLY}));
    // The window is counted in seconds as an int.
    app.add_option("--duration", o.duration, "Collection duration in minutes (default: 5, ignored in gclog_only mode)")
        ->type_name("INT")
        ->transform(common::decimal_number(0, std::numeric_limits<int>::max() / 60).description(""));
    // Kept in minutes, so the whole non-negative int range is accepted, while --duration stops at
    // INT_MAX / 60 = 35791394. A 0 passes here; the collector replaces it when it scrapes a log.
    app.add_option("--gc-log-window", o.gc_log_window, "GC log tail window in minutes (default: 1440 = 24h)")
        ->type_name("INT")
        ->transform(common::decimal_number(0, std::numeric_limits<int>::max()).description(""));
    app.add_flag("--enable-allocation-profile", o.enable_allocation_profile,
                 "Enable ObjectAllocationInNewTLAB sampling in JFR");
    app.add_flag("--enable-thread-dump", o.enable_thread_dump, "Enable Thread.print sampling (triggers JVM safepoint)");
    app.add_option("--store-path", o.store_path, "Local store path (default: /tmp/quenlo/teskel)");
    common::StorageOptions storage(app,
                                   {"OSS access key ID", "OSS access key secret", "OSS security token", "OSS region",
                                    "OSS endpoint", "OSS bucket name", "Task ID for OSS upload"},
                                   "TARVIK_TESKEL_");
    app.add_flag("--keep-artifacts", o.keep_artifacts,
                 "Keep collected artifacts (JFR, etc.) after run; only intended for e2e testing. "
                 "Production must not enable.");

    try {
        const common::ParseEnd end = common::parse_arguments(app, args, out, err);
        if (end == common::ParseEnd::HELP) throw UsageExit(2, false, "help");
        if (end == common::ParseEnd::VERSION) throw UsageExit(0, false, "version");
    } catch (const common::RejectedCommandLine& e) {
        throw UsageExit(2, true, e.what());
    }
    if (pid_opt->count() > 0) o.pid = pid;
    if (pod_opt->count() > 0) o.pod = pod;
    // Assigning through the base reference replaces only the StorageSettings part of o and leaves
    // the fields parsed above alone.
    static_cast<common::StorageSettings&>(o) = storage.settings();
    return o;
}

}  // namespace teskel
