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

// Runs a program (no shell; PATH is searched) with captured output and standard input from
// /dev/null. The program gets its own process group; with a time-out the whole group is killed
// (SIGKILL) once it passes. Invalid UTF-8 in either stream is replaced by U+FFFD.
CmdResult run_cmd(const std::vector<std::string>& argv, std::optional<double> timeout_seconds = std::nullopt);
// The text form: split on white space into the argument list.
CmdResult run_cmd(const std::string& command, std::optional<double> timeout_seconds = std::nullopt);

}  // namespace common
