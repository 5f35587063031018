/*
 * Lays out titles, wrapped text and tables by terminal columns instead of bytes, and turns sizes
 * into short readable figures. Text is decoded from UTF-8 to code points, split and packed by
 * display width, and encoded back once its lines are settled. print_table calls print_title with
 * output off for its heading, so a whole table reaches stdout through a single emit. format_unit
 * picks the unit and leaves rounding to round2 and the digits to format_real.
 */
#include "common/console_table.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/escape.h"

namespace common {
namespace {

// Negative counts give an empty string; without the clamp the cast to size_t would ask for an
// enormous one.
std::string blanks(int n) { return std::string(static_cast<size_t>(std::max(n, 0)), ' '); }

// Python-style floor division, so that centring a line wider than the box still splits as it would there.
int floor_half(int n) { return n >= 0 ? n / 2 : -((-n + 1) / 2); }

// Escaping touches what is written, not the string the printer returns. The added line feed
// follows the one that already ends the text, so a blank line appears after printed output.
void emit(const std::string& raw, bool show) {
    if (!show) return;
    // Titles, texts and cells may hold class, loader and flag names from the target.
    const std::string text = escape_controls(raw, true);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Empty pieces are kept: n separators give n + 1 pieces, so an empty text gives one empty piece
// and "a\n" gives "a" and "".
std::vector<std::u32string> split_at(std::u32string_view text, char32_t sep) {
    std::vector<std::u32string> out;
    size_t pos = 0;
    while (true) {
        size_t next = text.find(sep, pos);
        if (next == std::u32string_view::npos) {
            out.emplace_back(text.substr(pos));
            return out;
        }
        out.emplace_back(text.substr(pos, next - pos));
        pos = next + 1;
    }
}

// Lines of at most `limit` columns. A character that does not fit closes the current line,
// even an empty one; an empty text gives no lines.
std::vector<std::u32string> split_by_width(std::u32string_view text, int limit) {
    std::vector<std::u32string> lines;
    std::u32string cur;
    int cur_width = 0;
    for (char32_t c : text) {
        int w = get_char_display_width(c);
        // A double-width character is not cut in half: with a limit of 5, three of them give a
        // line of 4 columns and one of 2.
        if (cur_width + w <= limit) {
            cur.push_back(c);
            cur_width += w;
        } else {
            lines.push_back(std::move(cur));
            cur.assign(1, c);
            cur_width = w;
        }
    }
    if (!cur.empty()) lines.push_back(std::move(cur));
    return lines;
}

// Greedy packing of pieces into lines of `width` columns. The separating blank is counted
// even before the first piece of a line, so a piece exactly `width` wide closes the
// (possibly empty) current line first.
std::vector<std::u32string> pack(const std::vector<std::u32string>& pieces, int width) {
    std::vector<std::u32string> lines;
    std::u32string cur;
    int cur_width = 0;
    for (const auto& piece : pieces) {
        int pw = get_display_width(piece);
        // With a width of 10, pieces of 4 and 5 columns share a line (4 + 1 + 5 = 10). A first
        // piece of 10 fails the test (0 + 1 + 10 = 11), so an empty line goes out before it.
        if (cur_width + 1 + pw <= width) {
            if (!cur.empty()) {
                cur.push_back(U' ');
                cur_width += 1;
            }
            cur += piece;
            cur_width += pw;
        } else {
            lines.push_back(std::move(cur));
            cur = piece;
            cur_width = pw;
        }
    }
    if (!cur.empty()) lines.push_back(std::move(cur));
    return lines;
}

bool is_space(char32_t c) {
    // These control codes, U+0085 included, are not in the Unicode separator categories tested
    // below, so they have to be named here.
    if (c == U' ' || (c >= U'\t' && c <= U'\r') || (c >= 0x1c && c <= 0x1f) || c == 0x85) return true;
    if (c < 0x80) return false;
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::vector<std::u32string> split_words(std::u32string_view line) {
    std::vector<std::u32string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        // Trailing blanks leave i equal to start, which would otherwise add an empty word; a blank
        // line gives no words.
        if (i > start) words.emplace_back(line.substr(start, i - start));
    }
    return words;
}

// Rounds to two decimals by way of text: 10241 / 1024 prints as "10.00" and comes back as 10.0.
// The buffer has room for the largest double, which has 309 digits before the point.
double round2(double value) {
    // printf rounds the exact binary value half-to-even, as a correctly rounded round(x, 2) does.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.2f", value);
    return std::strtod(buf, nullptr);
}

// A size that is either still the integer it came in as, or a real after a division.
struct Amount {
    double real = 0;
    int64_t whole = 0;
    bool is_real = false;
    // The real is written with its full fraction, not rounded to two places, so 10240.5 stays
    // "10240.5".
    std::string text() const { return is_real ? format_real(real) : std::to_string(whole); }
    double value() const { return is_real ? real : static_cast<double>(whole); }
};

}  // namespace

std::u32string to_unicode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        // A failed decode skips a single byte, which keeps the loop moving and resumes at the next
        // possible character; two stray bytes therefore give two U+FFFD.
        if (n <= 0) {
            out.push_back(U'\uFFFD');
            n = 1;
        } else {
            out.push_back(static_cast<char32_t>(cp));
        }
        p += n;
        left -= n;
    }
    return out;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        utf8proc_uint8_t buf[4];
        auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
        // Values beyond U+10FFFF have no encoding and yield 0 bytes, so U+FFFD is written in their
        // place.
        if (n <= 0) {
            n = utf8proc_encode_char(0xFFFD, buf);
        }
        out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
    return out;
}

int get_char_display_width(char32_t c) {
    if (c < 0x80) return 1;
    // Combining marks whose East Asian Width is W; utf8proc gives them 0 as combining marks.
    if ((c >= 0x302A && c <= 0x302D) || c == 0x3099 || c == 0x309A || c == 0x16FE4) return 2;
    // Widths of 0 are raised to 1, so "e" followed by a combining accent counts as two columns.
    return utf8proc_charwidth(static_cast<utf8proc_int32_t>(c)) == 2 ? 2 : 1;
}

int get_display_width(std::u32string_view text) {
    int w = 0;
    for (char32_t c : text) w += get_char_display_width(c);
    return w;
}

int get_display_width(std::string_view text) { return get_display_width(to_unicode(text)); }

// Padding is counted in columns: two Chinese characters are six bytes but four columns, so a width
// of 6 adds two blanks.
std::string do_ljust(std::string_view text, int width) {
    std::string out(text);
    out += blanks(width - get_display_width(text));
    return out;
}

// Line feeds in the title are only places where it may break: pack joins short pieces again, so
// "a\nb" becomes "a b" when it fits. Pieces wider than the box are cut first, because pack does
// not split a piece.
std::string print_title(std::string_view title, int box_width, bool show, bool hide_border) {
    const int inner = box_width - 2;
    std::vector<std::u32string> pieces;
    for (auto& piece : split_at(to_unicode(title), U'\n')) {
        if (get_display_width(piece) <= inner) {
            pieces.push_back(std::move(piece));
            continue;
        }
        for (auto& line : split_by_width(piece, inner)) pieces.push_back(std::move(line));
    }

    std::string out;
    const std::string rule(static_cast<size_t>(std::max(box_width, 0)), '-');
    if (!hide_border) out += rule + "\n";
    for (const auto& line : pack(pieces, inner)) {
        // An odd remainder goes to the right: 43 free columns become 21 and 22. If a line is wider
        // than the box, free is negative and blanks turns both sides into nothing.
        int free = inner - get_display_width(line);
        int left = floor_half(free);
        int right = free - left;
        // Without a border, one more blank on each side stands in for the bars, so the line keeps
        // the full box width.
        if (hide_border)
            out += blanks(left + 1) + to_utf8(line) + blanks(right + 1) + "\n";
        else
            out += "|" + blanks(left) + to_utf8(line) + blanks(right) + "|\n";
    }
    if (!hide_border) out += rule + "\n";
    emit(out, show);
    return out;
}

std::string print_text(std::string_view text, int line_width, bool show) {
    std::string out;
    auto lines = split_at(to_unicode(text), U'\n');
    // A final line feed ends the last line rather than opening an empty one.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    for (const auto& line : lines) {
        if (line_width == -1) {
            out += to_utf8(line) + "\n";
            continue;
        }
        auto words = split_words(line);
        // When wrapping, blank lines are dropped, while line_width -1 keeps them. Runs of blanks
        // inside a line also shrink to one, since words are packed again.
        if (words.empty()) continue;
        for (const auto& packed : pack(words, line_width)) out += to_utf8(packed) + "\n";
    }
    emit(out, show);
    return out;
}

std::string print_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& data,
                        const std::optional<std::string>& title, const std::optional<ColumnLimits>& max_col_lengths,
                        bool show) {
    const size_t cols = headers.size();
    // A column has no limit when no limits were given, when the list is too short to reach it, or
    // when its entry is empty.
    auto limit_of = [&](size_t i) -> std::optional<int> {
        if (!max_col_lengths || i >= max_col_lengths->size()) return std::nullopt;
        return (*max_col_lengths)[i];
    };

    std::vector<std::vector<std::u32string>> cells;
    cells.reserve(data.size());
    std::vector<int> widths(cols);
    for (size_t i = 0; i < cols; ++i) {
        // Headers and cells are measured after escaping, because an escaped control takes several
        // columns; a line feed in a cell thus cannot break the row.
        widths[i] = get_display_width(escape_controls(headers[i]));
        if (auto lim = limit_of(i)) widths[i] = std::min(widths[i], *lim);
    }
    for (const auto& row : data) {
        auto& decoded = cells.emplace_back(cols);
        for (size_t i = 0; i < cols && i < row.size(); ++i) {
            decoded[i] = to_unicode(escape_controls(row[i]));
            widths[i] = std::max(widths[i], get_display_width(decoded[i]));
            if (auto lim = limit_of(i)) widths[i] = std::min(widths[i], *lim);
        }
    }

    // Counts the columns between the outer bars: one blank at each end, the widths, and " | "
    // between neighbours. Widths 4 and 6 give 2 + 10 + 3 = 15, and the rows come to 17 with their
    // bars.
    int total = 2;
    for (int w : widths) total += w;
    if (cols > 0) total += 3 * static_cast<int>(cols - 1);
    total = std::max(total, 0);

    std::string out;
    if (title) {
        // The box is two columns wider than total to cover the corner signs of the rule. Its outer
        // line feeds are stripped and one is put back, so an empty title still takes a blank line.
        std::string box = print_title(*title, total + 2, false, true);
        size_t b = box.find_first_not_of('\n');
        size_t e = box.find_last_not_of('\n');
        out += (b == std::string::npos ? std::string() : box.substr(b, e - b + 1)) + "\n";
    }
    const std::string rule = "+" + std::string(static_cast<size_t>(total), '-') + "+\n";
    out += rule;
    out += "| ";
    for (size_t i = 0; i < cols; ++i) {
        if (i) out += " | ";
        out += do_ljust(escape_controls(headers[i]), widths[i]);
    }
    out += " |\n";
    out += rule;

    for (const auto& row : cells) {
        std::vector<std::vector<std::u32string>> split(cols);
        size_t height = 0;
        for (size_t i = 0; i < cols; ++i) {
            // Without a limit, the column is as wide as its widest cell, so no cell is split. With
            // one, a cell may run over several lines.
            split[i] = split_by_width(row[i], limit_of(i).value_or(widths[i]));
            // The tallest cell sets the row's height and shorter ones are filled with blanks. A
            // row whose cells are all empty has height 0 and prints nothing.
            height = std::max(height, split[i].size());
        }
        for (size_t l = 0; l < height; ++l) {
            out += "|";
            for (size_t i = 0; i < cols; ++i) {
                out += " ";
                out += l < split[i].size() ? do_ljust(to_utf8(split[i][l]), widths[i]) : blanks(widths[i]);
                out += " |";
            }
            out += "\n";
        }
    }
    out += rule;
    emit(out, show);
    return out;
}

// With no precision given, to_chars writes the fewest digits that read back as the same double,
// and 10.0 comes out as "10". The search for "n" and "i" keeps "nan" and "inf" from gaining a
// ".0".
std::string format_real(double value) {
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string out(buf, res.ptr);
    if (out.find_first_of(".ni") == std::string::npos) out += ".0";
    return out;
}

// Both limits are exclusive and in KB: 10240 stays "10240 KB" and 10241 moves to MB, while 5242880
// is still "5242880 KB (5120.0 MB)". Byte counts below 1024 return early; larger ones are divided
// first and may carry a fraction.
std::string format_unit(int64_t value, bool simple, bool is_bytes) {
    Amount kb{0, value, false};
    if (is_bytes) {
        if (value < 1024) return fmt::format("{} B", value);
        kb = Amount{static_cast<double>(value) / 1024.0, 0, true};
    }
    const double v = kb.value();
    if (v > 5242880) {
        std::string gb = format_real(round2(v / 1048576));
        return simple ? gb + " GB" : kb.text() + " KB (" + gb + " GB)";
    }
    if (v > 10240) {
        std::string mb = format_real(round2(v / 1024));
        return simple ? mb + " MB" : kb.text() + " KB (" + mb + " MB)";
    }
    // Real KB values are rounded here, unlike in the longer forms above: 1536 bytes give "1.5 KB"
    // and 1025 give "1.0 KB".
    if (kb.is_real) return format_real(round2(kb.real)) + " KB";
    return std::to_string(kb.whole) + " KB";
}

// value_or yields a plain int64_t, so the call resolves to the overload above and does not
// recurse.
std::string format_unit(std::optional<int64_t> value, bool simple, bool is_bytes) {
    return format_unit(value.value_or(0), simple, is_bytes);
}

}  // namespace common
