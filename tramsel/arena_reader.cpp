/*
 * Reads a process's malloc state through procfs and adds it up into heap, arena and total figures.
 * Control runs from show_stats through get_stats, which builds a fresh ArenaReader for each
 * attempt, to get_result, where iter_arenas resolves libc, symbols and layouts once and then
 * follows the arena list. read_arena turns an arena into heap plans, copies and walks them, and
 * leaves the following arena's address in next_arena_ for the loop. Heap copies share scratch_, so
 * a copy holds only until the next load_heap; a heap that cannot be copied is walked from the
 * process through a moving window.
 */
#include "tramsel/arena_reader.h"

#include <cerrno>

#include <signal.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include <fmt/format.h>

#include "tramsel/cpu_info.h"
#include "tramsel/errors.h"
#include "tramsel/libc_locator.h"
#include "tramsel/log.h"
#include "tramsel/malloc_provider.h"

namespace tramsel {

namespace {

// A corrupted or wrongly located arena list that never comes back ends here at the latest.
constexpr size_t MAX_ARENAS = 65536;


// A heap too large for one copy (a main heap above 128 MiB) is read through a window that
// moves along with the walk, so its chunks still cost memory loads rather than system calls.
class WindowReader : public MemoryReader {
public:
    static constexpr uint64_t WINDOW = 16ull << 20;
    explicit WindowReader(ProcessMemory& mem) : mem_(mem), buf_(new uint8_t[WINDOW]) {}
    bool is_readable(uint64_t a, uint64_t n) override { return inside(a, n) || mem_.is_readable(a, n); }
    std::string read_memory(uint64_t a, uint64_t n) override {
        // The window restarts at the requested address, which suits a walk towards higher
        // addresses. A request that still does not fit, being larger than the window or crossing
        // the end of a mapping, goes to the process directly.
        if (!inside(a, n) && n <= WINDOW) refill(a);
        if (!inside(a, n)) return mem_.read_memory(a, n);
        return std::string(reinterpret_cast<const char*>(buf_.get() + (a - base_)), n);
    }

private:
    // Compares by subtraction so that a + n cannot overflow. With len_ 0x100 and a at offset 0xf8,
    // a 16-byte read fails because 0xf8 > 0xf0.
    bool inside(uint64_t a, uint64_t n) const { return a >= base_ && n <= len_ && a - base_ <= len_ - n; }
    void refill(uint64_t a) {
        // The window is emptied before the read: a read that fails halfway may already have
        // overwritten the buffer, which must not be served under the old base_.
        len_ = 0;
        uint64_t want = WINDOW;
        for (const auto& e : mem_.maps())  // never read past the mapping (the next may be unreadable)
            if (a >= e.start && a < e.end) want = std::min<uint64_t>(want, e.end - a);
        try {
            len_ = mem_.read_into(a, want, buf_.get());
            base_ = a;
        } catch (const ReadError&) {
            // The failure is not reported here; read_memory finds the window empty and tries the
            // process itself, and that read decides the outcome.
            len_ = 0;
        }
    }
    ProcessMemory& mem_;
    std::unique_ptr<uint8_t[]> buf_;
    uint64_t base_ = 0, len_ = 0;
};

int64_t sum_ranges(const std::vector<AddressRange>& ranges) {
    uint64_t n = 0;
    for (const auto& r : ranges) n += r.end - r.start;
    return static_cast<int64_t>(n);
}

}  // namespace

ArenaReader::Scratch::~Scratch() {
    if (data) ::munmap(data, size);
}

// Grows only, and does not carry the old contents over: when n exceeds the present size the old
// mapping is gone and pointers into it are dead.
uint8_t* ArenaReader::Scratch::reserve(size_t n) {
    if (n <= size) return data;
    if (data) ::munmap(data, size);
    // Cleared before the new mapping is tried, so that if it fails and throws, the destructor does
    // not unmap the old region a second time.
    data = nullptr;
    size = 0;
    // Huge pages where the system allows them: fewer faults while copying, fewer TLB misses
    // while following fast-bin lists across the copy.
    constexpr size_t HUGE = 2u << 20;
    // Rounds up to whole 2 MiB units: a request of 3 MiB maps 4 MiB, and later heaps of up to 4
    // MiB reuse it.
    size_t len = (n + HUGE - 1) / HUGE * HUGE;
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw ReadError(fmt::format("cannot allocate {} bytes for a heap copy", len));
    ::madvise(p, len, MADV_HUGEPAGE);
    data = static_cast<uint8_t*>(p);
    size = len;
    return data;
}

ArenaReader::ArenaReader(int pid, bool use_pagemap) : pid_(pid), use_pagemap_(use_pagemap) {}

ArenaReader::~ArenaReader() { close(); }

// mem_ is closed but kept, so open() will not build another one, and the resolved addresses and
// layouts stay. Only the pagemap descriptor is dropped, which resolve() opens again.
void ArenaReader::close() {
    if (mem_) mem_->close();
    pagemap_.reset();
}

void ArenaReader::open() {
    if (mem_) return;
    mem_ = std::make_unique<ProcessMemory>(pid_);
    page_size_ = system_page_size(pid_);
    S_ = pointer_size_for(mem_->maps());
}

// Fills in everything read_arena relies on: pointer size, version, symbol addresses, malloc_par,
// the size of malloc_state and the smaps index. The refusals come first, before any allocator
// structure is read.
void ArenaReader::resolve() {
    // Reopened after close(); otherwise one descriptor serves the whole read.
    if (use_pagemap_ && !pagemap_) pagemap_ = open_pagemap(pid_);
    if (resolved_) return;
    open();
    const int S = *S_;
    const MapsList& maps = mem_->maps();
    auto log = get_logger();

    if (auto exe = statically_linked_exe(pid_, maps))
        throw GlibcMallocNotInUse(fmt::format("glibc malloc is not in use in pid {} (statically linked: {})", pid_, *exe));
    // The link map is read once and serves both the search for a replacement allocator and the
    // location of libc.
    const auto link_map = read_link_map_to_libc(*mem_, pid_, maps, S);
    if (auto allocator = malloc_replacement(pid_, maps, link_map))
        throw GlibcMallocNotInUse(fmt::format("glibc malloc is not in use in pid {} ({} is loaded)", pid_, *allocator));
    const LibcInfo libc = locate_libc(pid_, maps, link_map);
    libc_from_r_debug_ = libc.from_r_debug;

    version_ = detect_glibc_version(libc.path, *mem_, libc.start, S, pid_);
    if (!version_) throw ReadError("could not detect glibc version");
    // glibc 2.26 brought the tcache and with it new malloc_par fields, so the flag takes part in
    // both the size and the parsing of that structure.
    const bool tcache = *version_ >= 2.26;

    SymbolMap symbols;
    try {
        symbols = resolve_malloc_symbols(libc.start, libc.path, {"main_arena", "mp_"}, pid_);
    } catch (const SymbolLookupError& e) {
        // Without usable ELF symbols the addresses are searched for in libc's .bss, which needs
        // the version and pointer size found above.
        log->info("ELF symbol lookup failed ({}), falling back to .bss scan", e.what());
        symbols = scan_bss_for_malloc_symbols(*mem_, maps, libc.start, version_, S);
    }
    main_arena_ = symbols.at("main_arena");
    mp_addr_ = symbols.at("mp_");

    auto par_size = malloc_par_size(*version_, S, tcache);
    if (!par_size) throw ReadError("unsupported glibc version for malloc_par");
    // Read once per reader: the mmapped totals and sbrk_base date from this moment, while the
    // arenas are read later from a process that keeps running.
    par_ = parse_malloc_par(mem_->read_memory(mp_addr_, *par_size), *version_, S, tcache);

    auto state_size = malloc_state_size(*version_, S);
    if (!state_size) throw ReadError("unsupported glibc version for malloc_state");
    state_size_ = *state_size;

    try {
        smaps_ = build_smaps_index(parse_smaps(pid_));
    } catch (const std::exception& e) {
        // Resident figures are optional. Without the index rss_bytes stays absent, and
        // walk_one_heap derives the non-trimmable part from free bytes instead.
        log->debug("smaps not readable, no resident figures: {}", e.what());
        smaps_.reset();
    }
    // Set last, so that a call that threw partway is resolved from the start by the next one.
    resolved_ = true;
}

// Starts at the heap holding top and follows the prev links to the oldest one. state_size_ and
// version_ come from resolve(), which has to run first for the chunk addresses to be right.
std::vector<HeapDescriptor> ArenaReader::heap_descriptors(uint64_t arena_address, uint64_t top) {
    std::vector<HeapDescriptor> out;
    if (top == 0) return out;
    open();
    const int S = *S_;
    const uint64_t hi = heap_info_size(S, version_.value_or(0));
    const uint64_t first_heap = heap_for_ptr(arena_address, S);
    const uint64_t top_heap = heap_for_ptr(top, S);
    std::unordered_set<uint64_t> taken;
    for (uint64_t base = top_heap; out.size() < MAX_HEAPS_PER_ARENA;) {
        // A null, repeated or unreadable base ends the chain quietly, and the heaps found so far
        // are still returned.
        if (base == 0 || taken.count(base) || !mem_->is_readable(base, hi)) break;
        taken.insert(base);
        HeapInfo info = parse_heap_info(mem_->read_memory(base, hi), S);
        double v = version_.value_or(0);
        // The arena's first heap holds the malloc_state itself, so its chunks begin after that
        // structure; in the others they begin right after heap_info.
        uint64_t first_chunk =
            base == first_heap ? first_chunk_at(arena_address + state_size_, S, v) : first_chunk_at(base + hi, S, v);
        out.push_back(HeapDescriptor{first_chunk, base == top_heap, info.size, base});
        if (info.prev == 0) break;
        base = info.prev;
    }
    return out;
}

std::optional<MemoryBuffer> ArenaReader::load_heap(const HeapPlan& plan) {
    const uint64_t n = plan.bulk_size;
    // Nothing to copy or too much to copy both give no buffer, which sends walk_one_heap to its
    // window over the live process.
    if (n == 0 || n > MAX_BULK_COPY) return std::nullopt;
    try {
        uint8_t* buf = scratch_.reserve(n);
        size_t got = mem_->read_into_on_all_cores(plan.first_chunk, n, buf);
        // The buffer is labelled with the target's address, so the walk can go on using target
        // addresses, and it spans only the bytes actually obtained.
        return MemoryBuffer(plan.first_chunk, buf, got);
    } catch (const ReadError& e) {
        get_logger()->debug("bulk read of heap {:#x} failed, walking the process: {}", plan.base, e.what());
        return std::nullopt;
    }
}

// Walks the heap once for its in-use and free bytes while the estimator collects page ranges, then
// splits the resident memory into trimmable, in-use and other. fast_sorted must be in ascending
// order, and pagemap may be null.
HeapStats ArenaReader::walk_one_heap(const HeapPlan& plan, const std::optional<MemoryBuffer>& copy,
                                     const std::vector<uint64_t>& fast_sorted, const common::Fd* pagemap) {
    const int S = *S_;
    HeapStats h;
    h.base = static_cast<int64_t>(plan.base);
    h.size = static_cast<int64_t>(plan.size);
    TrimmableEstimator est(&fast_sorted, S, page_size_, plan.trimmable_top);
    auto visit = [&](const ChunkRecord& c) {
        (c.in_use ? h.in_use_bytes : h.free_bytes) += static_cast<int64_t>(c.size);
        est.add(c);
    };
    if (copy) {
        walk_heap_copy(*copy, plan.first_chunk, plan.top, S, visit, WALK_CHUNK_LIMIT, plan.bound);
    } else {
        WindowReader window(*mem_);
        walk_heap(window, plan.first_chunk, plan.top, S, visit, WALK_CHUNK_LIMIT, plan.bound);
    }

    if (smaps_) h.rss_bytes = static_cast<int64_t>(smaps_rss_in_range(*smaps_, plan.base, plan.base + plan.size));

    TrimmableResult tr = est.finish();
    // T, U and N are settled in this order because each is limited by what the earlier ones leave
    // of rss_bytes, so together they add up to it. With 100 KiB resident, T 30 and U 50 leave N
    // 20; a U of 90 would be cut to 70 and N would be 0.
    int64_t T = static_cast<int64_t>(tr.trimmable_bytes);
    int64_t U = sum_ranges(tr.in_use_ranges);
    // The pagemap count replaces the estimate when the query succeeds; otherwise the estimate
    // stands.
    if (pagemap && !tr.trimmable_ranges.empty())
        if (auto q = query_pagemap_resident(pid_, tr.trimmable_ranges, page_size_, pagemap)) T = static_cast<int64_t>(*q);
    if (h.rss_bytes) T = std::min(T, *h.rss_bytes);
    if (pagemap && !tr.in_use_ranges.empty())
        if (auto q = query_pagemap_resident(pid_, tr.in_use_ranges, page_size_, pagemap)) U = static_cast<int64_t>(*q);
    if (h.rss_bytes) U = std::min(U, std::max<int64_t>(0, *h.rss_bytes - T));
    // Without a resident figure N is the consolidated free memory that is not trimmable, kept at
    // zero or above.
    int64_t N = h.rss_bytes ? std::max<int64_t>(0, *h.rss_bytes - T - U)
                            : std::max<int64_t>(0, static_cast<int64_t>(tr.consolidated_free) -
                                                       static_cast<int64_t>(tr.trimmable_bytes));
    h.trimmable_bytes = T;
    h.in_use_rss_bytes = U;
    h.non_trimmable_bytes = N;
    return h;
}

// Plans the arena's heaps, walks them with the fast-bin chunks known at that point, walks some
// again if needed, and sums them up. It needs resolve() to have run.
ArenaStats ArenaReader::read_arena(uint64_t address, int index) {
    const int S = *S_;
    MallocState st = parse_malloc_state(mem_->read_memory(address, state_size_), *version_, S);

    std::vector<HeapPlan> plans;
    if (address == main_arena_) {
        // The main arena has no heap_info chain; its memory begins at sbrk_base or, while that is
        // zero, at the heap mapping. With neither, or without a top chunk, the arena is reported
        // with no heaps.
        uint64_t start = par_.sbrk_base;
        if (start == 0) {
            auto heap = get_heap_range(mem_->maps());
            start = heap ? heap->start : 0;
        }
        // The main heap's top chunk can be trimmed: malloc_trim shrinks the break. On i386
        // (16-byte alignment) the first chunk lies 8 bytes into the break.
        if (start && st.top) {
            uint64_t first = first_chunk_at(start, S, *version_);
            // Memory skipped before the first chunk is taken off the size: with system_mem 0x21000
            // and the first chunk 8 bytes in, 0x20ff8 bytes remain.
            uint64_t bulk = st.system_mem > first - start ? st.system_mem - (first - start) : 0;
            // The walk ends where the arena says its memory ends, whatever chunk sizes claim.
            uint64_t bound = start + st.system_mem > start ? start + st.system_mem : 0;
            // The bound passed here is 0 when system_mem is zero or when adding it to start would
            // wrap around.
            plans.push_back(HeapPlan{start, st.system_mem, first, st.top, bound, bulk, 0});
        }
    } else {
        for (const auto& d : heap_descriptors(address, st.top)) {
            // The arena's top chunk lies in its newest heap, so the older heaps get 0 here and are
            // bounded by their own size.
            uint64_t top = d.is_top_heap ? st.top : 0;
            // A heap never spans more than HEAP_MAX from its (aligned) base.
            uint64_t bound = d.is_top_heap ? d.base + heap_max_size(S) : d.base + d.size;
            uint64_t end = d.base + d.size;
            // A size that ends at or before the first chunk gives 0 rather than a wrapped,
            // enormous length, and load_heap then makes no copy.
            uint64_t bulk = end > d.first_chunk ? end - d.first_chunk : 0;
            plans.push_back(HeapPlan{d.base, d.size, d.first_chunk, top, bound, bulk, top});
        }
    }

    // Only the top chunk's header is read: the walk ends there, and reading the rest would make
    // the target's untouched pages resident.
    for (auto& p : plans)
        if (p.top > p.first_chunk && p.top - p.first_chunk < p.bulk_size)
            p.bulk_size = std::min<uint64_t>(p.bulk_size, p.top - p.first_chunk + 2 * static_cast<uint64_t>(S));

    const common::Fd* pm = pagemap_ ? &*pagemap_ : nullptr;

    ArenaStats a;
    a.arena = index;
    a.address = static_cast<int64_t>(address);
    a.system_bytes = static_cast<int64_t>(st.system_mem);
    a.heaps.resize(plans.size());

    // Every heap breakdown needs the arena's fast-bin chunks, whose lists run across heaps.
    // Each heap is copied once: the lists are followed as far as they stay in the copy, and the
    // heap is walked with the chunks known so far. Once every list has ended (the rest read
    // from the process), a heap that turns out to hold fast-bin chunks found after its walk is
    // copied and walked again; lists freed in order rarely come back to a heap.
    FastbinCursors cursors(st.fastbins, S, *version_);
    // Counts the addresses inside the planned range by binary search, so the list passed in has to
    // be sorted.
    auto in_heap = [&](const std::vector<uint64_t>& sorted, const HeapPlan& p) {
        auto lo = std::lower_bound(sorted.begin(), sorted.end(), p.first_chunk);
        auto hi = std::lower_bound(lo, sorted.end(), p.first_chunk + p.bulk_size);
        return static_cast<size_t>(hi - lo);
    };
    std::vector<size_t> seen(plans.size());
    std::vector<uint64_t> known;
    for (size_t i = 0; i < plans.size(); ++i) {
        auto copy = load_heap(plans[i]);
        // Without a copy the lists do not advance; the heap is walked with what earlier heaps
        // revealed, and the check after finish() catches the rest.
        if (copy && !cursors.done()) {
            cursors.advance_within(*copy);
            known = cursors.addresses_so_far();
        }
        // Remembers how many fast-bin chunks this walk knew of. Comparing counts later is enough
        // as long as the final list keeps the addresses known earlier.
        seen[i] = in_heap(known, plans[i]);
        a.heaps[i] = walk_one_heap(plans[i], copy, known, pm);
    }
    cursors.finish(*mem_);
    FastbinTotals fast = cursors.take();
    // Say a list runs from heap 0 to heap 1 and back to heap 0. Heap 0 was walked knowing one
    // chunk, the full list shows two, so it is walked again, while heap 1 keeps its result.
    for (size_t i = 0; i < plans.size(); ++i)
        if (in_heap(fast.addresses, plans[i]) != seen[i]) {
            get_logger()->debug("heap {:#x} walked again: it holds fast-bin chunks found after its walk", plans[i].base);
            // The heap is loaded afresh because the buffer has since been reused. The new result
            // replaces the old one completely, so nothing is counted twice.
            a.heaps[i] = walk_one_heap(plans[i], load_heap(plans[i]), fast.addresses, pm);
        }

    int64_t heap_in_use = 0, heap_free = 0, T = 0, N = 0, U = 0, rss = 0;
    for (const auto& h : a.heaps) {
        heap_in_use += h.in_use_bytes;
        heap_free += h.free_bytes;
        T += h.trimmable_bytes.value_or(0);
        N += h.non_trimmable_bytes.value_or(0);
        U += h.in_use_rss_bytes.value_or(0);
        rss += h.rss_bytes.value_or(0);
    }
    // Fast-bin chunks look in use to the walk; tcache chunks stay counted as in use.
    a.in_use_bytes = heap_in_use - static_cast<int64_t>(fast.total_bytes);
    a.free_bytes = heap_free + static_cast<int64_t>(fast.total_bytes);
    a.trimmable_bytes = T;
    a.non_trimmable_bytes = N;
    a.in_use_rss_bytes = U;
    // All heaps share one smaps index, so the first one tells whether resident figures exist.
    // Absent thus stays distinct from zero.
    if (!a.heaps.empty() && a.heaps.front().rss_bytes) a.rss_bytes = rss;
    next_arena_ = st.next;
    return a;
}

// Each arena is handed to consume before the following link is judged, so arenas read before a
// loop or a failure have already been delivered.
void ArenaReader::iter_arenas(const std::function<void(ArenaStats&&)>& consume) {
    resolve();
    std::unordered_set<uint64_t> visited;
    uint64_t address = main_arena_;
    for (int index = 0; visited.size() < MAX_ARENAS; ++index) {
        visited.insert(address);
        ArenaStats a = read_arena(address, index);
        consume(std::move(a));
        // The list is circular, and coming back to main_arena is its regular end. A single-arena
        // process stops here after one round.
        if (next_arena_ == main_arena_) break;
        if (visited.count(next_arena_)) {
            get_logger()->warn("arena list loops back to {:#x} without reaching main_arena; stopping", next_arena_);
            break;
        }
        address = next_arena_;
    }
}

MallocStatsResult ArenaReader::get_result() {
    MallocStatsResult r;
    iter_arenas([&](ArenaStats&& a) { r.arenas.push_back(std::move(a)); });
    // Mmapped chunks belong to no arena, so they are added to both system and in-use bytes. With
    // 1024 KiB mmapped and one arena of 132 KiB, system bytes come to 1156 KiB.
    const auto mmapped = static_cast<int64_t>(par_.mmapped_mem);
    auto& t = r.total;
    t.system_bytes = mmapped;
    t.in_use_bytes = mmapped;
    // These sums cover arena heaps only; mmapped chunks are not part of the resident or trimmable
    // totals.
    int64_t T = 0, N = 0, U = 0, rss = 0;
    bool any_rss = false;
    for (const auto& a : r.arenas) {
        t.system_bytes += a.system_bytes;
        t.free_bytes += a.free_bytes;
        t.in_use_bytes += a.in_use_bytes;
        T += a.trimmable_bytes.value_or(0);
        N += a.non_trimmable_bytes.value_or(0);
        U += a.in_use_rss_bytes.value_or(0);
        if (a.rss_bytes) {
            any_rss = true;
            rss += *a.rss_bytes;
        }
    }
    if (any_rss) t.rss_bytes = rss;
    t.trimmable_bytes = T;
    t.non_trimmable_bytes = N;
    t.in_use_rss_bytes = U;
    t.max_mmap_regions = static_cast<int64_t>(par_.max_n_mmaps);
    t.max_mmap_bytes = static_cast<int64_t>(par_.max_mmapped_mem);
    if (*version_ <= 2.23 && par_.max_total_mem) t.max_system_bytes = static_cast<int64_t>(*par_.max_total_mem);
    r.glibc_version = *version_;
    r.par = par_;
    r.mp_addr = mp_addr_;
    r.libc_from_r_debug = libc_from_r_debug_;
    return r;
}

MallocStatsResult read_with_one_retry(int pid, const std::function<MallocStatsResult()>& read) {
    try {
        return read();
    } catch (const GlibcMallocNotInUse&) {
        // Must be caught ahead of ReadError, its base class, or a refusal that a second read
        // cannot change would be retried.
        throw;
    } catch (const ReadError& e) {
        // Signal 0 delivers nothing and only tests that the pid exists. Any error other than
        // ESRCH, such as EPERM, means there is still a process to read.
        if (::kill(pid, 0) != 0 && errno == ESRCH) throw;
        get_logger()->info("Read of pid {} refused ({}); reading once more", pid, e.what());
    }
    // Runs outside the try block, so a second failure reaches the caller unchanged.
    return read();
}

MallocStatsResult get_stats(int pid, bool use_pagemap, bool show_arena, bool show_heaps, bool show_cpu) {
    try {
        MallocStatsResult r = read_with_one_retry(pid, [&] {
            // Built inside the lambda, so that a second attempt starts without addresses, maps or
            // smaps from the failed one.
            ArenaReader reader(pid, use_pagemap);
            try {
                MallocStatsResult result = reader.get_result();
                reader.close();
                return result;
            } catch (...) {
                reader.close();
                throw;
            }
        });
        if (show_cpu) {
            r.online_cpus = get_online_cpus();
            r.cgroup_cpus = get_cgroup_cpu_quota(pid);
        }
        // The counts are stored before the lists are emptied below, since afterwards they could no
        // longer be taken from them.
        r.frozen_arena_count = r.arena_count();
        r.frozen_total_heap_count = r.total_heap_count();
        for (auto& a : r.arenas) a.frozen_heap_count = a.heap_count();
        if (!show_arena)
            r.arenas.clear();
        else if (!show_heaps)
            for (auto& a : r.arenas) a.heaps.clear();
        return r;
    } catch (const GlibcMallocNotInUse& e) {
        // Rethrown as the same type with its reason intact, so callers can still tell a refusal
        // from a failed read.
        throw GlibcMallocNotInUse(std::string("get stats error: ") + e.what(), e.reason());
    } catch (const std::exception& e) {
        throw ReadError(std::string("get stats error: ") + e.what());
    }
}

int show_stats(int pid, bool show_heaps, bool use_pagemap, bool show_cpu) {
    // Arenas are always requested here; show_heaps alone decides whether their heap lists survive.
    MallocStatsResult r = get_stats(pid, use_pagemap, true, show_heaps, show_cpu);
    auto log = get_logger();
    if (r.libc_from_r_debug) log->info("libc base from r_debug/link_map (same as GDB)");
    log->info("glibc version: {} (struct layout)", r.glibc_version);
    log->debug("mp_ (malloc_par) address: {:#x}", r.mp_addr);
    std::string text = format_report(r, show_heaps);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace tramsel
