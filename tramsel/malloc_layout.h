#pragma once
// glibc's malloc bookkeeping as it lies in memory, per release range and pointer size S:
// malloc_par (mp_), malloc_state (an arena), heap_info (a non-main heap header), chunk headers.
// All fields are little-endian; S is also the width of size_t. Versions are major.minor read
// as a decimal number (2.28), compared with the thresholds below.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tramsel/process_memory.h"

namespace tramsel {

constexpr uint64_t PREV_INUSE = 1;
constexpr uint64_t IS_MMAPPED = 2;
constexpr uint64_t NON_MAIN_ARENA = 4;
constexpr uint64_t SIZE_BITS = 7;
constexpr uint64_t CHUNK_ALIGNMENT = 16;
constexpr uint64_t HEAP_MAX_SIZE_64 = 64ull << 20;
constexpr uint64_t HEAP_MAX_SIZE_32 = 1ull << 20;
constexpr uint64_t MIN_CHUNK_SIZE = 16;
constexpr uint64_t MAX_CHUNK_SIZE = 128ull << 20;
constexpr int NFASTBINS = 10;
constexpr int NBINS_WORDS = 254;

// 8 when any mapping starts above 4 GiB, else 4.
int pointer_size_for(const MapsList& maps);

// Little-endian unsigned word of `width` bytes at `offset`.
inline uint64_t load_le(const uint8_t* p, int width) {
    if (width == 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;  // x86 and arm64 hosts are little-endian, as are the targets
    }
    if (width == 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline uint64_t load_le(std::string_view bytes, size_t offset, int width) {
    return load_le(reinterpret_cast<const uint8_t*>(bytes.data()) + offset, width);
}

struct MallocParLayout {
    size_t trim_threshold, top_pad, mmap_threshold, arena_test, arena_max;
    size_t n_mmaps, n_mmaps_max, max_n_mmaps, no_dyn_threshold;  // 32-bit fields
    size_t mmapped_mem, max_mmapped_mem;
    std::optional<size_t> max_total_mem;  // up to 2.23 only
    size_t sbrk_base;
    size_t size;  // bytes read as one block
};
// Absent before 2.15. From 2.35 on thp_pagesize, hp_pagesize and hp_flags sit after arena_max.
std::optional<MallocParLayout> malloc_par_layout(double version, int S, bool tcache);
std::optional<size_t> malloc_par_size(double version, int S, bool tcache);

struct MallocStateLayout {
    size_t mutex, flags, fastbins, top, last_remainder, bins, binmap, next, next_free, system_mem, max_system_mem;
    size_t size;
};
std::optional<MallocStateLayout> malloc_state_layout(double version, int S);
std::optional<size_t> malloc_state_size(double version, int S);

// Decoded malloc_par; to_dict writes the keys in this order.
struct MallocPar {
    uint64_t trim_threshold = 0, top_pad = 0, mmap_threshold = 0, arena_test = 0, arena_max = 0;
    uint64_t n_mmaps = 0, n_mmaps_max = 0, max_n_mmaps = 0, no_dyn_threshold = 0;
    uint64_t mmapped_mem = 0, max_mmapped_mem = 0;
    std::optional<uint64_t> max_total_mem;
    uint64_t sbrk_base = 0;  // rounded up to CHUNK_ALIGNMENT
    // max_total_mem is written as null when absent.
    nlohmann::ordered_json to_dict() const;
};
// Fails with "malloc_par: bad version or mem too small".
MallocPar parse_malloc_par(std::string_view bytes, double version, int S, bool tcache);

struct MallocState {
    uint64_t mutex = 0, flags = 0;
    std::array<uint64_t, NFASTBINS> fastbins{};
    uint64_t top = 0, last_remainder = 0;
    std::array<uint64_t, NBINS_WORDS> bins{};
    std::array<uint64_t, 4> binmap{};
    uint64_t next = 0, next_free = 0, system_mem = 0, max_system_mem = 0;
};
// Fails with "malloc_state: bad version or mem too small".
MallocState parse_malloc_state(std::string_view bytes, double version, int S);

struct HeapInfo {
    uint64_t ar_ptr = 0, prev = 0, size = 0, mprotect_size = 0;
};
// 4S before 2.35; from 2.35 a pagesize field and padding make it 48 (S = 8) or 24 (S = 4).
size_t heap_info_size(int S, double version = 0);
// glibc aligns chunk payloads (chunk + 2S) to 2S, and to 16 on i386 from 2.26 on.
uint64_t malloc_alignment(int S, double version);
// The first chunk at or after `address`: its payload lands on the malloc alignment.
uint64_t first_chunk_at(uint64_t address, int S, double version);
uint64_t heap_max_size(int S);
uint64_t heap_for_ptr(uint64_t address, int S);
HeapInfo parse_heap_info(std::string_view bytes, int S);

struct ChunkHeader {
    uint64_t prev_size = 0;
    uint64_t size_word = 0;
    uint64_t size() const { return size_word & ~SIZE_BITS; }
    bool prev_in_use() const { return size_word & PREV_INUSE; }
};
ChunkHeader read_chunk_header(MemoryReader& reader, uint64_t address, int S);

}  // namespace tramsel
