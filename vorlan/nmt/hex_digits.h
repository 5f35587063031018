#pragma once
// Hex digit values by byte, shared by the NMT report parser and the mapping reader: both read
// tens of thousands of addresses.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace nmt {

inline constexpr uint8_t NOT_HEX = 0x10;

// The value of each hex digit; NOT_HEX for any other byte.
inline constexpr std::array<uint8_t, 256> HEX_VALUE = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : NOT_HEX;
    return t;
}();

inline bool is_hex(char c) { return HEX_VALUE[static_cast<unsigned char>(c)] != NOT_HEX; }

// Eight bytes at a time where the machine is little-endian.
inline constexpr bool SWAR = std::endian::native == std::endian::little;
inline constexpr uint64_t ONES = 0x0101010101010101ULL, HIGHS = 0x8080808080808080ULL;

inline uint64_t load8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The high bit of each byte of an ASCII word set where lo <= byte <= hi (lo <= hi < 0x80).
inline uint64_t bytes_in(uint64_t x, unsigned lo, unsigned hi) {
    uint64_t at_least_lo = (x | HIGHS) - ONES * lo;
    uint64_t above_hi = (x | HIGHS) - ONES * (hi + 1);
    return at_least_lo & ~above_hi & ~x & HIGHS;
}

// The high bit of each byte set where the byte is a hex digit; setting bit 5 turns A-F into
// a-f and no other byte into a-f.
inline uint64_t hex_bytes(uint64_t x) { return bytes_in(x, '0', '9') | bytes_in(x | ONES * 0x20, 'a', 'f'); }
inline bool all_hex8(uint64_t x) { return hex_bytes(x) == HIGHS; }

// The value of eight hex digits, the first in the lowest byte.
inline uint64_t hex8(uint64_t x) {
    // Each byte to its digit value: the low nibble, plus 9 for letters (which have bit 6 set).
    uint64_t v = (x & (ONES * 0x0f)) + ((x >> 6) & ONES) * 9;
    // Then pairs, quads and octets together, the earlier digit the higher.
    v = ((v << 4) | (v >> 8)) & 0x00ff00ff00ff00ffULL;
    v = ((v << 8) | (v >> 16)) & 0x0000ffff0000ffffULL;
    return ((v << 16) | (v >> 32)) & 0xffffffffULL;
}

// The value of 1 to 16 hex digits into `out`; false when a byte is not one. (Not an optional:
// GCC returns those through memory, and the read-back stalls on tens of thousands of calls.)
inline bool hex_up_to_16(std::string_view digits, uint64_t& out) {
    size_t n = digits.size();
    if (n == 0 || n > 16) return false;
    if constexpr (SWAR) {
        if (n >= 8) {
            // Two words of eight digits, the first behind as many '0's as digits are missing.
            const char* p = digits.data();
            uint64_t lo = load8(p + n - 8);
            size_t pad = 16 - n;
            uint64_t hi = pad == 0 ? load8(p) : pad == 8 ? ONES * '0' : load8(p) << (8 * pad) | (ONES * '0') >> (8 * (8 - pad));
            if (!all_hex8(hi) || !all_hex8(lo)) return false;
            out = hex8(hi) << 32 | hex8(lo);
            return true;
        }
    }
    uint64_t v = 0;
    for (char c : digits) {
        uint8_t d = HEX_VALUE[static_cast<unsigned char>(c)];
        if (d == NOT_HEX) return false;
        v = v << 4 | d;
    }
    out = v;
    return true;
}

}  // namespace nmt
