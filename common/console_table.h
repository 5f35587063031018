#pragma once
// Console tables and unit formatting for reports whose cells mix Chinese and ASCII text.
// Widths are terminal columns: characters of East Asian Width W or F take two columns,
// every other character (ambiguous, narrow, combining marks, controls) one.
// Every printer returns its text; with `show` it also writes it to stdout plus a line feed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// UTF-8 to code points; an invalid byte sequence becomes U+FFFD.
std::u32string to_unicode(std::string_view text);
std::string to_utf8(std::u32string_view text);

int get_char_display_width(char32_t c);
int get_display_width(std::string_view text);
int get_display_width(std::u32string_view text);

// Pads with blanks on the right up to `width` columns; never cuts.
std::string do_ljust(std::string_view text, int width);

std::string print_title(std::string_view title, int box_width = 50, bool show = true, bool hide_border = false);

// line_width -1: no wrapping.
std::string print_text(std::string_view text, int line_width = -1, bool show = true);

using ColumnLimits = std::vector<std::optional<int>>;

// `headers` gives the columns; a row may carry fewer cells (blank) or more (ignored).
// `max_col_lengths`, when given, caps each column; longer cells are split over several lines.
std::string print_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& data,
                        const std::optional<std::string>& title = std::nullopt,
                        const std::optional<ColumnLimits>& max_col_lengths = std::nullopt, bool show = true);

// Sizes in KB, or bytes with `is_bytes`: "512 KB", "10241 KB (10.0 MB)", "10.0 MB" (simple),
// "6291456.5 KB (6.0 GB)", "1023 B". A fractional value is cut to its integer part first;
// an absent one counts as 0.
std::string format_unit(int64_t value, bool simple = false, bool is_bytes = false);
std::string format_unit(std::optional<int64_t> value, bool simple = false, bool is_bytes = false);

// A real in its shortest exact decimal form with at least one digit after the point ("10.0", "0.1").
std::string format_real(double value);

}  // namespace common
