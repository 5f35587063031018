/*
 * Pins the byte layouts of glibc's malloc_state, malloc_par and heap_info for 4- and 8-byte
 * pointers, and the parsers built on them. Sizes and offsets are first checked against literal
 * numbers. The decoding tests then take offsets from the layout functions, write distinct values
 * into a zeroed buffer and read them back, so they prove that layout and parser agree and leave
 * the offsets themselves to the literal checks. The last test covers address arithmetic on heaps
 * and chunks.
 */
#include "tramsel/malloc_layout.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tramsel/errors.h"

using namespace tramsel;

namespace {

// Byte fixture: little-endian words written at chosen offsets.
struct Bytes {
    std::string b;
    explicit Bytes(size_t n) : b(n, '\0') {}
    // The string does not grow, so off + width must stay within the constructor's size. The lowest
    // byte goes first: 0x21000 at width 4 becomes 00 10 02 00.
    Bytes& put(size_t off, uint64_t v, int width) {
        for (int i = 0; i < width; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
        return *this;
    }
};

}  // namespace

// The optionals are compared whole, so 2.12 must give no size at all. Steps between rows are
// fields coming and going: malloc_par loses one word from 2.23 to 2.24 (88 to 80) and gains 24
// bytes from 2.34 to 2.35 (112 to 136).
TEST(Layout, SizesPerReleaseRange) {
    struct Case {
        double v;
        int S;
        std::optional<size_t> state, par;
    } cases[] = {
        {2.12, 8, {}, {}},       {2.17, 8, 2184, 88},    {2.23, 8, 2192, 88},    {2.24, 8, 2192, 80},
        {2.26, 8, 2192, 112},    {2.28, 8, 2200, 112},   {2.34, 8, 2200, 112},   {2.35, 8, 2200, 136},
        {2.36, 8, 2200, 136},    {2.4, 8, 2200, 136},    {2.17, 4, 1104, 52},    {2.24, 4, 1108, 48},
        {2.28, 4, 1116, 64},     {2.36, 4, 1116, 76},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(malloc_state_size(c.v, c.S), c.state) << c.v << " S=" << c.S;
        EXPECT_EQ(malloc_par_size(c.v, c.S, c.v >= 2.26), c.par) << c.v << " S=" << c.S;
    }
    // With the flag off four words go: 112 - 32 = 80 and 64 - 16 = 48.
    EXPECT_EQ(malloc_par_size(2.28, 8, false), 80u);
    EXPECT_EQ(malloc_par_size(2.28, 4, false), 48u);
    EXPECT_EQ(heap_info_size(8, 2.34), 32u);
    EXPECT_EQ(heap_info_size(8, 2.35), 48u);
    EXPECT_EQ(heap_info_size(4, 2.34), 16u);
    EXPECT_EQ(heap_info_size(4, 2.36), 24u);
    EXPECT_EQ(heap_info_size(8), 32u);
}

TEST(Layout, MallocStateOffsets) {
    // S = 4 from 2.26: eleven fast bins (16-byte alignment); 2.27 adds have_fastchunks before them.
    auto c4 = *malloc_state_layout(2.28, 4);
    // Two ints, have_fastchunks and eleven 4-byte bins come first: 8 + 4 + 44 = 56. top and
    // last_remainder take 8 more, which puts bins at 64.
    EXPECT_EQ(c4.top, 56u);
    EXPECT_EQ(c4.bins, 64u);
    EXPECT_EQ(c4.system_mem, 1108u);
    auto d4 = *malloc_state_layout(2.26, 4);
    EXPECT_EQ(d4.top, 52u);
    EXPECT_EQ(d4.bins, 60u);
    EXPECT_EQ(d4.system_mem, 1104u);
    EXPECT_EQ(malloc_state_size(2.26, 4), 1112u);
    auto e4 = *malloc_state_layout(2.25, 4);
    EXPECT_EQ(e4.top, 48u);
    auto b8 = *malloc_state_layout(2.24, 8);
    // 88 bytes up to top, 16 for top and last_remainder, 254 * 8 for bins and 16 for binmap make
    // 2152. Three words then precede system_mem; in 2.17 below only two do, 1088 + 8 = 1096.
    EXPECT_EQ(b8.next, 2152u);
    EXPECT_EQ(b8.system_mem, 2176u);
    auto a4 = *malloc_state_layout(2.17, 4);
    EXPECT_EQ(a4.top, 48u);
    EXPECT_EQ(a4.next, 1088u);
    EXPECT_EQ(a4.system_mem, 1096u);
}

TEST(Layout, DecodesMallocStateFromBytes) {
    for (int S : {4, 8}) {
        for (double v : {2.17, 2.24, 2.36}) {
            auto l = *malloc_state_layout(v, S);
            Bytes b(l.size);
            b.put(l.mutex, 1, 4).put(l.flags, 2, 4);
            for (int i = 0; i < NFASTBINS; ++i) b.put(l.fastbins + i * S, 0x1000 + i, S);
            b.put(l.top, 0xa000, S).put(l.last_remainder, 0xb000, S);
            // Slot 253 is the last of 254. Byte 12 of binmap starts its fourth 4-byte word, index
            // 3.
            b.put(l.bins, 0xc000, S).put(l.bins + 253 * S, 0xc0fd, S);
            b.put(l.binmap + 12, 0x77, 4);
            b.put(l.next, 0xd000, S).put(l.next_free, 0xd100, S);
            b.put(l.system_mem, 0x21000, S).put(l.max_system_mem, 0x42000, S);
            auto st = parse_malloc_state(b.b, v, S);
            SCOPED_TRACE(testing::Message() << "v=" << v << " S=" << S);
            EXPECT_EQ(st.mutex, 1u);
            EXPECT_EQ(st.flags, 2u);
            EXPECT_EQ(st.fastbins[0], 0x1000u);
            EXPECT_EQ(st.fastbins[9], 0x1009u);
            EXPECT_EQ(st.top, 0xa000u);
            EXPECT_EQ(st.last_remainder, 0xb000u);
            EXPECT_EQ(st.bins[0], 0xc000u);
            EXPECT_EQ(st.bins[253], 0xc0fdu);
            EXPECT_EQ(st.binmap[3], 0x77u);
            EXPECT_EQ(st.next, 0xd000u);
            EXPECT_EQ(st.next_free, 0xd100u);
            EXPECT_EQ(st.system_mem, 0x21000u);
            EXPECT_EQ(st.max_system_mem, 0x42000u);
            // The buffer is exactly l.size long, so one missing byte must be refused.
            EXPECT_THROW(parse_malloc_state(b.b.substr(0, l.size - 1), v, S), ReadError);
        }
    }
    try {
        // 4000 bytes exceed the largest size tabled above, 2200, so here the version is what gets
        // refused, under a message that covers both causes.
        parse_malloc_state(std::string(4000, '\0'), 2.12, 8);
        FAIL();
    } catch (const ReadError& e) {
        EXPECT_STREQ(e.what(), "malloc_state: bad version or mem too small");
    }
}

// Offsets as gdb's `ptype /o struct malloc_par` prints them on glibc 2.36 (x86-64), and as the
// same structure lies on i386 (thp_pagesize, hp_pagesize and hp_flags arrived in 2.35).
TEST(Layout, MallocParFrom235) {
    // Seven words and the 4-byte hp_flags put n_mmaps at 56 + 4 = 60. The four ints end at 76, and
    // mmapped_mem is padded to 80.
    auto p8 = *malloc_par_layout(2.36, 8, true);
    EXPECT_EQ(p8.n_mmaps, 60u);
    EXPECT_EQ(p8.n_mmaps_max, 64u);
    EXPECT_EQ(p8.max_n_mmaps, 68u);
    EXPECT_EQ(p8.no_dyn_threshold, 72u);
    EXPECT_EQ(p8.mmapped_mem, 80u);
    EXPECT_EQ(p8.max_mmapped_mem, 88u);
    EXPECT_EQ(p8.sbrk_base, 96u);
    EXPECT_EQ(p8.size, 136u);
    auto p4 = *malloc_par_layout(2.35, 4, true);
    EXPECT_EQ(p4.n_mmaps, 32u);
    EXPECT_EQ(p4.mmapped_mem, 48u);
    EXPECT_EQ(p4.sbrk_base, 56u);
    EXPECT_EQ(p4.size, 76u);
    auto p34 = *malloc_par_layout(2.34, 8, true);
    EXPECT_EQ(p34.n_mmaps, 40u);
    EXPECT_EQ(p34.sbrk_base, 72u);
}

TEST(Layout, DecodesMallocParFromBytes) {
    struct Case {
        double v;
        int S;
        bool has_max_total;
    } cases[] = {{2.17, 8, true}, {2.17, 4, true}, {2.24, 8, false}, {2.28, 4, false}, {2.36, 8, false}, {2.36, 4, false}};
    for (const auto& c : cases) {
        // The flag must match the one passed to parse_malloc_par below, or buffer and parser would
        // disagree on the length.
        auto l = *malloc_par_layout(c.v, c.S, c.v >= 2.26);
        Bytes b(l.size);
        b.put(l.trim_threshold, 131072, c.S).put(l.top_pad, 1, c.S).put(l.mmap_threshold, 2, c.S);
        b.put(l.arena_test, 3, c.S).put(l.arena_max, 4, c.S);
        b.put(l.n_mmaps, 5, 4).put(l.n_mmaps_max, 65536, 4).put(l.max_n_mmaps, 7, 4).put(l.no_dyn_threshold, 8, 4);
        b.put(l.mmapped_mem, 9, c.S).put(l.max_mmapped_mem, 10, c.S);
        if (l.max_total_mem) b.put(*l.max_total_mem, 11, c.S);
        b.put(l.sbrk_base, 0x5555, c.S);
        auto p = parse_malloc_par(b.b, c.v, c.S, c.v >= 2.26);
        SCOPED_TRACE(testing::Message() << "v=" << c.v << " S=" << c.S);
        EXPECT_EQ(p.trim_threshold, 131072u);
        EXPECT_EQ(p.arena_max, 4u);
        EXPECT_EQ(p.n_mmaps, 5u);
        EXPECT_EQ(p.n_mmaps_max, 65536u);
        EXPECT_EQ(p.max_n_mmaps, 7u);
        EXPECT_EQ(p.no_dyn_threshold, 8u);
        EXPECT_EQ(p.mmapped_mem, 9u);
        EXPECT_EQ(p.max_mmapped_mem, 10u);
        EXPECT_EQ(p.max_total_mem.has_value(), c.has_max_total);
        // The parser rounds sbrk_base up to 16 bytes for both pointer sizes: 0x5555 + 15 = 0x5564,
        // and clearing the low four bits leaves 0x5560.
        EXPECT_EQ(p.sbrk_base, 0x5560u);
        auto j = p.to_dict();
        // max_total_mem keeps its key, as null, where the release lacks the field, so the count is
        // the same for each case.
        EXPECT_EQ(j.size(), 13u);
        EXPECT_EQ(j.back(), 0x5560);
        EXPECT_EQ(j["max_total_mem"].is_null(), !c.has_max_total);
    }
    Bytes aligned(136);
    aligned.put(96, 0x5560, 8);
    EXPECT_EQ(parse_malloc_par(aligned.b, 2.36, 8, true).sbrk_base, 0x5560u);
    EXPECT_THROW(parse_malloc_par(std::string(135, '\0'), 2.36, 8, true), ReadError);
}

TEST(Layout, HeapInfoAndPointers) {
    Bytes b(48);
    b.put(0, 0x7f0000000030, 8).put(8, 0x7f0004000000, 8).put(16, 0x21000, 8).put(24, 0x22000, 8);
    auto h = parse_heap_info(b.b, 8);
    EXPECT_EQ(h.ar_ptr, 0x7f0000000030u);
    EXPECT_EQ(h.prev, 0x7f0004000000u);
    EXPECT_EQ(h.size, 0x21000u);
    EXPECT_EQ(h.mprotect_size, 0x22000u);
    // Rounds down to a heap boundary, 64 MiB apart for S = 8: the low part 0x5a12345 drops to
    // 0x4000000.
    EXPECT_EQ(heap_for_ptr(0x7f0005a12345, 8), 0x7f0004000000u);
    EXPECT_EQ(heap_for_ptr(0xf7a12345, 4), 0xf7a00000u);

    // First chunks: payload on 16 bytes; on i386 from 2.26 that puts the chunk 8 bytes in.
    EXPECT_EQ(first_chunk_at(0x7f0000000000 + 32 + 2200, 8, 2.28), 0x7f0000000000u + 2240);
    EXPECT_EQ(first_chunk_at(0x40306000, 8, 2.36), 0x40306000u);
    EXPECT_EQ(first_chunk_at(0x40306000, 4, 2.36), 0x40306008u);
    EXPECT_EQ(first_chunk_at(0x40306000, 4, 2.24), 0x40306000u);
    // The address is 0x3d200474 and its payload would be at 0x3d20047c. That moves up to
    // 0x3d200480, so the chunk starts at 0x3d200478, 1120 bytes in.
    EXPECT_EQ(first_chunk_at(0x3d200018 + 1116, 4, 2.36), 0x3d200018u + 1120);

    MapsList small{{0x8048000, 0x8049000, "r-xp", 0, "/bin/x"}, {0xf7000000, 0xf7100000, "rw-p", 0, ""}};
    EXPECT_EQ(pointer_size_for(small), 4);
    // One mapping at 4 GiB or above is enough to mean 8-byte pointers.
    small.push_back({0x100000000, 0x100001000, "r--p", 0, ""});
    EXPECT_EQ(pointer_size_for(small), 8);

    MemoryBuffer chunk(0x1000, Bytes(16).put(0, 0x20, 8).put(8, 0x95, 8).b);
    // 0x95 is size 0x90 with flag bits 0x1 and 0x4 set; size() must mask the flags, and
    // prev_in_use() reads 0x1.
    auto hdr = read_chunk_header(chunk, 0x1000, 8);
    EXPECT_EQ(hdr.prev_size, 0x20u);
    EXPECT_EQ(hdr.size(), 0x90u);
    EXPECT_TRUE(hdr.prev_in_use());
}
