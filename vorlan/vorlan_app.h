#pragma once
// The driver of `vorlan`: options, target selection (pid, pod or the top Java process), the
// cgroup memory of a pod, the memory budget of profiling, and the dispatch of the jobs. The
// program's own endings (a target not found, a budget too small) throw RunExit with their status
// and message; the parts it calls throw their own failures (ProfilingError, SarnetError,
// ReportError, logged where found), which run_vorlan turns into status 1, as any other failure
// after logging its text.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorlan/cgroup_memory.h"
#include "vorlan/options.h"

namespace vorlan {

// The pod a run was pointed at (filled by the pod lookup).
struct PodTarget {
    std::string name;
    std::string cgroup;  // host path of the pod's memory cgroup
    std::string ip = "127.0.0.1";
};

// The container of the pod in which the Java process was found.
struct ContainerTarget {
    std::string name;
    std::string cgroup;  // host path of the container's memory cgroup
};

// Memory that profiling needs in the target's budget: 300 MiB.
inline constexpr int64_t ZEV_MEMORY_USED = 314572800;

class VorlanApp {
public:
    // Parses the command line (arguments without the program name). Throws RunExit for --help
    // (status 1) and a malformed line (status 2).
    explicit VorlanApp(const std::vector<std::string>& args);
    explicit VorlanApp(Options options);

    const Options& get_args() const { return args_; }
    const std::string& root_path() const { return root_path_; }

    std::optional<int> find_top_java_process();
    // Looks the pod up through the pod library and returns the first Java process of its
    // containers; fills target_pod_info (and target_con_info when one is found).
    std::optional<int> get_java_process_of_pod(const std::string& pod_name);
    bool check_is_java_process(int pid);
    CgroupMemory get_cgroup_mem(const std::string& cgroup_dir);
    // (pod summary, container summary); needs both target records.
    std::pair<MemorySummary, MemorySummary> get_pod_meminfo();
    bool check_enough_memory();
    void call_sarnet_to_profile(int pid);
    void start_background_profiling(int pid);

    // Chooses the target and runs the jobs the options ask for, in their fixed order: the
    // background copy's profiling alone, or the trim and the report, then profiling by upload
    // mode and the report after it. Returns the exit status or throws (see above).
    int run();

    int64_t zev_memory_used = ZEV_MEMORY_USED;
    std::optional<PodTarget> target_pod_info;
    std::optional<ContainerTarget> target_con_info;

    // Where the background copy is started from and where the host's free memory is read;
    // tests point them elsewhere.
    std::string self_executable_path;
    std::string meminfo_path = "/proc/meminfo";

private:
    // The target: --pid, else the Java process of --pod, else (with -g) the Java process with
    // the largest RSS. Throws RunExit when there is none or --pid is not a Java process.
    int select_target();

    Options args_;
    std::string root_path_;
};

// True when the MemAvailable line of a meminfo file shows at least `needed_bytes`; false when
// the file cannot be read or the number is bad; true when there is no such line.
bool host_memory_available(const std::string& meminfo_path, int64_t needed_bytes);

// The whole run of `vorlan`: builds the app and runs it; returns the exit status.
int run_vorlan(const std::vector<std::string>& args);

}  // namespace vorlan
