#include "teskel/command_line.h"

#include <cstdlib>
#include <limits>
#include <optional>

#include <CLI/CLI.hpp>

#include "common/text.h"

namespace teskel {
namespace {

// Plain decimal only: CLI11's own integer conversion reads "010" as octal, which would pick
// the wrong process.
std::optional<int> parse_decimal(const std::string& text) { return common::to_number<int>(common::strip(text), true); }

std::string with_fallback(const std::string& given, const char* env_name) {
    if (!given.empty()) return given;
    const char* v = std::getenv(env_name);
    return v ? std::string(v) : std::string();
}

}  // namespace

Options parse_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    Options o;
    CLI::App app{"Java GC Diagnostic Data Collection", "teskel"};
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    std::string pid, pod, duration, gc_log_window, access_key_id, access_key_secret, security_token, region,
        endpoint, bucket, task_id;
    app.add_option("-j,--json", o.json, "Output result to a JSON file")->type_name("FILE")->required();
    auto* pid_opt = app.add_option("-p,--pid", pid, "Specify the PID of the Java process")->type_name("PID");
    auto* pod_opt = app.add_option("--pod", pod, "Specify the pod to find Java process");
    pid_opt->excludes(pod_opt);
    app.add_option("--mode", o.mode, "Diagnosis mode: collect (default) or gclog_only")
        ->check(CLI::IsMember({MODE_COLLECT, MODE_GCLOG_ONLY}));
    auto* duration_opt =
        app.add_option("--duration", duration, "Collection duration in minutes (default: 5, ignored in gclog_only mode)")
            ->type_name("INT");
    auto* window_opt =
        app.add_option("--gc-log-window", gc_log_window, "GC log tail window in minutes (default: 1440 = 24h)")
            ->type_name("INT");
    app.add_flag("--enable-allocation-profile", o.enable_allocation_profile,
                 "Enable ObjectAllocationInNewTLAB sampling in JFR");
    app.add_flag("--enable-thread-dump", o.enable_thread_dump, "Enable Thread.print sampling (triggers JVM safepoint)");
    app.add_option("--store-path", o.store_path, "Local store path (default: /tmp/quenlo/teskel)");
    app.add_option("--access-key-id", access_key_id, "OSS access key ID");
    app.add_option("--access-key-secret", access_key_secret, "OSS access key secret");
    app.add_option("--security-token", security_token, "OSS security token");
    app.add_option("--region", region, "OSS region");
    app.add_option("--endpoint", endpoint, "OSS endpoint");
    app.add_option("--bucket", bucket, "OSS bucket name");
    app.add_option("--task-id", task_id, "Task ID for OSS upload");
    app.add_flag("--keep-artifacts", o.keep_artifacts,
                 "Keep collected artifacts (JFR, etc.) after run; only intended for e2e testing. "
                 "Production must not enable.");

    auto fail = [&](const std::string& message) -> UsageExit {
        err << "teskel: error: " << message << "\nRun with --help for more information.\n";
        return UsageExit(2, true, message);
    };

    // CLI11 consumes the arguments from the back.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        throw UsageExit(2, false, "help");
    } catch (const CLI::CallForAllHelp&) {
        out << app.help("", CLI::AppFormatMode::All);
        throw UsageExit(2, false, "help");
    } catch (const CLI::ParseError& e) {
        throw fail(e.what());
    }

    if (pod_opt->count() > 0) o.pod = pod;
    if (pid_opt->count() > 0) {
        auto v = parse_decimal(pid);
        if (!v) throw fail("argument -p/--pid: invalid int value: '" + pid + "'");
        o.pid = *v;
    }
    auto minutes = [&](CLI::Option* opt, const std::string& text, const char* name, int& value) {
        if (opt->count() == 0) return;
        auto v = parse_decimal(text);
        if (!v) throw fail(std::string("argument ") + name + ": invalid int value: '" + text + "'");
        if (*v < 0) throw fail(std::string("argument ") + name + ": must not be negative: '" + text + "'");
        value = *v;
    };
    minutes(duration_opt, duration, "--duration", o.duration);
    minutes(window_opt, gc_log_window, "--gc-log-window", o.gc_log_window);
    // The window is counted in seconds as an int.
    if (o.duration > std::numeric_limits<int>::max() / 60)
        throw fail("argument --duration: too large: '" + duration + "'");

    o.access_key_id = common::Secret(with_fallback(access_key_id, "TARVIK_TESKEL_ACCESS_KEY_ID"));
    o.access_key_secret = common::Secret(with_fallback(access_key_secret, "TARVIK_TESKEL_ACCESS_KEY_SECRET"));
    o.security_token = common::Secret(with_fallback(security_token, "TARVIK_TESKEL_SECURITY_TOKEN"));
    o.region = with_fallback(region, "TARVIK_TESKEL_REGION");
    o.endpoint = with_fallback(endpoint, "TARVIK_TESKEL_ENDPOINT");
    o.bucket = with_fallback(bucket, "TARVIK_TESKEL_BUCKET");
    o.task_id = with_fallback(task_id, "TARVIK_TESKEL_TASK_ID");
    return o;
}

}  // namespace teskel
