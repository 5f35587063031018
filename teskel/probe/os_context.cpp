/*
 * Reads the resource limits and usage of one process from procfs and the cgroup files and shapes
 * them for the result document. A pid is first resolved to a CgroupEnv, which cgroup_env keeps in
 * a process-wide cache under a mutex. The CPU, memory and pressure readers take that record and
 * ask for current figures on each call, so only the directory lookup is remembered. collect joins
 * them with the host's figures into one context, while sample_cgroup_metrics uses the same readers
 * for one point of a time series.
 */
#include "teskel/probe/os_context.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/cgroup.h"
#include "common/fd.h"
#include "common/logging.h"
#include "common/text.h"

namespace teskel {
namespace {

common::Logger logger() { return common::get_logger("teskel"); }

// Python's round(x, 2): the decimal rounding of the exact binary value.
double round2(double x) {
    char buf[64];
    // Going through text rounds the stored value itself: 2.675 is held as 2.67499..., so this
    // gives 2.67, whereas multiplying by 100 first would yield 267.5 and round up to 2.68.
    std::snprintf(buf, sizeof buf, "%.2f", x);
    return std::strtod(buf, nullptr);
}

// Reverses the conversion made by _parse_cgroup_env, so that the common readers can work from a
// cached record. A version text other than "v1" or "v2" becomes unknown.
common::ProcessCgroups to_process_cgroups(const CgroupEnv& env) {
    common::ProcessCgroups c;
    c.version = env.version == "v2"   ? common::CgroupVersion::v2
                : env.version == "v1" ? common::CgroupVersion::v1
                                      : common::CgroupVersion::unknown;
    c.unified = env.v2_path;
    c.v1_cpu = env.v1_cpu_path;
    c.v1_memory = env.v1_mem_path;
    return c;
}

CgroupCpuInfo read_cpu(const CgroupEnv& env) {
    CgroupCpuInfo info;
    const common::ProcessCgroups cgroups = to_process_cgroups(env);
    if (!cgroups.cpu_dir()) return info;
    // Selects only the wording of the warnings below; the common readers get the version through
    // cgroups.
    const bool v2 = cgroups.version == common::CgroupVersion::v2;
    try {
        if (auto limit = common::read_cpu_limit(cgroups)) info.cpu_quota_cores = round2(limit->cores());
    } catch (const std::runtime_error& e) {
        if (v2)
            logger()->warn("Failed to read cpu.max: {}", e.what());
        else
            logger()->warn("Failed to read cgroup v1 cpu quota/period: {}", e.what());
    }
    // Kept in its own try block so that an unreadable quota does not cost the throttling figure,
    // and the other way round.
    try {
        info.throttled_time_ms = common::read_cpu_throttled_ms(cgroups).value_or(0.0);
    } catch (const std::runtime_error& e) {
        if (v2)
            logger()->warn("Failed to read cpu.stat: {}", e.what());
        else
            logger()->warn("Failed to read cgroup v1 cpu.stat: {}", e.what());
    }
    return info;
}

// Missing files, read failures and non-numbers leave a figure at 0, silently; so does "no limit".
CgroupMemoryInfo read_memory(const CgroupEnv& env) {
    CgroupMemoryInfo info;
    const common::ProcessCgroups cgroups = to_process_cgroups(env);
    const auto& dir = cgroups.memory_dir();
    if (!dir) return info;
    const bool v1 = cgroups.version != common::CgroupVersion::v2;
    try {
        info.mem_used_bytes = common::read_memory_usage(*dir, v1);
    } catch (const std::runtime_error&) {
    }
    try {
        int64_t limit = common::read_memory_limit(*dir, v1).value_or(0);
        // On v1 a huge number stands for "no limit": 9223372036854771712 is above 2^62, so the
        // field stays 0. On v2 the value is taken as it is, with an absent limit already turned
        // into 0.
        if (!v1 || limit < CGROUP_V1_NO_LIMIT) info.mem_limit_bytes = limit;
    } catch (const std::runtime_error&) {
    }
    return info;
}

double read_psi_some_avg10(const CgroupEnv& env) {
    // The result is -1.0 rather than 0.0 because 0.0 is a genuine reading, meaning no memory
    // pressure.
    if (env.version != "v2" || !env.v2_path) return -1.0;
    try {
        return common::read_memory_pressure_some_avg10(*env.v2_path).value_or(-1.0);
    } catch (const std::runtime_error& e) {
        logger()->warn("Failed to parse PSI {}: {}", common::join_cgroup_path(*env.v2_path, "memory.pressure"),
                       e.what());
        return -1.0;
    }
}

int host_cpu_count() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure; 1 is reported then, so the result is at least 1.
    return n > 0 ? static_cast<int>(n) : 1;
}

int64_t host_mem_total_kb(const std::string& root) {
    const std::string path = common::join_cgroup_path(root, "proc/meminfo");
    auto text = common::read_host_file(path);
    if (!text) {
        // errno must be looked at before any other call can change it. A missing file means 0,
        // while other failures throw and are left to the caller to log.
        if (errno == ENOENT || errno == ENOTDIR) return 0;
        throw std::runtime_error(fmt::format("{}: {}", path, std::strerror(errno)));
    }
    int64_t kb = 0;
    // The callback returns true to go on to the next line and false to stop, so reading ends at
    // the first MemTotal line. Without such a line the result is 0.
    common::for_each_line(*text, [&](std::string_view line) {
        if (!line.starts_with("MemTotal:")) return true;
        auto fields = common::split_fields(line);
        if (fields.size() < 2) throw std::runtime_error(fmt::format("malformed line: '{}'", line));
        // For "MemTotal: 16384256 kB" the fields are the label, the number and the unit, so
        // fields[1] gives 16384256, already in kB.
        kb = common::parse_cgroup_int(fields[1]);
        return false;
    });
    return kb;
}

}  // namespace

nlohmann::ordered_json OsContext::to_json() const {
    nlohmann::ordered_json j;
    j["is_container"] = is_container;
    j["cgroup_v"] = cgroup_v;
    j["host_cpu_count"] = host_cpu_count;
    j["host_mem_total_kb"] = host_mem_total_kb;
    j["cgroup_cpu_quota"] = cgroup_cpu_quota;
    j["cgroup_mem_limit"] = cgroup_mem_limit;
    return j;
}

nlohmann::ordered_json CgroupSample::to_json() const {
    nlohmann::ordered_json j;
    j["t"] = t;
    j["cpu_throttle_ms"] = cpu_throttle_ms;
    j["psi_memory_some"] = psi_memory_some;
    j["cgroup_mem_used_bytes"] = cgroup_mem_used_bytes;
    return j;
}

CgroupEnv _parse_cgroup_env(int pid, const std::string& root) {
    common::ProcessCgroups cgroups;
    // A failed lookup is logged and leaves cgroups at its initial state, so callers still get a
    // record and need no error path of their own.
    try {
        cgroups = common::find_process_cgroups(pid, root);
    } catch (const std::runtime_error& e) {
        logger()->warn("Failed to read cgroup for pid {}: {}", pid, e.what());
    }
    CgroupEnv env;
    env.version = std::string(common::to_string(cgroups.version));
    env.v2_path = cgroups.unified;
    env.v1_cpu_path = cgroups.v1_cpu;
    env.v1_mem_path = cgroups.v1_memory;
    return env;
}

CgroupEnv cgroup_env(int pid, const std::string& root) {
    static std::mutex mutex;
    // The root is part of the key, so the same pid under two root prefixes has two separate
    // records.
    static std::map<std::pair<std::string, int>, CgroupEnv> cache;
    // Held during the lookup as well, so two threads asking for the same new pid cannot both parse
    // it; other callers wait meanwhile.
    std::lock_guard lock(mutex);
    auto key = std::make_pair(root, pid);
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, _parse_cgroup_env(pid, root)).first;
    return it->second;
}

bool is_in_container(int pid, const std::string& root) {
    std::optional<std::string> text;
    try {
        text = common::read_proc_cgroup(pid, root);
    } catch (const std::runtime_error&) {
    }
    if (!text) return false;
    // A plain substring search over the whole text: a path such as "/kubepods/burstable/pod1"
    // matches "kubepods" wherever it stands.
    for (const auto& keyword : CONTAINER_KEYWORDS)
        if (text->find(keyword) != std::string::npos) return true;
    return false;
}

std::string get_cgroup_version(int pid, const std::string& root) { return cgroup_env(pid, root).version; }

CgroupCpuInfo get_cgroup_cpu_info(int pid, const std::string& root) { return read_cpu(cgroup_env(pid, root)); }

CgroupMemoryInfo get_cgroup_memory_info(int pid, const std::string& root) {
    return read_memory(cgroup_env(pid, root));
}

double get_psi_mem_some_avg10(int pid, const std::string& root) { return read_psi_some_avg10(cgroup_env(pid, root)); }

// Each fallible reading below has its own try block, so one failure leaves its field at the
// initial value and the remaining fields are still filled.
OsContext collect(int pid, const std::string& root) {
    OsContext ctx;
    const CgroupEnv env = cgroup_env(pid, root);
    ctx.cgroup_v = env.version;
    try {
        ctx.is_container = is_in_container(pid, root);
    } catch (const std::exception& e) {
        logger()->warn("os_context: container detection failed: {}", e.what());
    }
    try {
        ctx.cgroup_cpu_quota = read_cpu(env).cpu_quota_cores;
    } catch (const std::exception& e) {
        logger()->warn("os_context: cgroup cpu info failed: {}", e.what());
    }
    try {
        ctx.cgroup_mem_limit = read_memory(env).mem_limit_bytes;
    } catch (const std::exception& e) {
        logger()->warn("os_context: cgroup memory info failed: {}", e.what());
    }
    ctx.host_cpu_count = host_cpu_count();
    try {
        ctx.host_mem_total_kb = host_mem_total_kb(root);
    } catch (const std::exception& e) {
        logger()->warn("os_context: host memory failed: {}", e.what());
    }
    return ctx;
}

CgroupSample sample_cgroup_metrics(int pid, const std::string& root) {
    const CgroupEnv env = cgroup_env(pid, root);
    CgroupCpuInfo cpu = read_cpu(env);
    double psi = read_psi_some_avg10(env);
    CgroupMemoryInfo mem = read_memory(env);
    CgroupSample s;
    // The time is taken after the three readings, so it marks their end. The throttling figure is
    // cumulative: samples of 1200 and 1500 mean 300 ms of throttling between them.
    s.t = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    s.cpu_throttle_ms = cpu.throttled_time_ms;
    s.psi_memory_some = psi;
    s.cgroup_mem_used_bytes = mem.mem_used_bytes;
    return s;
}

}  // namespace teskel
