/*
 * Gathers chunks and fast-bin nodes from a target's heap and estimates how many bytes a trim could
 * release. Chunk walks run one shared template over either a local copy or a live reader. Fast-bin
 * lists are followed by cursors that can pause at the edge of one copy and resume in another, with
 * finish() reading the remainder remotely. The sorted fast-bin addresses then go to the estimator,
 * which needs them because such chunks look in use to a plain walk. It takes chunks in ascending
 * order and yields its result once, from finish().
 */
#include "tramsel/heap_walk.h"

#include <algorithm>
#include <bit>

namespace tramsel {

namespace {

struct ReaderAccess {
    MemoryReader& r;
    bool readable(uint64_t a, uint64_t n) const { return r.is_readable(a, n); }
    // A short read becomes 0. The walk then sees a clear in-use bit for the current chunk and an
    // implausible size for the next one, where it stops.
    uint64_t word(uint64_t a, int S) const {
        std::string b = r.read_memory(a, S);
        return b.size() < static_cast<size_t>(S) ? 0 : load_le(b, 0, S);
    }
};

}  // namespace

void walk_heap(MemoryReader& reader, uint64_t start, uint64_t top, int S, const ChunkVisitor& visit, size_t limit,
               uint64_t bound) {
    // The kind of reader is settled once per walk, so a bulk copy is read with plain loads instead
    // of a virtual call and a string for each word.
    if (auto* buf = dynamic_cast<MemoryBuffer*>(&reader))
        detail::walk_chunks(detail::BufferAccess{*buf}, start, top, S, visit, limit, bound);
    else
        detail::walk_chunks(ReaderAccess{reader}, start, top, S, visit, limit, bound);
}

std::vector<ChunkRecord> walk_heap(MemoryReader& reader, uint64_t start, uint64_t top, int S, size_t limit,
                                   uint64_t bound) {
    std::vector<ChunkRecord> out;
    walk_heap(reader, start, top, S, [&](const ChunkRecord& c) { out.push_back(c); }, limit, bound);
    return out;
}

FastbinCursors::FastbinCursors(const std::array<uint64_t, NFASTBINS>& fastbins, int S, double version,
                               size_t limit_per_bin)
    : S_(S), safe_linking_(version >= 2.32), limit_(limit_per_bin) {
    // Empty bins get no cursor. The heads are taken as plain addresses: safe-linking covers the
    // links stored inside chunks, not the bin heads.
    for (uint64_t head : fastbins)
        if (head) cursors_.push_back(Cursor{head});
}

// Expects 3*S bytes at `bytes`: the size word is at S and the link at 2*S. An implausible size
// ends the list before anything is recorded, while a node with a null link is still counted.
bool FastbinCursors::take_node(Cursor& c, const uint8_t* bytes) {
    uint64_t size = load_le(bytes + S_, S_) & ~SIZE_BITS;
    if (size < MIN_CHUNK_SIZE || size > MAX_CHUNK_SIZE) return false;
    totals_.total_bytes += size;
    totals_.addresses.push_back(c.address);
    uint64_t stored = load_le(bytes + 2 * S_, S_);
    // Safe-linking XORs the link with its own address shifted right by 12. For a chunk at 0x5000
    // with S = 8 the link lies at 0x5010, so the key is 5 and a stored 0x5045 decodes to 0x5040.
    uint64_t next = safe_linking_ ? (((c.address + 2 * S_) >> 12) ^ stored) : stored;
    if (S_ == 4) next &= 0xFFFFFFFFull;
    c.address = next;
    ++c.count;
    return next != 0;
}

void FastbinCursors::advance_within(const MemoryBuffer& copy) {
    const uint64_t node = 3 * S_;
    const uint64_t span = copy.end() - copy.base();
    // One step of each list in turn: the lists are independent chains of cache misses, so
    // interleaving them lets the loads overlap.
    std::vector<Cursor*> active;
    for (auto& c : cursors_)
        if (!c.done) active.push_back(&c);
    while (!active.empty()) {
        size_t kept = 0;
        for (Cursor* c : active) {
            // The count carries over from copy to copy, so a list that loops back on itself also
            // ends at the limit.
            if (c->count >= limit_) {
                c->done = true;
                continue;
            }
            uint64_t a = c->address;
            // Comparing against the base and the span before subtracting keeps the unsigned
            // arithmetic from wrapping. The cursor is dropped from this round but not marked done,
            // so it resumes from the same address later.
            if (!(a >= copy.base() && node <= span && a - copy.base() <= span - node)) continue;  // leaves the copy
            if (!take_node(*c, copy.data() + (a - copy.base()))) {
                c->done = true;
                continue;
            }
            // Lists still running are packed to the front, and the resize below drops the others
            // before the next round.
            active[kept++] = c;
        }
        active.resize(kept);
    }
}

void FastbinCursors::finish(MemoryReader& reader) {
    const uint64_t node = 3 * S_;
    for (auto& c : cursors_) {
        // Each pass either takes a node or marks the cursor done, so every cursor is done when
        // this method returns, even if the target's memory has gone.
        while (!c.done) {
            if (c.count >= limit_ || !reader.is_readable(c.address, node)) {
                c.done = true;
                break;
            }
            std::string b = reader.read_memory(c.address, node);
            if (b.size() < node || !take_node(c, reinterpret_cast<const uint8_t*>(b.data()))) c.done = true;
        }
    }
}

void FastbinCursors::settle() {
    // Only the addresses taken since the last time are sorted, then merged in: the lists are
    // advanced once per heap, and sorting them whole each time cost more than following them.
    auto& a = totals_.addresses;
    const auto old_end = a.begin() + static_cast<ptrdiff_t>(settled_);
    std::sort(old_end, a.end());
    // With {0x10, 0x30} settled and {0x20, 0x10} new, the tail sorts to {0x10, 0x20}, the merge
    // gives {0x10, 0x10, 0x20, 0x30}, and dropping the repeat leaves three settled addresses.
    std::inplace_merge(a.begin(), old_end, a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
    settled_ = a.size();
}

std::vector<uint64_t> FastbinCursors::addresses_so_far() {
    settle();
    return totals_.addresses;
}

FastbinTotals FastbinCursors::take() {
    settle();
    // The address vector is moved out below, so no settled prefix remains.
    settled_ = 0;
    return std::move(totals_);
}

bool FastbinCursors::done() const {
    for (const auto& c : cursors_)
        if (!c.done) return false;
    return true;
}

FastbinTotals walk_fastbins(MemoryReader& reader, const std::array<uint64_t, NFASTBINS>& fastbins, int S,
                            double version, size_t limit_per_bin) {
    FastbinCursors cursors(fastbins, S, version, limit_per_bin);
    cursors.finish(reader);
    return cursors.take();
}

// fast_ points into this object's own vector, which is why the class cannot be copied. The set has
// no order, hence the sort that add() depends on.
TrimmableEstimator::TrimmableEstimator(const std::unordered_set<uint64_t>& fastbin_chunks, int S, uint64_t page_size,
                                       uint64_t top)
    : own_fast_(fastbin_chunks.begin(), fastbin_chunks.end()), fast_(&own_fast_), S_(S), page_size_(page_size),
      top_(top) {
    std::sort(own_fast_.begin(), own_fast_.end());
    if (std::has_single_bit(page_size_)) page_shift_ = std::countr_zero(page_size_);
}

TrimmableEstimator::TrimmableEstimator(const std::vector<uint64_t>* sorted_fastbin_chunks, int S, uint64_t page_size,
                                       uint64_t top)
    : fast_(sorted_fastbin_chunks), S_(S), page_size_(page_size), top_(top) {
    if (std::has_single_bit(page_size_)) page_shift_ = std::countr_zero(page_size_);
}

void TrimmableEstimator::add(const ChunkRecord& c) {
    const auto& fast = *fast_;
    while (fast_pos_ < fast.size() && fast[fast_pos_] < c.address) ++fast_pos_;
    // glibc leaves the in-use bit set around fast-bin chunks, so they are recognised by address.
    // The position only moves forward, which is why chunks have to ascend.
    bool is_free = !c.in_use || (fast_pos_ < fast.size() && fast[fast_pos_] == c.address);
    if (is_free) {
        result_.consolidated_free += c.size;
        if (!in_run_) {
            in_run_ = true;
            run_start_ = c.address;
        }
        run_end_ = c.address + c.size;
        return;
    }
    uint64_t first, last;
    if (page_shift_ >= 0) {
        first = c.address >> page_shift_;
        // The last byte decides the last page: a chunk at 0x1ff0 of 0x20 bytes ends at 0x200f and
        // so touches pages 1 and 2 when pages are 4096 bytes.
        last = (c.address + c.size - 1) >> page_shift_;
    } else {
        first = c.address / page_size_;
        last = (c.address + c.size - 1) / page_size_;
    }
    // Touching pages are joined as well as overlapping ones: after pages 1 to 2, a chunk on page 3
    // extends the range, while one on page 4 starts a new range.
    if (have_pages_ && first <= last_page_ + 1) {
        if (last > last_page_) last_page_ = last;
    } else {
        if (have_pages_) result_.in_use_ranges.push_back({first_page_ * page_size_, (last_page_ + 1) * page_size_});
        have_pages_ = true;
        first_page_ = first;
        last_page_ = last;
    }
    // An in-use chunk ends the free run before it.
    close_run();
}

void TrimmableEstimator::close_run() {
    if (!in_run_) return;
    in_run_ = false;
    uint64_t start = run_start_, end = run_end_;
    // A run that holds the top chunk adds nothing to the trimmable bytes, though its chunks were
    // already added to consolidated_free.
    if (top_ && start <= top_ && top_ < end) return;
    const uint64_t psm1 = page_size_ - 1, header = 6 * S_;
    if (end - start <= psm1 + header) return;
    // With S = 8 and 4096-byte pages, a run from 0x10000 to 0x13000 skips 48 bytes and rounds up
    // to 0x11000, leaving 0x2000 bytes.
    uint64_t aligned_start = (start + header + psm1) & ~psm1;
    uint64_t aligned_end = end & ~psm1;
    if (aligned_end > aligned_start) {
        result_.trimmable_bytes += aligned_end - aligned_start;
        result_.trimmable_ranges.push_back({aligned_start, aligned_end});
    }
}

TrimmableResult TrimmableEstimator::finish() {
    // No in-use chunk follows the last run or page range, so both are flushed here before the
    // result is moved out.
    close_run();
    if (have_pages_) {
        result_.in_use_ranges.push_back({first_page_ * page_size_, (last_page_ + 1) * page_size_});
        have_pages_ = false;
    }
    return std::move(result_);
}

TrimmableResult compute_trimmable(const std::vector<ChunkRecord>& chunks, const std::unordered_set<uint64_t>& fastbin_chunks,
                                  int S, uint64_t page_size, uint64_t top) {
    TrimmableEstimator est(fastbin_chunks, S, page_size, top);
    for (const auto& c : chunks) est.add(c);
    return est.finish();
}

}  // namespace tramsel
