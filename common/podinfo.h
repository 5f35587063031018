#pragma once
// Pod and container lookup through the pod library libmerrow.so, loaded at run time from
// $TARVIK_WORK_PATH/tools, and the location of the memory cgroup hierarchy. Logger "podinfo".

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace common {

// A lookup that must end the run: the driver exits with exit_status(). The message has already
// been logged (logger "podinfo") when it is thrown.
class PodLookupError : public std::runtime_error {
public:
    PodLookupError(int exit_status, const std::string& message)
        : std::runtime_error(message), exit_status_(exit_status) {}
    int exit_status() const { return exit_status_; }

private:
    int exit_status_;
};

struct PodRecord {
    std::string name;    // "Name"
    std::string cgroup;  // "CgroupParent", relative to memory_cgroup_root(), beginning with "/"
    std::string ip;      // "PodIp", "127.0.0.1" when missing
    nlohmann::ordered_json raw;  // the library's whole answer
};

struct ContainerRecord {
    std::string name;    // "ContainerName"
    std::string cgroup;  // "ContainerCgroup", relative to memory_cgroup_root(), beginning with "/"
    nlohmann::ordered_json raw;
};

// The C functions bound from the library, in the order they are looked up.
inline constexpr const char* POD_LIBRARY_FUNCTIONS[] = {
    "CGetPodInfobyIDorNameorUid", "CGetContainersOfPod", "CGetContainerInfos", "SetLogLevel"};

struct PodLibrary {
    using LookupFn = char* (*)(char*);
    using ListFn = char* (*)();
    using LevelFn = void (*)(int);
    void* handle = nullptr;  // stays loaded for the process's life
    LookupFn get_pod_info = nullptr;
    LookupFn get_containers_of_pod = nullptr;
    ListFn get_container_infos = nullptr;
    LevelFn set_log_level = nullptr;
};
// Loads the library at path and binds the four functions; PodLookupError(1, loader's text) otherwise.
PodLibrary load_pod_library(const std::string& path);

// TARVIK_WORK_PATH (read once, empty when unset) followed by /tools/libmerrow.so.
std::string podinfo_lib_path();
// Loads the library and binds its four functions, once per process; later calls do nothing.
// Throws PodLookupError(1, loader's text) when it cannot be loaded or lacks a function.
void set_podinfo_lib();
// Both load the library when needed. Unknown pod: PodLookupError with status 1 (containers)
// or 0 (pod record); an answer that is not the expected JSON: status 1.
std::vector<ContainerRecord> get_containers_of_pod(const std::string& pod_name);
PodRecord get_pod_info(const std::string& pod_name);

// The path under the host root prefix: leading "/" dropped, the rest joined to the prefix.
std::string get_real_path(const std::string& absolute);
// True unless <root>/sys/fs/cgroup/cgroup.controllers exists.
bool is_cgroup_v1();
// <root>/sys/fs/cgroup/memory on cgroup v1, <root>/sys/fs/cgroup on v2.
std::string memory_cgroup_root();

// The first process of a pod that `accept` takes, looking through the containers in their order
// and each container's cgroup.procs (under `root`, as memory_cgroup_root() gives it) in its
// order: that container, its cgroup directory and the pid. A container whose directory is
// missing is passed over, and one whose listing cannot be read too, after a warning on "podinfo".
struct PodProcess {
    ContainerRecord container;
    std::string cgroup;
    int pid = 0;
};
std::optional<PodProcess> find_pod_process(const std::vector<ContainerRecord>& containers, const std::string& root,
                                           const std::function<bool(int pid)>& accept);

}  // namespace common
