#include "common/text.h"

#include <utf8proc.h>

namespace common {

std::string_view strip(std::string_view text) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    auto b = text.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = text.find_last_not_of(ws);
    return text.substr(b, e - b + 1);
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
            if (!drop_invalid) out.append("\xEF\xBF\xBD");
            ++p;
            --left;
        }
    }
    return out;
}

}  // namespace common
