#pragma once
// Reads the whole glibc malloc state of a live process from outside and turns it into
// per-heap, per-arena and total figures (malloc_stats.h).
//
// It exists so that a process can be asked where its native memory went without stopping it:
// only procfs is used (maps, smaps, pagemap, /proc/<pid>/mem), never ptrace, and nothing of the
// target is written. Since the target keeps running, every read is a snapshot that may be
// inconsistent; bounded walks (heaps per arena, chunks per heap, arenas in the list) keep a
// changing or damaged structure from running the read away.
//
// It refuses a process whose malloc is not a shared glibc's (an allocator preloaded ahead of
// libc, a statically linked program): nothing of the heap is read then.
//
// get_stats throws tramsel::ReadError whose text begins "get stats error: ";
// GlibcMallocNotInUse (a kind of it) for the refusal above, whose reason() is the sentence
// for the user. A read refused midway while the target still runs is tried once more; the
// refusal above is not. Each heap (up to 128 MiB) is copied with one read into a buffer reused
// for every heap and walked in place, so memory is bounded by the largest heap.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "tramsel/heap_walk.h"
#include "tramsel/malloc_layout.h"
#include "tramsel/malloc_stats.h"
#include "tramsel/malloc_symbols.h"
#include "tramsel/process_memory.h"

namespace tramsel {

constexpr size_t MAX_HEAPS_PER_ARENA = 256;
constexpr uint64_t MAX_BULK_COPY = 128ull << 20;

// One heap of a non-main arena, newest (the one holding the top chunk) first.
struct HeapDescriptor {
    uint64_t first_chunk = 0;
    bool is_top_heap = false;
    uint64_t size = 0;  // heap_info size
    uint64_t base = 0;
};

class ArenaReader {
public:
    explicit ArenaReader(int pid, bool use_pagemap = false);
    ~ArenaReader();
    ArenaReader(const ArenaReader&) = delete;
    ArenaReader& operator=(const ArenaReader&) = delete;

    // Hands out the ArenaStats of each arena in list order, main arena first, resolving the
    // library, version, symbols and malloc_par on first use.
    void iter_arenas(const std::function<void(ArenaStats&&)>& consume);
    // All arenas with totals; online_cpus and cgroup_cpus are left absent.
    MallocStatsResult get_result();
    // Safe to call more than once.
    void close();

    // Known once iter_arenas has started.
    uint64_t mp_address() const { return mp_addr_; }
    uint64_t main_arena_address() const { return main_arena_; }

    // The heaps of a non-main arena, found from its malloc_state address and top.
    std::vector<HeapDescriptor> heap_descriptors(uint64_t arena_address, uint64_t top);

private:
    // One heap to walk: [first_chunk, first_chunk + bulk_size) is copied when not too large.
    struct HeapPlan {
        uint64_t base, size, first_chunk, top, bound, bulk_size, trimmable_top;
    };
    void open();
    void resolve();
    ArenaStats read_arena(uint64_t address, int index);
    // Copies the heap into the scratch buffer; absent when it is too large or the read fails.
    std::optional<MemoryBuffer> load_heap(const HeapPlan& plan);
    HeapStats walk_one_heap(const HeapPlan& plan, const std::optional<MemoryBuffer>& copy,
                            const std::vector<uint64_t>& fast_sorted, const common::Fd* pagemap);

    int pid_;
    bool use_pagemap_;
    uint64_t page_size_ = PAGE_SIZE;
    std::optional<double> version_;
    std::optional<int> S_;
    std::unique_ptr<ProcessMemory> mem_;
    bool libc_from_r_debug_ = false;
    MallocPar par_;
    size_t state_size_ = 0;
    uint64_t main_arena_ = 0;
    uint64_t next_arena_ = 0;
    uint64_t mp_addr_ = 0;
    std::optional<SmapsIndex> smaps_;
    // Opened when the reader resolves (with use_pagemap), shared by every arena and heap.
    std::optional<common::Fd> pagemap_;
    bool resolved_ = false;
    // Heap copies land here, one at a time; reused for every heap of the read.
    struct Scratch {
        uint8_t* data = nullptr;
        size_t size = 0;
        ~Scratch();
        uint8_t* reserve(size_t n);
    } scratch_;
};

// Runs `read` once more when it fails with a ReadError while the target still runs: a heap
// the target unmapped while it was read refuses the read, and a second read sees the new
// layout. The second failure, or the first when the target is gone, is passed on.
MallocStatsResult read_with_one_retry(int pid, const std::function<MallocStatsResult()>& read);

// One read of pid. show_arena false empties the arena list and show_heaps false every heap
// list; the counts stay.
MallocStatsResult get_stats(int pid, bool use_pagemap = false, bool show_arena = true, bool show_heaps = false,
                            bool show_cpu = false);
// get_stats, then format_report printed on standard output; returns 0.
int show_stats(int pid, bool show_heaps = false, bool use_pagemap = false, bool show_cpu = false);

}  // namespace tramsel
