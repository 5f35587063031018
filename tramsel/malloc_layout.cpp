/*
 * Computes the byte offsets of glibc's malloc structures from a version and a pointer size, then
 * decodes raw copies of target memory through those offsets. The layout functions give nothing
 * below 2.15, and the parsers turn that, or a buffer shorter than the layout, into a ReadError.
 * The remaining helpers do address arithmetic for heaps and chunks. Nothing here keeps state, so a
 * caller has to pass the same version and S to the size and parse functions.
 */
#include "tramsel/malloc_layout.h"

#include "tramsel/errors.h"

namespace tramsel {

// One mapping above the 32-bit range settles the answer, since a 32-bit process cannot have it. An
// empty list gives 4.
int pointer_size_for(const MapsList& maps) {
    for (const auto& e : maps)
        if (e.start > 0xFFFFFFFFull) return 8;
    return 4;
}

std::optional<MallocParLayout> malloc_par_layout(double v, int S, bool tcache) {
    if (v < 2.15) return std::nullopt;
    MallocParLayout l{};
    l.trim_threshold = 0;
    l.top_pad = S;
    l.mmap_threshold = 2 * S;
    l.arena_test = 3 * S;
    l.arena_max = 4 * S;
    // 2.35 added thp_pagesize, hp_pagesize (S wide) and hp_flags (int) after arena_max.
    size_t ints = v >= 2.35 ? 7 * S + 4 : 5 * S;
    // With S = 8 the four ints start at byte 60 from 2.35 on (7 * 8 + 4) and at byte 40 before.
    l.n_mmaps = ints;
    l.n_mmaps_max = ints + 4;
    l.max_n_mmaps = ints + 8;
    l.no_dyn_threshold = ints + 12;
    // Rounds the end of the ints up to a word boundary, as the compiler does for the next size_t.
    // With S = 8 and 2.35, 60 + 16 = 76 becomes 80; before 2.35, 56 is already aligned.
    size_t words = (ints + 16 + S - 1) / S * S;
    l.mmapped_mem = words;
    l.max_mmapped_mem = words + S;
    size_t after = words + 2 * S;
    if (v <= 2.23) {
        l.max_total_mem = after;
        after += S;
    }
    // Continuing the 2.35 example, sbrk_base lies at 96 and the size is 104, or 136 with tcache.
    // The tcache fields are not decoded but still count towards the bytes a buffer must hold.
    l.sbrk_base = after;
    l.size = after + S;
    if (v >= 2.26 && tcache) l.size += 4 * S;  // tcache_bins, _max_bytes, _count, _unsorted_limit
    return l;
}

std::optional<size_t> malloc_par_size(double v, int S, bool tcache) {
    auto l = malloc_par_layout(v, S, tcache);
    return l ? std::optional<size_t>(l->size) : std::nullopt;
}

std::optional<MallocStateLayout> malloc_state_layout(double v, int S) {
    if (v < 2.15) return std::nullopt;
    // For S = 8 and 2.28 this gives fastbins at 16, top at 96, bins at 112, binmap at 2144, next
    // at 2160, system_mem at 2184 and a size of 2200.
    MallocStateLayout l{};
    l.mutex = 0;
    l.flags = 4;
    size_t off = 8;
    if (v >= 2.27) off += S;  // have_fastchunks (int, padded to S)
    l.fastbins = off;
    off += NFASTBINS * S;
    // i386 aligns chunks to 16 from 2.26 (MALLOC_ALIGNMENT in sysdeps/i386), which gives it an
    // eleventh fast bin: request2size(MAX_FAST_SIZE) is 96, fastbin index 10.
    if (v >= 2.26 && S == 4) off += 4;
    // The extra i386 slot only shifts top and what follows by 4 bytes; parse_malloc_state still
    // reads NFASTBINS entries.
    l.top = off;
    l.last_remainder = off + S;
    l.bins = off + 2 * S;
    l.binmap = l.bins + NBINS_WORDS * S;
    l.next = l.binmap + 16;
    l.next_free = l.next + S;
    off = l.next_free + S;
    if (v >= 2.23) off += S;  // attached_threads
    l.system_mem = off;
    l.max_system_mem = off + S;
    l.size = off + 2 * S;
    return l;
}

std::optional<size_t> malloc_state_size(double v, int S) {
    auto l = malloc_state_layout(v, S);
    return l ? std::optional<size_t>(l->size) : std::nullopt;
}

nlohmann::ordered_json MallocPar::to_dict() const {
    nlohmann::ordered_json j;
    j["trim_threshold"] = trim_threshold;
    j["top_pad"] = top_pad;
    j["mmap_threshold"] = mmap_threshold;
    j["arena_test"] = arena_test;
    j["arena_max"] = arena_max;
    j["n_mmaps"] = n_mmaps;
    j["n_mmaps_max"] = n_mmaps_max;
    j["max_n_mmaps"] = max_n_mmaps;
    j["no_dyn_threshold"] = no_dyn_threshold;
    j["mmapped_mem"] = mmapped_mem;
    j["max_mmapped_mem"] = max_mmapped_mem;
    j["max_total_mem"] = max_total_mem ? nlohmann::ordered_json(*max_total_mem) : nlohmann::ordered_json(nullptr);
    j["sbrk_base"] = sbrk_base;
    return j;
}

MallocPar parse_malloc_par(std::string_view bytes, double v, int S, bool tcache) {
    auto l = malloc_par_layout(v, S, tcache);
    // This check guards all the loads below, because load_le does no bounds checking of its own.
    if (!l || bytes.size() < l->size) throw ReadError("malloc_par: bad version or mem too small");
    MallocPar p;
    p.trim_threshold = load_le(bytes, l->trim_threshold, S);
    p.top_pad = load_le(bytes, l->top_pad, S);
    p.mmap_threshold = load_le(bytes, l->mmap_threshold, S);
    p.arena_test = load_le(bytes, l->arena_test, S);
    p.arena_max = load_le(bytes, l->arena_max, S);
    // These four are C ints, so they are 4 bytes wide whatever S is.
    p.n_mmaps = load_le(bytes, l->n_mmaps, 4);
    p.n_mmaps_max = load_le(bytes, l->n_mmaps_max, 4);
    p.max_n_mmaps = load_le(bytes, l->max_n_mmaps, 4);
    p.no_dyn_threshold = load_le(bytes, l->no_dyn_threshold, 4);
    p.mmapped_mem = load_le(bytes, l->mmapped_mem, S);
    p.max_mmapped_mem = load_le(bytes, l->max_mmapped_mem, S);
    if (l->max_total_mem) p.max_total_mem = load_le(bytes, *l->max_total_mem, S);
    uint64_t sbrk = load_le(bytes, l->sbrk_base, S);
    // Adding 15 and clearing the low four bits rounds up: 0x1234 becomes 0x1240, while an aligned
    // value, 0 included, stays as it is.
    p.sbrk_base = (sbrk + CHUNK_ALIGNMENT - 1) & ~(CHUNK_ALIGNMENT - 1);
    return p;
}

MallocState parse_malloc_state(std::string_view bytes, double v, int S) {
    auto l = malloc_state_layout(v, S);
    if (!l || bytes.size() < l->size) throw ReadError("malloc_state: bad version or mem too small");
    MallocState st;
    st.mutex = load_le(bytes, l->mutex, 4);
    st.flags = load_le(bytes, l->flags, 4);
    for (int i = 0; i < NFASTBINS; ++i) st.fastbins[i] = load_le(bytes, l->fastbins + i * S, S);
    st.top = load_le(bytes, l->top, S);
    st.last_remainder = load_le(bytes, l->last_remainder, S);
    for (int i = 0; i < NBINS_WORDS; ++i) st.bins[i] = load_le(bytes, l->bins + i * S, S);
    for (int i = 0; i < 4; ++i) st.binmap[i] = load_le(bytes, l->binmap + i * 4, 4);
    st.next = load_le(bytes, l->next, S);
    st.next_free = load_le(bytes, l->next_free, S);
    st.system_mem = load_le(bytes, l->system_mem, S);
    st.max_system_mem = load_le(bytes, l->max_system_mem, S);
    return st;
}

size_t heap_info_size(int S, double v) {
    if (v >= 2.35) {
        // The masked negative number is the distance from 3S to the next multiple of 2S. For S =
        // 8, -24 & 15 is 8, so the result is 40 + 8 = 48; for S = 4, -12 & 7 is 4, giving 24.
        size_t pad = static_cast<size_t>(-3 * static_cast<long>(S)) & static_cast<size_t>(2 * S - 1);
        return 5 * S + pad;
    }
    return 4 * S;
}

uint64_t malloc_alignment(int S, double v) { return (S == 4 && v >= 2.26) ? 16 : 2 * S; }

// It is the payload that gets aligned, not the chunk. With S = 4 and 2.26, address 0x1010 has its
// payload at 0x1018, which rounds up to 0x1020, so the chunk is at 0x1018.
uint64_t first_chunk_at(uint64_t address, int S, double v) {
    const uint64_t a = malloc_alignment(S, v);
    uint64_t payload = (address + 2 * S + a - 1) / a * a;
    return payload - 2 * S;
}

uint64_t heap_max_size(int S) { return S == 8 ? HEAP_MAX_SIZE_64 : HEAP_MAX_SIZE_32; }

// Works because non-main heaps are aligned to their maximum size, a power of two. With S = 8,
// 0x7f0004001230 maps to 0x7f0004000000. The result means nothing for a main arena chunk, which
// has no heap header.
uint64_t heap_for_ptr(uint64_t address, int S) { return address & ~(heap_max_size(S) - 1); }

HeapInfo parse_heap_info(std::string_view bytes, int S) {
    // Only the four leading words are decoded, so 4S bytes are enough even where heap_info_size is
    // larger.
    if (bytes.size() < static_cast<size_t>(4 * S)) throw ReadError("heap_info: mem too small");
    return HeapInfo{load_le(bytes, 0, S), load_le(bytes, S, S), load_le(bytes, 2 * S, S), load_le(bytes, 3 * S, S)};
}

ChunkHeader read_chunk_header(MemoryReader& reader, uint64_t address, int S) {
    std::string b = reader.read_memory(address, 2 * S);
    if (b.size() < static_cast<size_t>(2 * S)) throw ReadError("chunk header: short read");
    // The size word is kept raw, flag bits included; ChunkHeader::size masks them off.
    return ChunkHeader{load_le(b, 0, S), load_le(b, S, S)};
}

}  // namespace tramsel
