/*
 * Finds the addresses of malloc's internal variables in two ways. resolve_malloc_symbols reads
 * them from the symbols of an ELF file and adds the load base. scan_bss_for_malloc_symbols needs
 * no symbols: it copies the library's writable memory once, slides the layouts for the given
 * version over the copies, and keeps the places whose contents fit. Both return complete maps or
 * throw.
 */
#include "tramsel/malloc_symbols.h"

#include <set>

#include <fmt/format.h>

#include "tramsel/elf_file.h"
#include "tramsel/errors.h"
#include "tramsel/log.h"
#include "tramsel/malloc_layout.h"

namespace tramsel {

namespace {

// Half-open range: end is the first address past the mapping.
struct Region {
    uint64_t start, end;
};

std::vector<Region> libc_data_regions(const MapsList& maps, uint64_t load_base) {
    std::set<std::string> libc_paths;
    for (const auto& e : maps)
        if (!e.path.empty() && is_libc_path(e.path)) libc_paths.insert(e.path);
    // limit becomes the highest end among the library's mappings from load_base up, the address at
    // which an anonymous continuation would have to start.
    uint64_t limit = load_base;
    for (const auto& e : maps)
        if (libc_paths.count(e.path) && e.start >= load_base) limit = std::max(limit, e.end);
    std::vector<Region> regions;
    for (const auto& e : maps) {
        if (e.perms.find('w') == std::string::npos || !libc_paths.count(e.path)) continue;
        regions.push_back({e.start, e.end});
        limit = std::max(limit, e.end);
    }
    // The library's zero-initialised data can run on into anonymous pages.
    for (const auto& e : maps) {
        // Only a mapping that starts exactly at limit is taken, and limit then moves to its end,
        // so a run of adjacent anonymous mappings is followed as long as maps is in ascending
        // order. With limit at 0x3000, 0x3000-0x5000 is added and then one starting at 0x5000.
        if (e.path.empty() && e.perms.find('w') != std::string::npos && e.start == limit) {
            regions.push_back({e.start, e.end});
            limit = e.end;
        }
    }
    return regions;
}

}  // namespace

SymbolMap resolve_malloc_symbols(uint64_t load_base, const std::string& path, const std::vector<std::string>& names,
                                 int pid) {
    ElfFile elf(pid, path);
    SymbolMap out;
    for (const auto& name : names) {
        auto value = elf.find_symbol(name);
        // One missing name fails the whole call, so callers never get a partial map.
        if (!value) throw SymbolLookupError(fmt::format("Symbol '{}' not found in {}", name, path));
        // ELF symbol values are relative to the load base in a shared library.
        out[name] = load_base + *value;
    }
    return out;
}

SymbolMap scan_bss_for_malloc_symbols(MemoryReader& reader, const MapsList& maps, uint64_t load_base,
                                      std::optional<double> version, int S) {
    // Field offsets depend on the version, so without one there is no layout to compare with.
    if (!version) throw ReadError(".bss scan requires known glibc version");
    const double v = *version;
    auto log = get_logger();

    auto regions = libc_data_regions(maps, load_base);
    if (regions.empty()) throw ReadError("No libc rw-p region found in maps");
    uint64_t total = 0;
    for (const auto& r : regions) total += r.end - r.start;
    log->info(".bss scan: {} rw-p region(s), total {} bytes", regions.size(), total);

    // glibc's .data and .bss together are well under this; the target's maps can claim any size.
    constexpr uint64_t MAX_SCAN_REGION_BYTES = 16ull << 20;
    std::vector<std::pair<uint64_t, std::string>> copies;
    for (const auto& r : regions) {
        try {
            std::string bytes = reader.read_memory(r.start, std::min(r.end - r.start, MAX_SCAN_REGION_BYTES));
            // An unreadable or empty region is skipped and the rest are still searched. If none
            // can be read, the scan ends in the "main_arena not found" error below.
            if (!bytes.empty()) copies.emplace_back(r.start, std::move(bytes));
        } catch (const ReadError&) {
        }
    }

    std::optional<uint64_t> arena;
    if (auto st = malloc_state_layout(v, S)) {
        const size_t M = st->size;
        int best = -1;
        for (const auto& [base, bytes] : copies) {
            // Moves one word at a time, since these structures are word-aligned, and stops while a
            // whole structure still fits in the copy.
            for (size_t off = 0; off + M <= bytes.size(); off += S) {
                uint64_t cand = base + off;
                if (load_le(bytes, off + st->mutex, 4) > 1) continue;
                uint64_t system_mem = load_le(bytes, off + st->system_mem, S);
                // An arena in use has obtained some memory, and 1 TiB serves as the upper bound
                // for a plausible amount.
                if (system_mem == 0 || system_mem > (1ull << 40)) continue;
                // The recorded maximum cannot be lower than the current amount.
                if (load_le(bytes, off + st->max_system_mem, S) < system_mem) continue;
                uint64_t next = load_le(bytes, off + st->next, S);
                if (!reader.is_readable(next, S)) continue;
                // An empty bin points at itself (as a chunk two words before the bin slot).
                int score = 0;
                // Bins are pairs of words and only the first of each is tested, giving a score of
                // at most 127. With S = 8 and 2.28, the first slot is at offset 112 and must hold
                // cand + 96 when its bin is empty.
                for (int i = 0; i < NBINS_WORDS - 1; i += 2) {
                    uint64_t slot = st->bins + static_cast<uint64_t>(i) * S;
                    if (load_le(bytes, off + slot, S) == cand + slot - 2 * S) ++score;
                }
                // The arena list is circular, so a sole arena links to itself. The bonus outweighs
                // any score the bins can reach.
                if (next == cand) score += 1000;  // a single-arena process
                // The strict comparison keeps the earliest of equal candidates, and starting from
                // -1 lets even a score of 0 be accepted.
                if (score > best) {
                    best = score;
                    arena = cand;
                }
            }
        }
        if (arena) log->debug("main_arena candidate at {:#x}  (score={})", *arena, best);
    }
    if (!arena) throw ReadError("main_arena not found via .bss scan");

    std::optional<uint64_t> mp;
    auto heap = get_heap_range(maps);
    if (!heap) {
        log->debug("No [heap] mapping found, cannot scan for mp_");
    } else if (auto par = malloc_par_layout(v, S, v >= 2.26)) {
        const uint64_t A = 2 * S;
        // Both the heap start and the stored sbrk_base are rounded up to 2S before comparing,
        // because the stored value may be unaligned. With S = 8, a stored 0x5554fff8 matches a
        // heap at 0x55550000.
        const uint64_t expected = (heap->start + A - 1) / A * A;
        size_t candidates = 0;
        for (const auto& [base, bytes] : copies) {
            for (size_t off = 0; off + par->size <= bytes.size(); off += S) {
                uint64_t sbrk = load_le(bytes, off + par->sbrk_base, S);
                if ((sbrk + A - 1) / A * A != expected) continue;
                // The tunables may hold any value glibc takes (MALLOC_MMAP_MAX_=0, trim
                // thresholds of gigabytes); only arena_test is never 0 and no_dyn_threshold is
                // a flag.
                if (load_le(bytes, off + par->arena_test, S) == 0) continue;
                if (load_le(bytes, off + par->no_dyn_threshold, 4) > 1) continue;
                ++candidates;
                // The first match is the one returned; later ones only raise the count shown in
                // the debug log.
                if (!mp) mp = base + off;
            }
        }
        if (mp) log->debug("mp_ candidate at {:#x}  ({} total candidates)", *mp, candidates);
    }
    // Also reached when there is no [heap] mapping, as mp_ is recognised by its link to the heap
    // start.
    if (!mp) throw ReadError("mp_ not found via .bss scan");

    log->info(".bss scan resolved: main_arena={:#x}, mp_={:#x}", *arena, *mp);
    return SymbolMap{{"main_arena", *arena}, {"mp_", *mp}};
}

}  // namespace tramsel
