/*
 * Drives a run from the command line to its exit status. run_vorlan builds the app and calls
 * run(), which first settles on one pid and then starts the jobs the options ask for. A pod lookup
 * leaves its pod and container records in the app, and those records later decide whether the
 * memory budget is taken from the container's cgroup or from the host. Failures travel as
 * exceptions up to run_vorlan, which maps each kind to a status and logs those not yet logged.
 */
#include "vorlan/vorlan_app.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/cgroup.h"
#include "common/logging.h"
#include "common/podinfo.h"
#include "common/proc_utils.h"
#include "common/text.h"
#include "vorlan/background.h"
#include "vorlan/command_line.h"
#include "vorlan/dispatch.h"
#include "vorlan/java_process.h"
#include "vorlan/profiling/zev_profiling.h"
#include "vorlan/report/memory_report.h"
#include "vorlan/run_exit.h"
#include "vorlan/sarnet.h"

namespace vorlan {
namespace {

common::Logger logger() { return common::get_logger("vorlan"); }

// False for any failure of stat, so a path that may not be searched counts as absent too.
bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

VorlanApp::VorlanApp(const std::vector<std::string>& args) : VorlanApp(parse_command_line(args)) {}

VorlanApp::VorlanApp(Options options) : args_(std::move(options)), root_path_(common::root_path()) {}

std::optional<int> VorlanApp::find_top_java_process() { return vorlan::find_top_java_process(); }

bool VorlanApp::check_is_java_process(int pid) { return vorlan::check_is_java_process(pid); }

CgroupMemory VorlanApp::get_cgroup_mem(const std::string& cgroup_dir) {
    return vorlan::get_cgroup_mem(cgroup_dir, common::is_cgroup_v1());
}

std::optional<int> VorlanApp::get_java_process_of_pod(const std::string& pod_name) {
    if (pod_name.empty()) return std::nullopt;
    const std::string root = common::memory_cgroup_root();
    const auto containers = common::get_containers_of_pod(pod_name);
    const auto pod = common::get_pod_info(pod_name);

    const std::string pod_cgroup = root + pod.cgroup;
    if (!path_exists(pod_cgroup)) {
        logger()->warn("Pod cgroup path {} does not exist.", pod_cgroup);
        return std::nullopt;
    }
    // Falls back to the name asked for when the lookup returns none.
    PodTarget pod_target{pod.name.empty() ? pod_name : pod.name, pod_cgroup, pod.ip};
    // Stored before the search for a process, so the pod record stays set when no Java process is
    // found. The container record is set on a match, which is why users of the pair check both.
    target_pod_info = pod_target;

    // A process that ended since the listing is passed over, not fatal.
    const auto found = common::find_pod_process(containers, root,
                                                [](int pid) { return probe_java_process(pid) == JavaCheck::JAVA; });
    if (found) {
        ContainerTarget con{found->container.name, found->cgroup};
        target_con_info = con;
        nlohmann::ordered_json con_json{{"name", con.name}, {"cgroup", con.cgroup}};
        nlohmann::ordered_json pod_json{{"name", pod_target.name}, {"cgroup", pod_target.cgroup}, {"ip", pod_target.ip}};
        logger()->info("find pid {} in container {}, info = {}, pod_info = {}", found->pid, con.name, con_json.dump(),
                       pod_json.dump());
        return found->pid;
    }
    return std::nullopt;
}

std::pair<MemorySummary, MemorySummary> VorlanApp::get_pod_meminfo() {
    if (!target_pod_info || !target_con_info) throw std::runtime_error("no pod or container was selected");
    auto pod = summarize_cgroup_memory(target_pod_info->name, get_cgroup_mem(target_pod_info->cgroup));
    auto con = summarize_cgroup_memory(target_con_info->name, get_cgroup_mem(target_con_info->cgroup));
    return {pod, con};
}

bool host_memory_available(const std::string& meminfo_path, int64_t needed_bytes) {
    std::ifstream in(meminfo_path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("MemAvailable:")) continue;
        // Skips the 13 characters of "MemAvailable:"; the stream extraction then drops the padding
        // and stops before the unit.
        std::istringstream fields(line.substr(13));
        std::string value;
        fields >> value;
        int64_t kb = 0;
        auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), kb, 10);
        // The whole token has to be a number: "12x" stops the parse at x, before the end, and
        // counts as bad.
        if (value.empty() || ec != std::errc() || ptr != value.data() + value.size()) return false;
        // The file gives kB. 307200 * 1024 = 314572800, which just meets the default need of 300
        // MiB.
        return kb * 1024 >= needed_bytes;
    }
    // Reached when no line matched. Only a read error makes this false.
    return !in.bad();
}

// Measures the container when a pod was selected, because its limit applies to the process there,
// and the host otherwise.
bool VorlanApp::check_enough_memory() {
    if (target_pod_info && target_con_info) {
        auto [pod, con] = get_pod_meminfo();
        // Must come before the subtraction, since the constant marks the absence of a limit and is
        // not an amount to calculate with.
        if (con.limit == CGROUP_NO_LIMIT) return true;
        // With a limit of 1073741824 and an rss of 800000000, 273741824 bytes remain, less than
        // the default 314572800, so the answer is false.
        return con.limit - con.rss >= zev_memory_used;
    }
    return host_memory_available(meminfo_path, zev_memory_used);
}

void VorlanApp::call_sarnet_to_profile(int pid) {
    std::string port = common::getSarnetPortFromConfig();
    // An empty port means the configuration names none.
    if (port.empty()) port = DEFAULT_SARNET_PORT;
    vorlan::call_sarnet_to_profile(args_, pid, port);
}

void VorlanApp::start_background_profiling(int pid) {
    std::string program = self_executable_path.empty() ? self_executable() : self_executable_path;
    auto args = background_arguments(args_, pid);
    std::string cmd = program;
    // This joined string is for the log. The child gets the argument vector itself, so an argument
    // with spaces stays in one piece.
    for (const auto& a : args) cmd += " " + a;
    logger()->info("Starting background process cmd: {}", cmd);
    try {
        spawn_detached(program, args);
    } catch (const std::exception& e) {
        throw RunExit(1, fmt::format("Failed to start background process: {}", e.what()));
    }
}

int VorlanApp::select_target() {
    std::optional<int> pid;
    const bool pid_given = args_.pid.has_value();
    const bool pod_given = args_.pod.has_value();
    // A pid of 0 and an empty pod name do not count as a target here. Without a usable one, the
    // automatic choice is open to graph runs alone; other runs end with status 1.
    if (!(pid_given && *args_.pid != 0) && !(pod_given && !args_.pod->empty())) {
        if (!args_.graph) throw RunExit(1, "Please specify the PID or Pod");
        pid = find_top_java_process();
        if (!pid) throw RunExit(1, "No Java process found on the system");
        logger()->info("No PID/Pod specified, auto-selected top Java process: PID={}", *pid);
    }
    // Runs even when a pid is given as well: the lookup fills the pod and container records that
    // the memory check and the report use later. If it finds no process, the run ends with status
    // 0 before the pid is looked at.
    if (pod_given) {
        common::set_podinfo_lib();
        auto found = get_java_process_of_pod(*args_.pod);
        if (!found) throw RunExit(0, fmt::format("No java process found in Pod {}", *args_.pod));
        pid = found;
    }
    if (pid_given) {
        if (pid) logger()->warn("--pid will override --pod's java process");
        // Applied last, so an explicit pid wins over the pod's process, but it still has to pass
        // the Java check.
        pid = *args_.pid;
        if (!check_is_java_process(*pid))
            throw RunExit(0, "Process is not Java process！Please specify Java process'pid");
    }
    return *pid;
}

int VorlanApp::run() {
    const int pid = select_target();
    const std::string mode = args_.upload_mode();

    // The copy started by start_background_profiling returns here, before the report jobs and the
    // memory check, which belong to the run that started it.
    if (args_.background_process) {
        zev_profiling(pid, args_, mode);
        return 0;
    }
    if (args_.graph || args_.malloc_trim) run_agent_jobs(*this, pid);
    if (!args_.any_profiling()) return 0;
    // Placed after the agent jobs, so a shortage of memory stops the profiling but not the trim or
    // the report.
    if (!check_enough_memory()) throw RunExit(1, "Not enough memory to inject zev agent");

    if (mode == "sarnet") {
        call_sarnet_to_profile(pid);
    } else if (mode == "off") {
        // The copy would find these failures itself, but only in its own log: the user is told here.
        check_profiling_can_start(pid, args_);
        logger()->info("Starting background profiling...");
        start_background_profiling(pid);
    } else if (mode == "oss") {
        zev_profiling(pid, args_, mode);
    } else {
        throw RunExit(1, fmt::format("Invalid upload mode: {}", mode));
    }
    // Reached after each of the three valid modes. In "off" mode the copy has merely been started
    // by then, not waited for.
    if (args_.graph_after_profiling) run_report_after_profiling(*this, pid);
    return 0;
}

int run_vorlan(const std::vector<std::string>& args) {
    auto report = [](const RunExit& e) {
        // An empty message means the failure was logged where it arose, so only the status is
        // passed on.
        if (e.what()[0] != '\0') logger()->error("{}", e.what());
        return e.status();
    };
    // Optional so that construction has its own try block, with its own message, while the app
    // stays alive for the run below.
    std::optional<VorlanApp> app;
    try {
        app.emplace(args);
    } catch (const RunExit& e) {
        return report(e);
    } catch (const std::exception& e) {
        logger()->error("初始化失败: {}", e.what());
        return 1;
    }
    // Handlers are tried in order, so the specific types must stay ahead of std::exception, or
    // failures already logged would be logged again and lose their own status.
    try {
        return app->run();
    } catch (const RunExit& e) {
        return report(e);
    } catch (const ProfilingError&) {
        return 1;  // the failures of the parts below were logged where they were found
    } catch (const SarnetError&) {
        return 1;
    } catch (const ReportError&) {
        return 1;
    } catch (const common::PodLookupError& e) {
        return e.exit_status();  // the lookup has logged its failure
    } catch (const std::exception& e) {
        logger()->error("{}", e.what());
        return 1;
    }
}

}  // namespace vorlan
