#pragma once
// Small text helpers shared by the runtime: white space and UTF-8 repair of outside output.
#include <string>
#include <string_view>

namespace common {

// Strips ASCII white space at both ends.
std::string_view strip(std::string_view text);
// Valid UTF-8: every invalid sequence replaced by U+FFFD, or left out with `drop_invalid`.
std::string sanitize_utf8(std::string_view bytes, bool drop_invalid = false);

}  // namespace common
