#include "teskel/probe/os_context.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/cgroup.h"
#include "common/fd.h"
#include "common/logging.h"
#include "common/pattern.h"
#include "common/text.h"

namespace teskel {
namespace {

common::Logger logger() { return common::get_logger("teskel"); }

bool is_dir(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A file's text; nothing when it does not exist; throws std::runtime_error on other failures.
std::optional<std::string> read_if_exists(const std::string& path) {
    auto text = common::read_host_file(path);
    if (text) return text;
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw std::runtime_error(fmt::format("{}: {}", path, std::strerror(errno)));
}

std::string in_dir(const std::string& dir, const char* file) { return dir + "/" + file; }

// Python's round(x, 2): the decimal rounding of the exact binary value.
double round2(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", x);
    return std::strtod(buf, nullptr);
}

int64_t to_int(std::string_view text) {
    auto v = common::to_number<int64_t>(common::strip(text), true);
    if (!v) throw std::runtime_error(fmt::format("invalid literal for int(): '{}'", common::strip(text)));
    return *v;
}

double to_real(std::string_view text) {
    text = common::strip(text);
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw std::runtime_error(fmt::format("could not convert string to float: '{}'", text));
    return v;
}

// Second field of the first line that begins with `key`; nothing without such a line.
std::optional<std::string_view> stat_field(std::string_view text, std::string_view key) {
    std::optional<std::string_view> out;
    common::for_each_line(text, [&](std::string_view line) {
        if (!line.starts_with(key)) return true;
        auto fields = common::split_fields(line);
        if (fields.size() < 2) throw std::runtime_error(fmt::format("malformed line: '{}'", line));
        out = fields[1];
        return false;
    });
    return out;
}

// Silently 0 when the file is missing, unreadable or not a number.
int64_t read_int_or_zero(const std::string& path, std::optional<std::string_view> unlimited = std::nullopt) {
    try {
        auto text = read_if_exists(path);
        if (!text) return 0;
        if (unlimited && common::strip(*text) == *unlimited) return 0;
        return to_int(*text);
    } catch (const std::runtime_error&) {
        return 0;
    }
}

// The directory of a cgroup: the joined path when it exists, else the mount point itself (inside
// a cgroup namespace the process's own cgroup is the mount root), else the joined path.
std::string resolve_cgroup_path(const std::string& mount_point, std::string_view relative) {
    std::string joined = common::join_cgroup_path(mount_point, relative);
    if (is_dir(joined)) return joined;
    if (is_dir(mount_point)) return mount_point;
    return joined;
}

CgroupCpuInfo read_v2_cpu(const std::string& dir) {
    CgroupCpuInfo info;
    try {
        if (auto text = read_if_exists(in_dir(dir, "cpu.max"))) {
            auto fields = common::split_fields(common::strip(*text));
            if (fields.size() >= 2 && fields[0] != "max") {
                int64_t quota = to_int(fields[0]);
                int64_t period = to_int(fields[1]);
                if (period > 0) info.cpu_quota_cores = round2(static_cast<double>(quota) / static_cast<double>(period));
            }
        }
    } catch (const std::runtime_error& e) {
        logger()->warn("Failed to read cpu.max: {}", e.what());
    }
    try {
        if (auto text = read_if_exists(in_dir(dir, "cpu.stat")))
            if (auto usec = stat_field(*text, "throttled_usec")) info.throttled_time_ms = to_real(*usec) / 1000.0;
    } catch (const std::runtime_error& e) {
        logger()->warn("Failed to read cpu.stat: {}", e.what());
    }
    return info;
}

CgroupCpuInfo read_v1_cpu(const std::string& dir) {
    CgroupCpuInfo info;
    try {
        int64_t quota = -1;
        int64_t period = 100000;
        auto quota_text = read_if_exists(in_dir(dir, "cpu.cfs_quota_us"));
        auto period_text = read_if_exists(in_dir(dir, "cpu.cfs_period_us"));
        if (quota_text && period_text) {
            quota = to_int(*quota_text);
            period = to_int(*period_text);
        }
        if (quota > 0 && period > 0)
            info.cpu_quota_cores = round2(static_cast<double>(quota) / static_cast<double>(period));
    } catch (const std::runtime_error& e) {
        logger()->warn("Failed to read cgroup v1 cpu quota/period: {}", e.what());
    }
    try {
        if (auto text = read_if_exists(in_dir(dir, "cpu.stat")))
            if (auto ns = stat_field(*text, "throttled_time")) info.throttled_time_ms = to_real(*ns) / 1000000.0;
    } catch (const std::runtime_error& e) {
        logger()->warn("Failed to read cgroup v1 cpu.stat: {}", e.what());
    }
    return info;
}

CgroupCpuInfo read_cpu(const CgroupEnv& env) {
    if (env.version == "v2") return env.v2_path ? read_v2_cpu(*env.v2_path) : CgroupCpuInfo{};
    return env.v1_cpu_path ? read_v1_cpu(*env.v1_cpu_path) : CgroupCpuInfo{};
}

CgroupMemoryInfo read_memory(const CgroupEnv& env) {
    CgroupMemoryInfo info;
    if (env.version == "v2") {
        if (!env.v2_path) return info;
        info.mem_used_bytes = read_int_or_zero(in_dir(*env.v2_path, "memory.current"));
        info.mem_limit_bytes = read_int_or_zero(in_dir(*env.v2_path, "memory.max"), "max");
    } else {
        if (!env.v1_mem_path) return info;
        info.mem_used_bytes = read_int_or_zero(in_dir(*env.v1_mem_path, "memory.usage_in_bytes"));
        int64_t limit = read_int_or_zero(in_dir(*env.v1_mem_path, "memory.limit_in_bytes"));
        if (limit < CGROUP_V1_NO_LIMIT) info.mem_limit_bytes = limit;
    }
    return info;
}

double read_psi_some_avg10(const CgroupEnv& env) {
    if (env.version != "v2" || !env.v2_path) return -1.0;
    static const common::Pattern AVG10(R"(avg10=([\d.]+))");
    const std::string path = in_dir(*env.v2_path, "memory.pressure");
    try {
        auto text = read_if_exists(path);
        if (!text) return -1.0;
        std::optional<double> value;
        common::for_each_line(*text, [&](std::string_view line) {
            if (!line.starts_with("some")) return true;
            auto m = AVG10.search(line);
            if (!m) return true;
            value = to_real(*m->group(1));
            return false;
        });
        return value.value_or(-1.0);
    } catch (const std::runtime_error& e) {
        logger()->warn("Failed to parse PSI {}: {}", path, e.what());
        return -1.0;
    }
}

int host_cpu_count() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

int64_t host_mem_total_kb(const std::string& root) {
    auto text = read_if_exists(common::join_cgroup_path(root, "proc/meminfo"));
    if (!text) return 0;
    int64_t kb = 0;
    common::for_each_line(*text, [&](std::string_view line) {
        if (!line.starts_with("MemTotal:")) return true;
        auto fields = common::split_fields(line);
        if (fields.size() < 2) throw std::runtime_error(fmt::format("malformed line: '{}'", line));
        kb = to_int(fields[1]);
        return false;
    });
    return kb;
}

std::string cgroup_file(const std::string& root, int pid) {
    return common::join_cgroup_path(root, fmt::format("proc/{}/cgroup", pid));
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
    CgroupEnv env;
    std::optional<std::string> text;
    try {
        text = read_if_exists(cgroup_file(root, pid));
    } catch (const std::runtime_error& e) {
        logger()->warn("Failed to read cgroup for pid {}: {}", pid, e.what());
    }
    if (!text) return env;

    std::optional<std::string_view> unified;
    bool cpu_from_cpu_line = false;
    const std::string mounts = common::join_cgroup_path(root, "sys/fs/cgroup");
    for (const auto& line : common::parse_cgroup_lines(*text)) {
        if (line.is_unified()) {
            unified = line.path;
            continue;
        }
        // With cpu and cpuacct mounted apart, the cpu line names the cgroup whose quota counts.
        const bool cpu = line.has_controller("cpu");
        if ((cpu || line.has_controller("cpuacct")) && (cpu || !cpu_from_cpu_line)) {
            env.v1_cpu_path = resolve_cgroup_path(mounts + "/cpu", line.path);
            cpu_from_cpu_line = cpu;
        }
        if (line.has_controller("memory")) env.v1_mem_path = resolve_cgroup_path(mounts + "/memory", line.path);
    }
    // Unified entry counts only where the unified tree is mounted at sys/fs/cgroup.
    if (unified && common::has_unified_cgroup_root(root)) {
        env.v2_path = resolve_cgroup_path(mounts, *unified);
        env.version = "v2";
    } else if (env.v1_cpu_path || env.v1_mem_path) {
        env.version = "v1";
    }
    return env;
}

CgroupEnv cgroup_env(int pid, const std::string& root) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, int>, CgroupEnv> cache;
    std::lock_guard lock(mutex);
    auto key = std::make_pair(root, pid);
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, _parse_cgroup_env(pid, root)).first;
    return it->second;
}

bool is_in_container(int pid, const std::string& root) {
    auto text = common::read_host_file(cgroup_file(root, pid));
    if (!text) return false;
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
    s.t = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    s.cpu_throttle_ms = cpu.throttled_time_ms;
    s.psi_memory_some = psi;
    s.cgroup_mem_used_bytes = mem.mem_used_bytes;
    return s;
}

}  // namespace teskel
