#pragma once
// Walks over glibc heaps and fast bins, and the estimate of what malloc_trim would give back.
// Walks never fail on bad data: an unreadable address, an implausible size or a limit ends them
// quietly and what was gathered stands (the target keeps running while it is read).

#include <array>
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>

#include "tramsel/malloc_layout.h"
#include "tramsel/process_memory.h"

namespace tramsel {

constexpr size_t WALK_CHUNK_LIMIT = 1000000;
constexpr size_t FASTBIN_CHUNK_LIMIT = 10000;

struct ChunkRecord {
    uint64_t address = 0;
    uint64_t size = 0;
    bool in_use = false;
    bool operator==(const ChunkRecord&) const = default;
};

using ChunkVisitor = std::function<void(const ChunkRecord&)>;

namespace detail {

template <class Access, class Visit>
void walk_chunks(const Access& mem, uint64_t start, uint64_t top, int S, Visit&& visit, size_t limit, uint64_t bound) {
    const uint64_t H = 2 * S;
    uint64_t addr = start;
    if (limit == 0 || (bound && addr >= bound) || !mem.readable(addr, H)) return;
    // The size word of the chunk ahead gives this chunk's in-use bit and is then the next
    // chunk's size: each is read once.
    uint64_t size_word = mem.word(addr + S, S);
    for (size_t count = 0;;) {
        uint64_t size = size_word & ~SIZE_BITS;
        if (size < MIN_CHUNK_SIZE || size > MAX_CHUNK_SIZE) return;
        if (top && addr == top) {
            visit(ChunkRecord{addr, size, false});
            return;
        }
        uint64_t next = addr + size;
        if (!mem.readable(next, H)) return;
        size_word = mem.word(next + S, S);
        visit(ChunkRecord{addr, size, (size_word & PREV_INUSE) != 0});
        addr = next;
        if (++count >= limit || (bound && addr >= bound)) return;
    }
}

// Word access on a bulk copy: plain memory loads.
struct BufferAccess {
    const MemoryBuffer& buf;
    bool readable(uint64_t a, uint64_t n) const {
        const uint64_t span = buf.end() - buf.base();
        return a >= buf.base() && n <= span && a - buf.base() <= span - n;
    }
    uint64_t word(uint64_t a, int S) const { return load_le(buf.data() + (a - buf.base()), S); }
};

}  // namespace detail

// walk_heap over a bulk copy with the visitor inlined (the hot loop of a read).
template <class Visit>
void walk_heap_copy(const MemoryBuffer& copy, uint64_t start, uint64_t top, int S, Visit&& visit,
                    size_t limit = WALK_CHUNK_LIMIT, uint64_t bound = 0) {
    detail::walk_chunks(detail::BufferAccess{copy}, start, top, S, visit, limit, bound);
}

// Visits the chunks from `start` in address order. A non-zero `top` is reported as free and ends
// the walk; a non-zero `bound` ends it once reached. A MemoryBuffer is walked in place.
void walk_heap(MemoryReader& reader, uint64_t start, uint64_t top, int S, const ChunkVisitor& visit,
               size_t limit = WALK_CHUNK_LIMIT, uint64_t bound = 0);
std::vector<ChunkRecord> walk_heap(MemoryReader& reader, uint64_t start, uint64_t top, int S,
                                   size_t limit = WALK_CHUNK_LIMIT, uint64_t bound = 0);

struct FastbinTotals {
    uint64_t total_bytes = 0;
    std::vector<uint64_t> addresses;  // sorted, each once
};
// Follows the fast-bin lists in steps: advance_within() takes the nodes that lie in a bulk copy
// and leaves a list paused where it leaves the copy; finish() follows what is left on any reader.
// Reading nodes from heap copies spares one remote read per node.
class FastbinCursors {
public:
    FastbinCursors(const std::array<uint64_t, NFASTBINS>& fastbins, int S, double version,
                   size_t limit_per_bin = FASTBIN_CHUNK_LIMIT);
    void advance_within(const MemoryBuffer& copy);
    void finish(MemoryReader& reader);
    bool done() const;
    // The chunk addresses found so far, sorted, each once.
    std::vector<uint64_t> addresses_so_far();
    FastbinTotals take();

private:
    struct Cursor {
        uint64_t address;
        size_t count = 0;
        bool done = false;
    };
    // Takes the node at c.address from `bytes`; false when the list ends there.
    bool take_node(Cursor& c, const uint8_t* bytes);
    // Sorts and dedupes the addresses; the first settled_ already are.
    void settle();
    size_t settled_ = 0;
    std::vector<Cursor> cursors_;
    int S_;
    bool safe_linking_;
    size_t limit_;
    FastbinTotals totals_;
};

// Follows each fast-bin list; from 2.32 the links are protected by safe-linking.
FastbinTotals walk_fastbins(MemoryReader& reader, const std::array<uint64_t, NFASTBINS>& fastbins, int S,
                            double version, size_t limit_per_bin = FASTBIN_CHUNK_LIMIT);

struct TrimmableResult {
    uint64_t trimmable_bytes = 0;
    std::vector<AddressRange> trimmable_ranges;  // heap order
    uint64_t consolidated_free = 0;
    std::vector<AddressRange> in_use_ranges;  // sorted, merged page ranges
};

// Streaming form of compute_trimmable: feed the chunks of one heap in walk order, then finish.
// It keeps no chunk records, so a heap of millions of chunks costs only its page ranges.
class TrimmableEstimator {
public:
    // Chunks must come in ascending address order.
    TrimmableEstimator(const std::unordered_set<uint64_t>& fastbin_chunks, int S, uint64_t page_size = PAGE_SIZE,
                       uint64_t top = 0);
    // Fast-bin chunk addresses already sorted; the vector must outlive the estimator.
    TrimmableEstimator(const std::vector<uint64_t>* sorted_fastbin_chunks, int S, uint64_t page_size = PAGE_SIZE,
                       uint64_t top = 0);
    TrimmableEstimator(const TrimmableEstimator&) = delete;
    TrimmableEstimator& operator=(const TrimmableEstimator&) = delete;
    void add(const ChunkRecord& chunk);
    TrimmableResult finish();

private:
    void close_run();
    std::vector<uint64_t> own_fast_;
    const std::vector<uint64_t>* fast_;  // sorted; followed with fast_pos_ as the walk ascends
    size_t fast_pos_ = 0;
    uint64_t S_, page_size_, top_;
    int page_shift_ = -1;  // page sizes are powers of two in practice: shift, not divide
    bool in_run_ = false;
    uint64_t run_start_ = 0, run_end_ = 0;
    bool have_pages_ = false;
    uint64_t first_page_ = 0, last_page_ = 0;
    TrimmableResult result_;
};

// Models malloc_trim on one heap: fast-bin chunks merge with free neighbours, then every whole
// page of a free run is released except the first 6S bytes (the chunk's header and links).
TrimmableResult compute_trimmable(const std::vector<ChunkRecord>& chunks, const std::unordered_set<uint64_t>& fastbin_chunks,
                                  int S, uint64_t page_size = PAGE_SIZE, uint64_t top = 0);

}  // namespace tramsel
