#pragma once
// Text bound for a terminal or a log line.

#include <string>
#include <string_view>

namespace common {

// C0 controls except tab, DEL, and the C1 controls (UTF-8 U+0080..U+009F) become "\xNN" /
// "\u00NN", so that no text of a target can forge a line or drive the terminal. Everything else
// is kept byte for byte; with keep_newlines '\n' stays (text that is several lines on purpose).
std::string escape_controls(std::string_view text, bool keep_newlines = false);

}  // namespace common
