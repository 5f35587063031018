#include "vorlan/cgroup_memory.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/fd.h"
#include "common/text.h"

namespace vorlan {
namespace {

struct StatKey {
    const char* record;
    const char* v1;
    const char* v2;
};

constexpr std::array<StatKey, 9> STAT_KEYS{{
    {"cache", "total_cache", "file"},
    {"rss", "total_rss", "anon"},
    {"rss_huge", "total_rss_huge", "anon_thp"},
    {"shmem", "total_shmem", "shmem"},
    {"inactive_anon", "total_inactive_anon", "inactive_anon"},
    {"active_anon", "total_active_anon", "active_anon"},
    {"inactive_file", "total_inactive_file", "inactive_file"},
    {"active_file", "total_active_file", "active_file"},
    {"mlocked", "total_unevictable", "unevictable"},
}};

std::string read_control_file(const std::string& path) {
    auto text = common::read_host_file(path);
    if (!text) throw std::runtime_error(path + ": " + std::strerror(errno));
    return std::move(*text);
}

}  // namespace

std::optional<int64_t> CgroupMemory::get(std::string_view key) const {
    for (const auto& [k, v] : stat)
        if (k == key) return v;
    return std::nullopt;
}

nlohmann::ordered_json CgroupMemory::to_json() const {
    nlohmann::ordered_json j;
    j["usage"] = usage;
    j["limit"] = limit;
    for (const auto& [k, v] : stat) j[k] = v;
    return j;
}

nlohmann::ordered_json MemorySummary::to_json() const {
    nlohmann::ordered_json j;
    j["name"] = name;
    j["rss"] = rss;
    j["working_set"] = working_set;
    j["limit"] = limit;
    return j;
}

std::vector<std::pair<std::string, int64_t>> parse_memory_stat(std::string_view text, bool cgroup_v1) {
    std::vector<std::pair<std::string, int64_t>> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);

        line = common::strip(line);
        size_t sep = 0;
        while (sep < line.size() && !common::is_space(line[sep])) ++sep;
        std::string_view key = line.substr(0, sep);
        std::string_view rest = common::strip(line.substr(sep));
        if (key.empty() || rest.empty()) continue;
        size_t end = 0;
        while (end < rest.size() && !common::is_space(rest[end])) ++end;
        std::string_view value = rest.substr(0, end);

        for (const auto& k : STAT_KEYS) {
            if (key != (cgroup_v1 ? k.v1 : k.v2)) continue;
            auto v = common::to_number<int64_t>(value, true);
            if (!v) throw std::runtime_error("invalid memory.stat value for " + std::string(key) + ": " +
                                             std::string(value));
            bool replaced = false;
            for (auto& [rk, rv] : out)
                if (rk == k.record) rv = *v, replaced = true;
            if (!replaced) out.emplace_back(k.record, *v);
            break;
        }
    }
    return out;
}

int64_t parse_cgroup_value(std::string_view text, bool allow_max) {
    std::string_view t = common::strip(text);
    if (allow_max && t == "max") return CGROUP_NO_LIMIT;
    auto v = common::to_number<int64_t>(t, true);
    if (!v) throw std::runtime_error("invalid integer: '" + std::string(t) + "'");
    return *v;
}

CgroupMemory get_cgroup_mem(const std::string& cgroup_dir, bool cgroup_v1) {
    const std::string usage_path = cgroup_dir + (cgroup_v1 ? "/memory.usage_in_bytes" : "/memory.current");
    const std::string limit_path = cgroup_dir + (cgroup_v1 ? "/memory.limit_in_bytes" : "/memory.max");
    const std::string stat_path = cgroup_dir + "/memory.stat";
    // Read failures name their file already; parse failures get it put in front.
    auto parsed = [](const std::string& path, auto&& parse) {
        const std::string text = read_control_file(path);
        try {
            return parse(text);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(path + ": " + e.what());
        }
    };
    CgroupMemory mem;
    mem.usage = parsed(usage_path, [](const std::string& t) { return parse_cgroup_value(t, false); });
    mem.limit = parsed(limit_path, [&](const std::string& t) { return parse_cgroup_value(t, !cgroup_v1); });
    mem.stat = parsed(stat_path, [&](const std::string& t) { return parse_memory_stat(t, cgroup_v1); });
    return mem;
}

MemorySummary summarize_cgroup_memory(const std::string& name, const CgroupMemory& mem) {
    MemorySummary s;
    s.name = name;
    s.rss = mem.get("rss").value_or(0);
    s.working_set = mem.usage - mem.get("inactive_file").value_or(0);
    s.limit = mem.limit;
    return s;
}

}  // namespace vorlan
