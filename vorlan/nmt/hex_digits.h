#pragma once
// Hex digit values by byte, shared by the NMT report parser and the mapping reader: both read
// tens of thousands of addresses.

#include <array>
#include <cstdint>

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

}  // namespace nmt
