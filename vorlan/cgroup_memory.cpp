/*
 * Turns the memory control files of one cgroup directory into figures for a report. The common
 * cgroup helpers deliver usage, limit and the raw memory.stat text; the parser then maps the v1 or
 * v2 key names onto one set of record keys, and the summary is computed from those. Past the
 * parsing step nothing depends on the cgroup version.
 */
#include "vorlan/cgroup_memory.h"

#include <array>
#include <stdexcept>

#include "common/cgroup.h"
#include "common/text.h"

namespace vorlan {
namespace {

struct StatKey {
    const char* record;
    const char* v1;
    const char* v2;
};

// The v1 names are the total_ counters, which include descendant cgroups, as the v2 counters do by
// themselves. Under v1 a line "cache 4096" is therefore passed over, while "total_cache 4096" is
// stored as cache.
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
    for (const auto& [key, value] : common::parse_keyed_lines(text)) {
        // A key without a value is skipped before the number check, so it does not throw.
        if (value.empty()) continue;
        for (const auto& k : STAT_KEYS) {
            if (key != (cgroup_v1 ? k.v1 : k.v2)) continue;
            auto v = common::to_number<int64_t>(value, true);
            if (!v) throw std::runtime_error("invalid memory.stat value for " + std::string(key) + ": " +
                                             std::string(value));
            // A repeated key keeps the place of its first line and takes the value of the last, so
            // record keys stay unique.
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
    return common::parse_cgroup_limit(text, allow_max).value_or(CGROUP_NO_LIMIT);
}

CgroupMemory get_cgroup_mem(const std::string& cgroup_dir, bool cgroup_v1) {
    CgroupMemory mem;
    mem.usage = common::read_memory_usage(cgroup_dir, cgroup_v1);
    mem.limit = common::read_memory_limit(cgroup_dir, cgroup_v1).value_or(CGROUP_NO_LIMIT);
    const std::string stat = common::read_memory_stat(cgroup_dir);
    try {
        mem.stat = parse_memory_stat(stat, cgroup_v1);
    } catch (const std::runtime_error& e) {
        // The parser sees only text, so the path of the failing file is added here.
        throw std::runtime_error(common::join_cgroup_path(cgroup_dir, "memory.stat") + ": " + e.what());
    }
    return mem;
}

MemorySummary summarize_cgroup_memory(const std::string& name, const CgroupMemory& mem) {
    MemorySummary s;
    s.name = name;
    s.rss = mem.get("rss").value_or(0);
    // Without an inactive_file entry the working set equals usage; with usage 500 and
    // inactive_file 120 it is 380.
    s.working_set = mem.usage - mem.get("inactive_file").value_or(0);
    s.limit = mem.limit;
    return s;
}

}  // namespace vorlan
