#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace common {

struct CmdResult {
    int code = -1;          // exit status; 128+signal when killed; -1 when the program could not be started
    std::string out;        // standard output, UTF-8, stripped at both ends
    std::string err;        // standard error; the failure text when the program could not be started
    bool timed_out = false; // the time-out passed and the program was killed
};

// Output kept from one program unless a caller allows more.
inline constexpr size_t DEFAULT_MAX_OUTPUT = size_t{64} << 20;

// Runs a program (no shell; PATH is searched) with captured output and standard input from
// /dev/null, and the environment without credential variables (names holding ACCESS_KEY,
// SECRET, SECURITY_TOKEN or PASSWORD). The program gets its own process group; with a time-out
// the whole group is killed (SIGKILL) once it passes, and so it is when the two streams together
// pass max_output bytes: then out is empty and err says "<program>: output larger than N bytes".
// Invalid UTF-8 in either stream is replaced by U+FFFD.
CmdResult run_cmd(const std::vector<std::string>& argv, std::optional<double> timeout_seconds = std::nullopt,
                  size_t max_output = DEFAULT_MAX_OUTPUT);
// The text form: split on white space into the argument list.
CmdResult run_cmd(const std::string& command, std::optional<double> timeout_seconds = std::nullopt,
                  size_t max_output = DEFAULT_MAX_OUTPUT);

}  // namespace common
