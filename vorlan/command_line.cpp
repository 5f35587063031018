#include "vorlan/command_line.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <cstdlib>

#include <CLI/CLI.hpp>

#include "common/text.h"
#include "vorlan/run_exit.h"

namespace vorlan {
namespace {

const char* const PARSE_FAILED = "参数解析失败，请检查参数是否正确传递";

// Plain decimal only: CLI11's own integer conversion reads "010" as octal, which would pick
// the wrong process.
bool parse_decimal(std::string text, int& value) {
    auto v = common::to_number<int>(common::strip(text), true);
    if (v) value = *v;
    return v.has_value();
}

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string with_fallback(const std::string& given, const char* env_name) {
    return given.empty() ? env_or_empty(env_name) : given;
}

std::optional<std::string> non_empty(std::string value) {
    if (value.empty()) return std::nullopt;
    return value;
}

}  // namespace

Options parse_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    Options o;
    CLI::App app{"Java Memory Detect", "vorlan"};
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    std::string json, pid, pod, duration, access_key_id, access_key_secret, security_token, region,
        endpoint, bucket, task_id;
    auto* json_opt = app.add_option("-j,--json", json, "Output result to a JSON file")->type_name("FILE");
    auto* pid_opt = app.add_option("-p,--pid", pid, "Specify the PID of the process")->type_name("PID");
    auto* pod_opt = app.add_option("--pod", pod, "Specify the pod to find java process in pod");
    app.add_flag("-g,--graph", o.graph, "Show Java memory usage graph");
    app.add_flag("-e,--env", o.env, "Show JVM env info");
    app.add_flag("-n,--native", o.native, "JNI(JAVA Native Memory) profiling");
    app.add_flag("-c,--cpu", o.cpu, "cpu profiling");
    app.add_flag("-l,--lock", o.lock, "lock profiling");
    app.add_flag("-m,--memory", o.memory, "memory profiling");
    app.add_option("--store-path", o.store_path, "zev agent and jfr data store path");
    auto* duration_opt = app.add_option("--duration", duration, "Profiling duration in seconds")->type_name("INT");
    app.add_flag("--background-process", o.background_process, "Indicates this is a background process");
    app.add_option("--jfr-store-path", o.jfr_store_path);
    app.add_option("--jfr-upload-mode", o.jfr_upload_mode,
                   "jfr upload mode (oss-block、off or sarnet)， default is off");
    app.add_option("--access-key-id", access_key_id,
                   "access key id (can also be set via TARVIK_VORLAN_ACCESS_KEY_ID env var)");
    app.add_option("--access-key-secret", access_key_secret,
                   "access key secret (can also be set via TARVIK_VORLAN_ACCESS_KEY_SECRET env var)");
    app.add_option("--security-token", security_token,
                   "security token (can also be set via TARVIK_VORLAN_SECURITY_TOKEN env var)");
    app.add_option("--region", region, "region (can also be set via TARVIK_VORLAN_REGION env var)");
    app.add_option("--endpoint", endpoint, "endpoint (can also be set via TARVIK_VORLAN_ENDPOINT env var)");
    app.add_option("--bucket", bucket, "bucket (can also be set via TARVIK_VORLAN_BUCKET env var)");
    app.add_option("--task-id", task_id,
                   "task id for oss upload (can also be set via TARVIK_VORLAN_TASK_ID env var)");
    app.add_flag("--sarnet", o.sarnet, "use sarnet to profile");
    app.add_flag("--graph-after-profiling", o.graph_after_profiling, "show graph after profiling");
    app.add_flag("--malloc-trim", o.malloc_trim, "execute malloc_trim to release glibc cached memory");

    auto fail = [&](const std::string& message) -> RunExit {
        err << "vorlan: error: " << message << "\nRun with --help for more information.\n";
        return RunExit(2, PARSE_FAILED);
    };

    // CLI11 consumes the arguments from the back.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        throw RunExit(1, "");
    } catch (const CLI::CallForAllHelp&) {
        out << app.help("", CLI::AppFormatMode::All);
        throw RunExit(1, "");
    } catch (const CLI::ParseError& e) {
        // A mistyped option is not known to take a value, so the value after it comes back as an
        // unexpected argument: it may be a credential, and is never echoed.
        std::string message = e.what();
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (a.size() < 2 || a[0] != '-' || a == "--") continue;
            const size_t eq = a.find('=');
            if (app.get_option_no_throw(a.substr(0, eq)) != nullptr) continue;
            std::string value = eq != std::string::npos ? a.substr(eq + 1)
                                : i + 1 < args.size() && !args[i + 1].starts_with("-") ? args[i + 1]
                                                                                         : std::string();
            for (size_t at; !value.empty() && (at = message.find(value)) != std::string::npos;)
                message.replace(at, value.size(), "******");
        }
        throw fail(message);
    }

    if (json_opt->count() > 0) o.json = json;
    if (pod_opt->count() > 0) o.pod = pod;
    if (pid_opt->count() > 0) {
        int value = 0;
        if (!parse_decimal(pid, value)) throw fail("argument -p/--pid: invalid int value: '" + pid + "'");
        o.pid = value;
    }
    if (duration_opt->count() > 0 &&!parse_decimal(duration, o.duration))
        throw fail("argument --duration: invalid int value: '" + duration + "'");

    o.access_key_id = Secret(with_fallback(access_key_id, "TARVIK_VORLAN_ACCESS_KEY_ID"));
    o.access_key_secret = Secret(with_fallback(access_key_secret, "TARVIK_VORLAN_ACCESS_KEY_SECRET"));
    o.security_token = Secret(with_fallback(security_token, "TARVIK_VORLAN_SECURITY_TOKEN"));
    o.region = non_empty(with_fallback(region, "TARVIK_VORLAN_REGION"));
    o.endpoint = non_empty(with_fallback(endpoint, "TARVIK_VORLAN_ENDPOINT"));
    o.bucket = non_empty(with_fallback(bucket, "TARVIK_VORLAN_BUCKET"));
    o.task_id = non_empty(with_fallback(task_id, "TARVIK_VORLAN_TASK_ID"));
    return o;
}

}  // namespace vorlan
