#pragma once
// Small text helpers shared by the runtime: white space and UTF-8 repair of outside output.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace common {

// ASCII white space, as isspace in the C locale.
constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Strips ASCII white space at the end, or at both ends. Inline: parsers call them per line.
constexpr std::string_view rstrip(std::string_view text) {
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}
constexpr std::string_view strip(std::string_view text) {
    text = rstrip(text);
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    return text;
}

// A whole text as a decimal number: digits, a '-' in front for signed types, and a '+' in
// front when `plus`; anything else (blanks included, or a value out of range) is nothing.
template <class T>
std::optional<T> to_number(std::string_view text, bool plus = false) {
    if (plus && !text.empty() && text.front() == '+') text.remove_prefix(1);
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A figure read as a double (JSON numbers with a fraction or an exponent) as a 64-bit count:
// values beyond the range give the nearest end, NaN gives 0.
inline int64_t saturate_to_int64(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

// a * b, held at the ends of the range instead of overflowing (products of outside figures).
inline int64_t saturating_mul(int64_t a, int64_t b) {
    int64_t product;
    if (!__builtin_mul_overflow(a, b, &product)) return product;
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// a + b, held at the ends of the range instead of overflowing (sums of outside figures).
inline int64_t saturating_add(int64_t a, int64_t b) {
    int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// The white-space separated fields of a line.
std::vector<std::string_view> split_fields(std::string_view line);

// The pieces of `text` between `sep`s, empty ones included: n separators give n + 1 pieces.
std::vector<std::string_view> split(std::string_view text, char sep);
// The pieces of `text` between "\n"s: the piece after the last one is included, empty when the
// text ends with a newline.
inline std::vector<std::string_view> split_lines(std::string_view text) { return split(text, '\n'); }

// Calls fn(line) for each line of `text` (without its "\n"; no empty piece after a final
// newline). When fn returns bool, false stops the walk.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if constexpr (std::is_same_v<std::invoke_result_t<Fn&, std::string_view>, bool>) {
            if (!fn(line)) return;
        } else {
            fn(line);
        }
    }
}
// Valid UTF-8: every invalid sequence replaced by U+FFFD, or left out with `drop_invalid`.
std::string sanitize_utf8(std::string_view bytes, bool drop_invalid = false);

}  // namespace common
