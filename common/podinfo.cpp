/*
 * Finds a pod's containers and processes by asking a C library loaded at run time and then reading
 * cgroup directories. The pod queries first make sure the library is loaded, pass the name through
 * lookup, which turns a missing or malformed answer into a logged PodLookupError, and copy the
 * JSON fields into records. The loaded library is kept in one process-wide variable that is set
 * once under a mutex and not reset. find_pod_process does not need the library: it joins the
 * containers' cgroup paths to a given root and lets the caller choose among the pids.
 */
#include "common/podinfo.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include <dlfcn.h>
#include <sys/stat.h>

#include "common/cgroup.h"
#include "common/logging.h"
#include "common/proc_utils.h"

namespace common {
namespace {

std::mutex g_lib_mutex;
std::optional<PodLibrary> g_lib;

// The reference is used without the lock. This holds because g_lib is not changed once
// set_podinfo_lib has returned normally.
const PodLibrary& library() {
    set_podinfo_lib();
    return *g_lib;
}

// Calls one lookup of the library and parses its answer. The library's own log level goes to 0
// around the call and back to 4 once the answer is usable.
nlohmann::ordered_json lookup(const PodLibrary& lib, PodLibrary::LookupFn fn, const std::string& pod_name,
                              const char* missing_message, int missing_status, bool want_array) {
    auto log = get_logger("podinfo");
    lib.set_log_level(0);
    // The C function takes a non-const char*, so it gets a private copy instead of the caller's
    // string.
    std::string arg = pod_name;
    const char* answer = fn(arg.data());
    if (answer == nullptr || *answer == '\0') {
        // The format text is known only at run time, so a bad placeholder in missing_message
        // throws here instead of failing the build.
        std::string message = fmt::format(fmt::runtime(missing_message), pod_name);
        log->error("{}", message);
        throw PodLookupError(missing_status, message);
    }
    // With exceptions turned off, bad JSON comes back as a discarded value and is reported below
    // together with the wrong-shape cases. An empty array is a valid answer: a pod with no
    // containers.
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(answer, nullptr, false);
    const char* wrong = doc.is_discarded()                   ? "not JSON"
                        : want_array && !doc.is_array()      ? "not a list of containers"
                        : !want_array && !doc.is_object()    ? "not a pod record"
                                                             : nullptr;
    if (wrong) {
        std::string message = fmt::format("Invalid answer of the pod library for {}: {}", pod_name, wrong);
        log->error("{}", message);
        throw PodLookupError(1, message);
    }
    lib.set_log_level(4);
    return doc;
}

// A missing or null field gives the fallback, but an empty string is kept as it is. Values of
// other types are returned as JSON text, so the number 12 becomes "12".
std::string text_field(const nlohmann::ordered_json& obj, const char* key, const std::string& fallback = {}) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

}  // namespace

PodLibrary load_pod_library(const std::string& path) {
    // RTLD_NOW makes unresolved functions fail here, where it can be reported, and not at the
    // first call.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* e = ::dlerror();
        throw PodLookupError(1, e ? e : ("cannot load " + path));
    }
    PodLibrary lib;
    lib.handle = handle;
    void* syms[4];
    for (size_t i = 0; i < 4; ++i) {
        ::dlerror();
        syms[i] = ::dlsym(handle, POD_LIBRARY_FUNCTIONS[i]);
        if (!syms[i]) {
            const char* e = ::dlerror();
            // Copied before dlclose, which may overwrite the text dlerror returned.
            std::string text = e ? e : (path + ": undefined symbol: " + POD_LIBRARY_FUNCTIONS[i]);
            ::dlclose(handle);
            throw PodLookupError(1, text);
        }
    }
    // The indices follow the order of POD_LIBRARY_FUNCTIONS; the casts hide a mismatch from the
    // compiler, so change both together.
    lib.get_pod_info = reinterpret_cast<PodLibrary::LookupFn>(syms[0]);
    lib.get_containers_of_pod = reinterpret_cast<PodLibrary::LookupFn>(syms[1]);
    lib.get_container_infos = reinterpret_cast<PodLibrary::ListFn>(syms[2]);
    lib.set_log_level = reinterpret_cast<PodLibrary::LevelFn>(syms[3]);
    return lib;
}

std::string podinfo_lib_path() {
    static const std::string work = [] {
        const char* v = std::getenv("TARVIK_WORK_PATH");
        return std::string(v ? v : "");
    }();
    return work + "/tools/libmerrow.so";
}

void set_podinfo_lib() {
    // Held while loading, so concurrent first callers wait for one attempt. After a failure g_lib
    // is still empty and the next call tries again.
    std::lock_guard lock(g_lib_mutex);
    if (g_lib) return;
    const std::string path = podinfo_lib_path();
    try {
        g_lib = load_pod_library(path);
    } catch (const PodLookupError& e) {
        get_logger("podinfo")->error("Failed to load {}: {}", path, e.what());
        throw;
    }
    get_logger("podinfo")->debug("Loaded pod library {}", path);
}

std::vector<ContainerRecord> get_containers_of_pod(const std::string& pod_name) {
    const PodLibrary& lib = library();
    auto doc = lookup(lib, lib.get_containers_of_pod, pod_name, "Failed to get containers info of pod {}", 1, true);
    std::vector<ContainerRecord> out;
    out.reserve(doc.size());
    for (auto& c : doc) {
        if (!c.is_object()) continue;
        ContainerRecord r;
        r.name = text_field(c, "ContainerName");
        r.cgroup = text_field(c, "ContainerCgroup");
        // Moved last, because the fields above are read from the same object.
        r.raw = std::move(c);
        out.push_back(std::move(r));
    }
    return out;
}

PodRecord get_pod_info(const std::string& pod_name) {
    const PodLibrary& lib = library();
    auto doc = lookup(lib, lib.get_pod_info, pod_name, "Failed to get pod info of {}", 0, false);
    PodRecord r;
    r.name = text_field(doc, "Name");
    r.cgroup = text_field(doc, "CgroupParent");
    r.ip = text_field(doc, "PodIp", "127.0.0.1");
    r.raw = std::move(doc);
    return r;
}

std::string get_real_path(const std::string& absolute) { return host_path(absolute); }

bool is_cgroup_v1() { return !has_unified_cgroup_root(root_path()); }

std::string memory_cgroup_root() { return cgroup_mount(root_path(), "memory"); }

std::optional<PodProcess> find_pod_process(const std::vector<ContainerRecord>& containers, const std::string& root,
                                           const std::function<bool(int pid)>& accept) {
    for (const auto& container : containers) {
        // Joined without a separator, relying on the leading "/" of the container's path:
        // "/sys/fs/cgroup/memory" and "/pod1/c1" give "/sys/fs/cgroup/memory/pod1/c1".
        const std::string cgroup = root + container.cgroup;
        struct stat st {};
        if (::stat(cgroup.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        std::vector<int> pids;
        try {
            pids = read_cgroup_procs(cgroup);
        } catch (const std::exception& e) {
            get_logger("podinfo")->warn("Cannot read {}/cgroup.procs: {}", cgroup, e.what());
            continue;
        }
        // The first accepted pid ends the whole search; if none is accepted here, the next
        // container is tried.
        for (int pid : pids)
            if (accept(pid)) return PodProcess{container, cgroup, pid};
    }
    return std::nullopt;
}

}  // namespace common
