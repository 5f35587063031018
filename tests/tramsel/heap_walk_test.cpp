#include "tramsel/heap_walk.h"

#include <gtest/gtest.h>

using namespace tramsel;

namespace {

// A little heap image (S = 8) built chunk by chunk; the size word carries PREV_INUSE of the
// chunk before, as glibc writes it.
class HeapImage {
public:
    explicit HeapImage(uint64_t base, size_t bytes) : base_(base), mem_(bytes, '\0') {}
    HeapImage& chunk(uint64_t size, bool in_use) {
        put(cursor_ + 8, size | (prev_in_use_ ? PREV_INUSE : 0));
        prev_in_use_ = in_use;
        cursor_ += size;
        return *this;
    }
    void put(uint64_t off, uint64_t v) {
        for (int i = 0; i < 8; ++i) mem_[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    }
    uint64_t at(uint64_t off) const { return base_ + off; }
    uint64_t cursor() const { return base_ + cursor_; }
    MemoryBuffer buffer() const { return MemoryBuffer(base_, mem_); }

private:
    uint64_t base_;
    std::string mem_;
    uint64_t cursor_ = 0;
    bool prev_in_use_ = true;
};

// Same bytes, read through the generic interface (as a live process is).
class Indirect : public MemoryReader {
public:
    explicit Indirect(MemoryBuffer b) : b_(std::move(b)) {}
    bool is_readable(uint64_t a, uint64_t n) override { return b_.is_readable(a, n); }
    std::string read_memory(uint64_t a, uint64_t n) override { return b_.read_memory(a, n); }

private:
    MemoryBuffer b_;
};

}  // namespace

TEST(WalkHeap, ReportsChunksAndStopsQuietly) {
    HeapImage img(0x10000, 0x1090);  // ends where the top chunk ends
    img.chunk(0x20, true).chunk(0x30, false).chunk(0x40, true);
    uint64_t top = img.cursor();
    img.chunk(0x1000, false);
    std::vector<ChunkRecord> expected{
        {0x10000, 0x20, true}, {0x10020, 0x30, false}, {0x10050, 0x40, true}, {top, 0x1000, false}};

    auto buf = img.buffer();
    Indirect indirect(img.buffer());
    EXPECT_EQ(walk_heap(buf, 0x10000, top, 8), expected);
    EXPECT_EQ(walk_heap(indirect, 0x10000, top, 8), expected);
    // Without the top address the top's successor header lies outside the copy: not reported.
    EXPECT_EQ(walk_heap(buf, 0x10000, 0, 8), std::vector<ChunkRecord>(expected.begin(), expected.begin() + 3));
    EXPECT_EQ(walk_heap(buf, 0x10000, top, 8, 2).size(), 2u);
    EXPECT_EQ(walk_heap(buf, 0x10000, top, 8, WALK_CHUNK_LIMIT, 0x10050).size(), 2u);
    EXPECT_TRUE(walk_heap(buf, 0x20000, top, 8).empty());
}

TEST(WalkHeap, ImplausibleSizesEndTheWalk) {
    HeapImage big(0x10000, 0x1000);
    big.chunk(0x20, true);
    uint64_t top = big.cursor();
    big.chunk(MAX_CHUNK_SIZE + 0x10, false);  // a top chunk above 128 MiB
    auto buf = big.buffer();
    EXPECT_EQ(walk_heap(buf, 0x10000, top, 8), (std::vector<ChunkRecord>{{0x10000, 0x20, true}}));

    HeapImage tiny(0x10000, 0x1000);
    tiny.chunk(0x20, true).chunk(0x8, true);
    auto tbuf = tiny.buffer();
    // A size below 16 ends the walk at that chunk.
    EXPECT_EQ(walk_heap(tbuf, 0x10000, 0, 8), (std::vector<ChunkRecord>{{0x10000, 0x20, true}}));
}

TEST(Fastbins, SafeLinkingAndLimits) {
    const uint64_t base = 0x7f0000001000;
    HeapImage img(base, 0x200);
    // Bin 0: 0x1000 -> 0x1040 -> end; protected links (2.32 and later).
    img.put(0x08, 0x21);
    img.put(0x10, ((base + 0x10) >> 12) ^ (base + 0x40));
    img.put(0x48, 0x31);
    img.put(0x50, ((base + 0x50) >> 12) ^ 0);
    auto buf = img.buffer();
    std::array<uint64_t, NFASTBINS> bins{};
    bins[0] = base;
    auto f = walk_fastbins(buf, bins, 8, 2.36);
    EXPECT_EQ(f.total_bytes, 0x50u);
    EXPECT_EQ(f.addresses, (std::vector<uint64_t>{base, base + 0x40}));

    // At 0x7f0000001000 the stored value 0x7f0000001 decodes to 0: end of the list.
    HeapImage end(base, 0x40);
    end.put(0x08, 0x21);
    end.put(0x10, 0x7f0000001);
    auto ebuf = end.buffer();
    EXPECT_EQ(walk_fastbins(ebuf, bins, 8, 2.32).addresses.size(), 1u);
    // Before 2.32 the stored value is the address itself (here unreadable: the bin stops).
    EXPECT_EQ(walk_fastbins(ebuf, bins, 8, 2.31).total_bytes, 0x20u);

    // A list that points back at itself is bounded by the per-bin limit.
    HeapImage loop(base, 0x40);
    loop.put(0x08, 0x21);
    loop.put(0x10, base);
    auto lbuf = loop.buffer();
    EXPECT_EQ(walk_fastbins(lbuf, bins, 8, 2.28, 50).total_bytes, 50u * 0x20);
}

TEST(Trimmable, FreeRunsAndInUsePages) {
    const std::unordered_set<uint64_t> none;
    // One free run 0x10010..0x13000: pages 0x11000..0x13000.
    auto r = compute_trimmable({{0x10000, 0x10, true}, {0x10010, 0x2ff0, false}, {0x13000, 0x20, true}}, none, 8);
    EXPECT_EQ(r.trimmable_bytes, 8192u);
    ASSERT_EQ(r.trimmable_ranges.size(), 1u);
    EXPECT_EQ(r.trimmable_ranges[0], (AddressRange{0x11000, 0x13000}));
    EXPECT_EQ(r.consolidated_free, 0x2ff0u);
    EXPECT_EQ(r.in_use_ranges, (std::vector<AddressRange>{{0x10000, 0x11000}, {0x13000, 0x14000}}));

    // A run of psm1 + 6S bytes gives nothing.
    EXPECT_EQ(compute_trimmable({{0x10000, 4095 + 48, false}}, none, 8).trimmable_bytes, 0u);
    // The run holding the given top gives nothing; without that top it counts.
    std::vector<ChunkRecord> tail{{0x10000, 0x10, true}, {0x10010, 0x1000, false}, {0x11010, 0x5000, false}};
    EXPECT_EQ(compute_trimmable(tail, none, 8, PAGE_SIZE, 0x11010).trimmable_bytes, 0u);
    EXPECT_EQ(compute_trimmable(tail, none, 8).trimmable_bytes, 0x5000u);

    // Fast-bin chunks merge with their free neighbours.
    std::unordered_set<uint64_t> fast{0x11000};
    auto m = compute_trimmable({{0x10000, 0x1000, false}, {0x11000, 0x20, true}, {0x11020, 0x2000, false}}, fast, 8);
    EXPECT_EQ(m.consolidated_free, 0x3020u);
    EXPECT_EQ(m.trimmable_bytes, 0x2000u);  // 0x11000..0x13000
    EXPECT_TRUE(m.in_use_ranges.empty());

    // An in-use chunk 0x10ff0..0x11010 covers pages 0x10 and 0x11; touching chunks merge.
    auto u = compute_trimmable({{0x10ff0, 0x20, true}, {0x11010, 0x1000, true}}, none, 8);
    EXPECT_EQ(u.in_use_ranges, (std::vector<AddressRange>{{0x10000, 0x13000}}));
}
