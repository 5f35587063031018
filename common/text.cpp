/*
 * Cuts text into pieces and makes outside bytes fit to print. The two split functions return views
 * into the caller's buffer, which must outlive them, while sanitize_utf8 and escape_controls build
 * new strings. escape_controls does not repair invalid UTF-8; that is left to sanitize_utf8.
 */
#include "common/text.h"
#include "common/escape.h"

#include <utf8proc.h>

namespace common {

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        // Trailing blanks leave start at the end of the line, so no empty field is added.
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> pieces;
    size_t pos = 0;
    // With <= the piece after a final separator still comes out: "a," sets pos to 2, its size, and
    // gives "a" and "". Empty text gives one empty piece.
    while (pos <= text.size()) {
        size_t end = text.find(sep, pos);
        if (end == std::string_view::npos) end = text.size();
        pieces.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return pieces;
}

std::string sanitize_utf8(std::string_view bytes, bool drop_invalid) {
    std::string out;
    out.reserve(bytes.size());
    auto p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(bytes.size());
    while (left > 0) {
        if (*p < 0x80) {  // ASCII fast path
            out.push_back(static_cast<char>(*p));
            ++p;
            --left;
            continue;
        }
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n > 0 && cp >= 0) {
            out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
            p += n;
            left -= n;
        } else {
            // Only one byte is skipped, so a valid character right after a bad byte survives: C3
            // 41 gives U+FFFD and "A".
            if (!drop_invalid) out.append("\xEF\xBF\xBD");
            ++p;
            --left;
        }
    }
    return out;
}

std::string escape_controls(std::string_view text, bool keep_newlines) {
    auto plain = [&](size_t i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\t' || (keep_newlines && c == '\n')) return true;
        if (c < 0x20 || c == 0x7f) return false;
        return !(c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9f);
    };
    size_t i = 0;
    while (i < text.size() && plain(i)) ++i;
    if (i == text.size()) return std::string(text);
    std::string out(text.substr(0, i));
    static constexpr char HEX[] = "0123456789abcdef";
    for (; i < text.size(); ++i) {
        if (plain(i)) {
            out += text[i];
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0xc2) {
            const auto d = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += HEX[d >> 4];
            out += HEX[d & 15];
        } else {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

}  // namespace common
