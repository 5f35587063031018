/*
 * Finds the cgroup directories of a process from its proc text, then reads CPU, memory and
 * pressure figures from the control files there. locate_cgroups settles the version and the
 * directories; the CPU readers take that result whole, while the memory readers take a directory
 * and, where names differ, a version flag. File text mostly passes through parse_file, which adds
 * the path to a parser's error. The line and key parsers return views into the caller's text, so
 * that text must outlive them.
 */
#include "common/cgroup.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/pattern.h"
#include "common/text.h"

namespace common {
namespace {

// stat follows symbolic links, so a v1 mount reached through a link such as cpu -> cpu,cpuacct
// counts as a directory. Any stat failure, a permission error included, reads as "not there".
bool is_dir(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Compares whole path components: "/../x" is caught, while a cgroup named "a..b" passes.
bool has_parent_step(std::string_view path) {
    for (std::string_view part : split(path, '/'))
        if (part == "..") return true;
    return false;
}

// The directory of a cgroup: the joined path when it exists, else the mount point itself (inside
// a cgroup namespace the process's own cgroup is the mount root), else the joined path. Paths
// with ".." (a process outside the reader's cgroup namespace) would lead out of the mount.
std::string resolve_cgroup_path(const std::string& mount_point, std::string_view relative) {
    if (has_parent_step(relative)) return mount_point;
    std::string joined = join_cgroup_path(mount_point, relative);
    if (is_dir(joined)) return joined;
    if (is_dir(mount_point)) return mount_point;
    // With neither directory present the expected path is still returned, so a later read reports
    // that path, or finds its file missing, instead of silently using another cgroup.
    return joined;
}

// The v1 mount of a controller: sys/fs/cgroup/<controller>, or the mount named by the whole
// controller list of its line ("cpu,cpuacct") where only that one exists.
std::string v1_mount(const std::string& cgroups, std::string_view controller, std::string_view line_controllers) {
    std::string own = join_cgroup_path(cgroups, controller);
    // When the line lists this controller alone, the joint name would be the same path, so a
    // second lookup could not help.
    if (is_dir(own) || line_controllers == controller) return own;
    std::string joint = join_cgroup_path(cgroups, line_controllers);
    return is_dir(joint) ? joint : own;
}

std::string in_dir(const std::string& dir, std::string_view name) { return join_cgroup_path(dir, name); }

// Parses a file's text, putting the path in front of a failure.
template <class Parse>
auto parse_file(const std::string& dir, std::string_view name, const std::string& text, Parse&& parse) {
    // The return type is that of the parser, so optional results pass through unchanged. Only
    // std::runtime_error gets the prefix, for example "<dir>/cpu.max: invalid integer: 'abc'";
    // other exception types pass as they are.
    try {
        return parse(text);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(fmt::format("{}: {}", in_dir(dir, name), e.what()));
    }
}

}  // namespace

// Names are compared whole, since a substring search for "cpu" would also accept "cpuset" and
// "cpuacct".
bool CgroupLine::has_controller(std::string_view name) const {
    for (std::string_view c : split(controllers, ','))
        if (c == name) return true;
    return false;
}

std::vector<CgroupLine> parse_cgroup_lines(std::string_view text) {
    std::vector<CgroupLine> out;
    for_each_line(text, [&](std::string_view line) {
        line = strip(line);
        size_t first = line.find(':');
        if (first == std::string_view::npos) return;
        size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) return;
        // Only the first two colons separate fields: "4:cpu,cpuacct:/a:b" gives "4", "cpu,cpuacct"
        // and "/a:b", and "0::/x" gives an empty controller list.
        out.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)});
    });
    return out;
}

std::string join_cgroup_path(const std::string& mount_point, std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // Trailing slashes go, but a lone "/" stays, so a root of "/" joined with "proc/1/cgroup"
    // gives "/proc/1/cgroup" without a double slash.
    std::string out = mount_point;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    if (path.empty()) return out;
    // An empty mount point also gets a slash here, which makes an empty root prefix equivalent to
    // "/".
    if (out.empty() || out.back() != '/') out += '/';
    out += path;
    return out;
}

bool has_unified_cgroup_root(const std::string& root) {
    struct stat st{};
    return ::stat(join_cgroup_path(root, "sys/fs/cgroup/cgroup.controllers").c_str(), &st) == 0;
}

std::string cgroup_mount(const std::string& root, std::string_view controller) {
    const std::string cgroups = join_cgroup_path(root, "sys/fs/cgroup");
    if (has_unified_cgroup_root(root)) return cgroups;
    return join_cgroup_path(cgroups, controller);
}

std::string_view to_string(CgroupVersion version) {
    switch (version) {
        case CgroupVersion::v1: return "v1";
        case CgroupVersion::v2: return "v2";
        default: return "unknown";
    }
}

std::optional<std::string> read_proc_cgroup(int pid, const std::string& root) {
    const std::string path = join_cgroup_path(root, fmt::format("proc/{}/cgroup", pid));
    auto text = read_host_file(path);
    if (text) return text;
    // errno is used as read_host_file left it, so no other call may come between the read and this
    // test. ENOTDIR means that a component of the path is not a directory, which counts as missing
    // too.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw std::runtime_error(fmt::format("{}: {}", path, std::strerror(errno)));
}

ProcessCgroups locate_cgroups(std::string_view proc_cgroup_text, const std::string& root) {
    ProcessCgroups out;
    std::optional<std::string_view> unified;
    bool cpu_from_cpu_line = false;
    const std::string cgroups = join_cgroup_path(root, "sys/fs/cgroup");
    for (const auto& line : parse_cgroup_lines(proc_cgroup_text)) {
        if (line.is_unified()) {
            // Only remembered for now: whether a unified line counts depends on the host's mount,
            // which is checked after the loop. The first such line wins.
            if (!unified) unified = line.path;
            continue;
        }
        // With cpu and cpuacct mounted apart, the cpu line names the cgroup whose quota counts.
        const bool cpu = line.has_controller("cpu");
        // A cpu line is accepted wherever it stands, a cpuacct line only while no cpu line has
        // been seen. With "4:cpuacct:/a" before "3:cpu:/b", /a is stored and then replaced by /b;
        // in the reverse order /b stays.
        if ((cpu || line.has_controller("cpuacct")) && (cpu || !cpu_from_cpu_line)) {
            out.v1_cpu = resolve_cgroup_path(v1_mount(cgroups, cpu ? "cpu" : "cpuacct", line.controllers), line.path);
            cpu_from_cpu_line = cpu;
        }
        if (line.has_controller("memory"))
            out.v1_memory = resolve_cgroup_path(v1_mount(cgroups, "memory", line.controllers), line.path);
    }
    // The v1 paths may be filled even when v2 is chosen; cpu_dir() and memory_dir() go by the
    // version and ignore them. If neither branch applies, the version stays unknown and no
    // directory is set.
    if (unified && has_unified_cgroup_root(root)) {
        out.unified = resolve_cgroup_path(cgroups, *unified);
        out.version = CgroupVersion::v2;
    } else if (out.v1_cpu || out.v1_memory) {
        out.version = CgroupVersion::v1;
    }
    return out;
}

ProcessCgroups find_process_cgroups(int pid, const std::string& root) {
    auto text = read_proc_cgroup(pid, root);
    return text ? locate_cgroups(*text, root) : ProcessCgroups{};
}

std::optional<std::string> read_cgroup_file(const std::string& dir, std::string_view name) {
    const std::string path = in_dir(dir, name);
    auto text = read_host_file(path);
    if (text) return text;
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw std::runtime_error(fmt::format("{}: {}", path, std::strerror(errno)));
}

std::vector<int> read_cgroup_procs(const std::string& dir) {
    std::vector<int> pids;
    const std::string text = require_cgroup_file(dir, "cgroup.procs");
    // The kernel lists a process outside the reader's pid namespace as 0, which is no usable pid,
    // so only positive numbers are kept.
    for (auto line : split_lines(text))
        if (auto pid = to_number<int>(strip(line)); pid && *pid > 0) pids.push_back(*pid);
    return pids;
}

std::string require_cgroup_file(const std::string& dir, std::string_view name) {
    const std::string path = in_dir(dir, name);
    auto text = read_host_file(path);
    if (!text) throw std::runtime_error(fmt::format("{}: {}", path, std::strerror(errno)));
    return std::move(*text);
}

int64_t parse_cgroup_int(std::string_view text) {
    text = strip(text);
    auto v = to_number<int64_t>(text, true);
    // The message quotes the stripped text, which keeps the file's trailing newline out of it.
    if (!v) throw std::runtime_error(fmt::format("invalid integer: '{}'", text));
    return *v;
}

std::optional<int64_t> parse_cgroup_limit(std::string_view text, bool allow_max) {
    // Without allow_max the word "max" falls through to the integer parser and throws.
    if (allow_max && strip(text) == "max") return std::nullopt;
    return parse_cgroup_int(text);
}

double parse_cgroup_real(std::string_view text) {
    text = strip(text);
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character it cannot use and still reports success, so "1.25x"
    // is refused only by the end check. It does not skip leading white space either, hence the
    // strip above.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw std::runtime_error(fmt::format("invalid number: '{}'", text));
    return v;
}

std::vector<std::pair<std::string_view, std::string_view>> parse_keyed_lines(std::string_view text) {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    for_each_line(text, [&](std::string_view line) {
        auto fields = split_fields(line);
        if (fields.empty()) return;
        // Fields after the second are dropped: "a 1 2" gives the pair "a" and "1".
        out.emplace_back(fields[0], fields.size() > 1 ? fields[1] : std::string_view{});
    });
    return out;
}

std::optional<std::string_view> keyed_value(std::string_view text, std::string_view key) {
    // The returned view points into text and not into the temporary vector, so it stays valid once
    // the vector is gone.
    for (const auto& [k, v] : parse_keyed_lines(text))
        if (k == key) return v;
    return std::nullopt;
}

std::optional<CpuLimit> parse_cpu_max(std::string_view text) {
    auto fields = split_fields(text);
    if (fields.empty()) throw std::runtime_error("empty cpu.max");
    // Tested before any number is parsed, so in "max 100000" the period is not looked at.
    if (fields[0] == "max") return std::nullopt;
    // "150000 100000" gives 1.5 cores; "50000" alone takes the default period of 100000 and gives
    // 0.5.
    CpuLimit limit{parse_cgroup_int(fields[0]),
                   fields.size() > 1 ? parse_cgroup_int(fields[1]) : CPU_PERIOD_DEFAULT_US};
    // Rejecting a period of zero here also keeps cores() from dividing by it.
    if (limit.quota_us <= 0 || limit.period_us <= 0) return std::nullopt;
    return limit;
}

std::optional<CpuLimit> parse_cfs_quota(std::string_view quota, std::string_view period) {
    CpuLimit limit{parse_cgroup_int(quota), parse_cgroup_int(period)};
    if (limit.quota_us <= 0 || limit.period_us <= 0) return std::nullopt;
    return limit;
}

std::optional<CpuLimit> read_cpu_limit(const ProcessCgroups& cgroups) {
    const auto& dir = cgroups.cpu_dir();
    if (!dir) return std::nullopt;
    if (cgroups.version == CgroupVersion::v2) {
        auto text = read_cgroup_file(*dir, "cpu.max");
        // The root cgroup has no cpu.max, so a missing file means no limit and is not an error.
        if (!text) return std::nullopt;
        return parse_file(*dir, "cpu.max", *text, parse_cpu_max);
    }
    auto quota = read_cgroup_file(*dir, "cpu.cfs_quota_us");
    auto period = read_cgroup_file(*dir, "cpu.cfs_period_us");
    if (!quota || !period) return std::nullopt;
    std::string_view period_text = *period;
    // parse_file hands its parser one text, so the lambda carries the period along; the view is
    // valid because period lives until the return.
    return parse_file(*dir, "cpu.cfs_quota_us", *quota,
                      [&](std::string_view q) { return parse_cfs_quota(q, period_text); });
}

std::optional<double> read_cpu_throttled_ms(const ProcessCgroups& cgroups) {
    const auto& dir = cgroups.cpu_dir();
    if (!dir) return std::nullopt;
    const bool v2 = cgroups.version == CgroupVersion::v2;
    auto text = read_cgroup_file(*dir, "cpu.stat");
    if (!text) return std::nullopt;
    // The return type is spelled out because the two returns, nullopt and a double, would not
    // deduce to one type.
    return parse_file(*dir, "cpu.stat", *text, [&](std::string_view t) -> std::optional<double> {
        auto value = keyed_value(t, v2 ? "throttled_usec" : "throttled_time");
        if (!value) return std::nullopt;
        // Both units end in milliseconds: 2500 microseconds on v2 and 2500000 nanoseconds on v1
        // each give 2.5.
        return parse_cgroup_real(*value) / (v2 ? 1000.0 : 1000000.0);
    });
}

int64_t read_memory_usage(const std::string& dir, bool cgroup_v1) {
    const char* name = cgroup_v1 ? "memory.usage_in_bytes" : "memory.current";
    return parse_file(dir, name, require_cgroup_file(dir, name), parse_cgroup_int);
}

std::optional<int64_t> read_memory_limit(const std::string& dir, bool cgroup_v1) {
    const char* name = cgroup_v1 ? "memory.limit_in_bytes" : "memory.max";
    // "max" is accepted on v2 only; in a v1 file it is an invalid integer and throws.
    return parse_file(dir, name, require_cgroup_file(dir, name),
                      [&](std::string_view t) { return parse_cgroup_limit(t, !cgroup_v1); });
}

// Returned by value: the caller has to keep the string for as long as it uses views that
// keyed_value or parse_keyed_lines took from it.
std::string read_memory_stat(const std::string& dir) { return require_cgroup_file(dir, "memory.stat"); }

std::optional<double> parse_pressure_some_avg10(std::string_view text) {
    // Built on the first call and reused after it. The "=" in the pattern ties the match to the
    // avg10 field alone.
    static const Pattern AVG10(R"(avg10=([\d.]+))");
    std::optional<double> value;
    // The callback returns true to go on and false to stop. Given "some avg10=0.12 avg60=0.05" it
    // stores 0.12 and stops; "full" lines are passed over. The pattern would also capture "1.2.3",
    // which parse_cgroup_real then refuses by throwing.
    for_each_line(text, [&](std::string_view line) {
        if (!line.starts_with("some")) return true;
        auto m = AVG10.search(line);
        if (!m) return true;
        value = parse_cgroup_real(*m->group(1));
        return false;
    });
    return value;
}

std::optional<double> read_memory_pressure_some_avg10(const std::string& dir) {
    auto text = read_cgroup_file(dir, "memory.pressure");
    if (!text) return std::nullopt;
    return parse_file(dir, "memory.pressure", *text, parse_pressure_some_avg10);
}

}  // namespace common
