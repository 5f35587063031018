/*
 * Declares the options with CLI11, parses the arguments and returns a filled Options, or ends the
 * run by throwing RunExit. Most flags and options are bound straight to fields of the record,
 * while those that may be absent go through locals and are copied after the parse. The storage
 * options join the same app before parsing and are read back after it.
 */
#include "vorlan/command_line.h"

#include <limits>
#include <optional>

#include <CLI/CLI.hpp>

#include "common/cli_options.h"
#include "vorlan/run_exit.h"

namespace vorlan {
namespace {

// Says that parsing the parameters failed and asks the user to check that they were passed
// correctly; it goes with status 2.
const char* const PARSE_FAILED = "参数解析失败，请检查参数是否正确传递";

// Gives "not set" a single form for the caller: an empty setting becomes nullopt.
std::optional<std::string> non_empty(std::string value) {
    if (value.empty()) return std::nullopt;
    return value;
}

}  // namespace

Options parse_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    Options o;
    CLI::App app{"Java Memory Detect", "vorlan"};
    // Options inherit these defaults when they are added, so this must come before the first
    // add_option. With TakeLast a repeated option is no error: "--duration 30 --duration 60" gives
    // 60.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    // CLI11 keeps references to these locals and writes to them during the parse, so they must
    // live until it is done.
    std::string json, html, pod;
    int pid = 0;
    auto* json_opt = app.add_option("-j,--json", json, "Output result to a JSON file")->type_name("FILE");
    auto* html_opt = app.add_option("--html", html, "With -g, also write the report as an HTML page")
                         ->type_name("FILE");
    auto* pid_opt = app.add_option("-p,--pid", pid, "Specify the PID of the process")
                        ->type_name("PID")
                        ->transform(common::decimal_number().description(""));
    auto* pod_opt = app.add_option("--pod", pod, "Specify the pod to find java process in pod");
    auto* graph_opt = app.add_flag("-g,--graph", o.graph, "Show Java memory usage graph");
    // The parser rejects --html when -g is missing, so later code need not check for that pair.
    html_opt->needs(graph_opt);
    app.add_flag("-e,--env", o.env, "Show JVM env info");
    app.add_flag("-n,--native", o.native, "JNI(JAVA Native Memory) profiling");
    app.add_flag("-c,--cpu", o.cpu, "cpu profiling");
    app.add_flag("-l,--lock", o.lock, "lock profiling");
    app.add_flag("-m,--memory", o.memory, "memory profiling");
    app.add_option("--store-path", o.store_path, "zev agent and jfr data store path");
    app.add_option("--duration", o.duration, "Profiling duration in seconds")
        ->type_name("INT")
        ->transform(common::decimal_number().description(""));
    app.add_flag("--background-process", o.background_process, "Indicates this is a background process");
    app.add_option("--jfr-store-path", o.jfr_store_path);
    app.add_option("--jfr-upload-mode", o.jfr_upload_mode,
                   "jfr upload mode (oss-block、off or sarnet)， default is off");
    common::StorageOptions storage(
        app,
        {"access key id (can also be set via TARVIK_VORLAN_ACCESS_KEY_ID env var)",
         "access key secret (can also be set via TARVIK_VORLAN_ACCESS_KEY_SECRET env var)",
         "security token (can also be set via TARVIK_VORLAN_SECURITY_TOKEN env var)",
         "region (can also be set via TARVIK_VORLAN_REGION env var)",
         "endpoint (can also be set via TARVIK_VORLAN_ENDPOINT env var)",
         "bucket (can also be set via TARVIK_VORLAN_BUCKET env var)",
         "task id for oss upload (can also be set via TARVIK_VORLAN_TASK_ID env var)"},
        "TARVIK_VORLAN_");
    app.add_flag("--sarnet", o.sarnet, "use sarnet to profile");
    app.add_flag("--graph-after-profiling", o.graph_after_profiling, "show graph after profiling");
    app.add_flag("--malloc-trim", o.malloc_trim, "execute malloc_trim to release glibc cached memory");
    int interval = 0;
    // The requirements form a chain: --count needs --interval, which needs -g. "-g --interval 60
    // --count 3" is accepted and "--count 3" alone is rejected. The lower bound of 1 also rules
    // out an interval of zero seconds.
    auto* interval_opt = app.add_option("--interval", interval, "with -g: take the memory report every SECONDS")
                             ->type_name("SECONDS")
                             ->transform(common::decimal_number(1, 86400).description(""))
                             ->needs(graph_opt);
    app.add_option("--count", o.count, "with --interval: number of reports, 0 until interrupted (default 0)")
        ->type_name("N")
        ->transform(common::decimal_number(0, std::numeric_limits<int>::max()).description(""))
        ->needs(interval_opt);

    try {
        const common::ParseEnd end = common::parse_arguments(app, args, out, err);
        // Asking for help ends the run with status 1, unlike the version, which ends it with 0;
        // scripts that check the status must expect this.
        if (end == common::ParseEnd::HELP) throw RunExit(1, "");
        if (end == common::ParseEnd::VERSION) throw RunExit(0, "");
    } catch (const common::RejectedCommandLine&) {
        throw RunExit(2, PARSE_FAILED);
    }
    // Testing count() instead of the value means that an option left out keeps the record's own
    // default and does not receive a local's start value, such as pid 0.
    if (json_opt->count() > 0) o.json = json;
    if (html_opt->count() > 0) o.html = html;
    if (pid_opt->count() > 0) o.pid = pid;
    if (pod_opt->count() > 0) o.pod = pod;
    if (interval_opt->count() > 0) o.interval = interval;

    // The settings are complete only after the parse. The three credentials are moved over as they
    // are, while an empty region, endpoint, bucket or task id becomes nullopt.
    common::StorageSettings s = storage.settings();
    o.access_key_id = std::move(s.access_key_id);
    o.access_key_secret = std::move(s.access_key_secret);
    o.security_token = std::move(s.security_token);
    o.region = non_empty(std::move(s.region));
    o.endpoint = non_empty(std::move(s.endpoint));
    o.bucket = non_empty(std::move(s.bucket));
    o.task_id = non_empty(std::move(s.task_id));
    return o;
}

}  // namespace vorlan
