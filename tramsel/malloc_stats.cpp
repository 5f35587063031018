/*
 * Turns the records of one malloc read into ordered JSON and into a text report. Both forms share
 * the same treatment of the optional resident-memory figures: one helper adds them to a JSON
 * object, another to the report lines, and an absent figure leaves no trace. Counts go through
 * arena_count, total_heap_count and heap_count, which prefer a frozen number over the length of a
 * list, so output stays right after the lists have been emptied.
 */
#include "tramsel/malloc_stats.h"

#include <fmt/format.h>

namespace tramsel {

namespace {

using Json = nlohmann::ordered_json;

// An absent figure leaves its key out rather than writing null, so readers must test for the key.
// A figure of 0 is written.
void put_breakdown(Json& j, const std::optional<int64_t>& rss, const std::optional<int64_t>& trimmable,
                   const std::optional<int64_t>& non_trimmable, const std::optional<int64_t>& in_use_rss) {
    if (rss) j["rss_bytes"] = *rss;
    if (trimmable) j["trimmable_bytes"] = *trimmable;
    if (non_trimmable) j["non_trimmable_bytes"] = *non_trimmable;
    if (in_use_rss) j["in_use_rss_bytes"] = *in_use_rss;
}

// The label is padded to 16 columns so the equals signs line up. A value of 4096 prints as "4096
// (0x1000)", and a negative one keeps its sign in both forms, as in "-16 (-0x10)".
std::string value_line(std::string_view label, int64_t v) {
    return fmt::format("{:<16} = {} ({:#x})", label, v, v);
}

// Four spaces of indent plus a 14-column label put the equals sign two columns to the right of the
// arena lines.
std::string heap_value_line(std::string_view label, int64_t v) {
    return fmt::format("    {:<14} = {} ({:#x})", label, v, v);
}

// The formatter is a parameter so that arenas, heaps and the total share one order and one set of
// labels and differ only in indentation.
template <class Line>
void breakdown_lines(std::vector<std::string>& out, Line line, const std::optional<int64_t>& rss,
                     const std::optional<int64_t>& trimmable, const std::optional<int64_t>& non_trimmable,
                     const std::optional<int64_t>& in_use_rss) {
    if (rss) out.push_back(line("rss bytes", *rss));
    if (trimmable) out.push_back(line("trimmable", *trimmable));
    if (non_trimmable) out.push_back(line("non-trimmable", *non_trimmable));
    if (in_use_rss) out.push_back(line("in-use rss", *in_use_rss));
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output; the same holds for the other to_dict methods.
Json HeapStats::to_dict() const {
    Json j;
    j["base"] = base;
    j["size"] = size;
    j["free_bytes"] = free_bytes;
    j["in_use_bytes"] = in_use_bytes;
    put_breakdown(j, rss_bytes, trimmable_bytes, non_trimmable_bytes, in_use_rss_bytes);
    return j;
}

Json ArenaStats::to_dict(bool show_heaps) const {
    Json j;
    j["arena"] = arena;
    j["address"] = address;
    j["system_bytes"] = system_bytes;
    j["free_bytes"] = free_bytes;
    j["in_use_bytes"] = in_use_bytes;
    put_breakdown(j, rss_bytes, trimmable_bytes, non_trimmable_bytes, in_use_rss_bytes);
    // Written whether or not the heaps are listed, and taken from the frozen count if there is
    // one.
    j["heap_count"] = heap_count();
    // An arena with no heap records gets no "heaps" key even when heaps were asked for, unlike
    // "arenas" below, which may be an empty array.
    if (show_heaps && !heaps.empty()) {
        Json list = Json::array();
        for (const auto& h : heaps) list.push_back(h.to_dict());
        j["heaps"] = std::move(list);
    }
    return j;
}

Json MallocTotal::to_dict() const {
    Json j;
    j["system_bytes"] = system_bytes;
    j["free_bytes"] = free_bytes;
    j["in_use_bytes"] = in_use_bytes;
    j["max_mmap_regions"] = max_mmap_regions;
    j["max_mmap_bytes"] = max_mmap_bytes;
    put_breakdown(j, rss_bytes, trimmable_bytes, non_trimmable_bytes, in_use_rss_bytes);
    if (max_system_bytes) j["max_system_bytes"] = *max_system_bytes;
    return j;
}

int MallocStatsResult::arena_count() const {
    // The test is for presence, so a frozen count of 0 also wins over the list.
    return frozen_arena_count ? *frozen_arena_count : static_cast<int>(arenas.size());
}

int MallocStatsResult::total_heap_count() const {
    if (frozen_total_heap_count) return *frozen_total_heap_count;
    int n = 0;
    // Each arena may answer with its own frozen count: one arena with a single listed heap and one
    // frozen at 3 with an emptied list add up to 4.
    for (const auto& a : arenas) n += a.heap_count();
    return n;
}

Json MallocStatsResult::to_dict(bool show_arenas, bool show_heaps) const {
    Json j;
    j["glibc_version"] = glibc_version;
    j["arena_count"] = arena_count();
    j["total_heap_count"] = total_heap_count();
    j["total"] = total.to_dict();
    j["par"] = par.to_dict();
    j["mp_addr"] = mp_addr;
    j["libc_from_r_debug"] = libc_from_r_debug;
    if (online_cpus) j["online_cpus"] = *online_cpus;
    if (cgroup_cpus) j["cgroup_cpus"] = *cgroup_cpus;
    if (show_arenas) {
        Json list = Json::array();
        // show_heaps has an effect only inside this branch, since heaps are nested in their
        // arenas.
        for (const auto& a : arenas) list.push_back(a.to_dict(show_heaps));
        j["arenas"] = std::move(list);
    }
    return j;
}

std::string format_report(const MallocStatsResult& r, bool show_heaps) {
    std::vector<std::string> lines;
    lines.push_back("Malloc Stats");
    lines.push_back("");
    lines.push_back(fmt::format("Arenas: {}  Total Heaps: {}", r.arena_count(), r.total_heap_count()));
    // With both counts known the line reads "CPU: online_cpus=8  cgroup_cpus=4"; with neither it
    // is dropped altogether, not left blank.
    if (r.online_cpus || r.cgroup_cpus) {
        std::string cpu = "CPU: ";
        if (r.online_cpus) cpu += fmt::format("online_cpus={}", *r.online_cpus);
        if (r.online_cpus && r.cgroup_cpus) cpu += "  ";
        if (r.cgroup_cpus) cpu += fmt::format("cgroup_cpus={}", *r.cgroup_cpus);
        lines.push_back(cpu);
    }
    lines.push_back("");
    // Walks the list itself, so if it was emptied after the counts were frozen, the heading still
    // gives the old numbers but no arena blocks follow.
    for (const auto& a : r.arenas) {
        lines.push_back(fmt::format("Arena {} @ {:#x} (heaps={}):", a.arena, a.address, a.heap_count()));
        lines.push_back(value_line("system bytes", a.system_bytes));
        lines.push_back(value_line("free bytes", a.free_bytes));
        lines.push_back(value_line("in use bytes", a.in_use_bytes));
        breakdown_lines(lines, value_line, a.rss_bytes, a.trimmable_bytes, a.non_trimmable_bytes, a.in_use_rss_bytes);
        if (show_heaps) {
            // Heap numbers restart at 0 in each arena.
            for (size_t i = 0; i < a.heaps.size(); ++i) {
                const auto& h = a.heaps[i];
                lines.push_back(fmt::format("  Heap {} @ {:#x} (size={}):", i, h.base, h.size));
                lines.push_back(heap_value_line("free bytes", h.free_bytes));
                lines.push_back(heap_value_line("in use bytes", h.in_use_bytes));
                breakdown_lines(lines, heap_value_line, h.rss_bytes, h.trimmable_bytes, h.non_trimmable_bytes,
                                h.in_use_rss_bytes);
            }
        }
        lines.push_back("");
    }
    const auto& t = r.total;
    lines.push_back("Total (including mmap):");
    lines.push_back(value_line("system bytes", t.system_bytes));
    lines.push_back(value_line("free bytes", t.free_bytes));
    lines.push_back(value_line("in use bytes", t.in_use_bytes));
    breakdown_lines(lines, value_line, t.rss_bytes, t.trimmable_bytes, t.non_trimmable_bytes, t.in_use_rss_bytes);
    // This label and "max mmap regions" are exactly 16 characters long, so they line up with the
    // padded lines without a width; "max mmap bytes" has 14 and needs one.
    if (t.max_system_bytes) lines.push_back(fmt::format("max system bytes = {}", *t.max_system_bytes));
    lines.push_back(fmt::format("max mmap regions = {}", t.max_mmap_regions));
    lines.push_back(fmt::format("{:<16} = {}", "max mmap bytes", t.max_mmap_bytes));
    std::string text;
    // The separator goes before each line but the first, which leaves no newline at the end.
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) text.push_back('\n');
        text += lines[i];
    }
    return text;
}

}  // namespace tramsel
