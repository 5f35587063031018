#pragma once
#include <optional>
#include <string>
#include <vector>

namespace common {

struct CmdResult {
    int code = -1;        // exit status; -1 when the program could not be started
    std::string out;      // standard output, UTF-8, stripped at both ends
    std::string err;      // standard error; the failure text when the program could not be started
};

// Runs a program (no shell) with captured output. With a time-out the program is killed
// (SIGKILL) once it passes and the code is non-zero.
CmdResult run_cmd(const std::vector<std::string>& argv, std::optional<double> timeout_seconds = std::nullopt);
// The text form: split on white space into the argument list.
CmdResult run_cmd(const std::string& command, std::optional<double> timeout_seconds = std::nullopt);

}  // namespace common
