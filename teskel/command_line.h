#pragma once
// The command line of `teskel`.

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "teskel/options.h"

namespace teskel {

// The command line ends the run before any target is looked at: help (status 2, like a
// rejected line) or a rejected line (status 2, `logged` says "Argument parsing failed" is due).
class UsageExit : public std::runtime_error {
public:
    UsageExit(int status, bool parse_failed, const std::string& message)
        : std::runtime_error(message), status_(status), parse_failed_(parse_failed) {}
    int status() const { return status_; }
    bool parse_failed() const { return parse_failed_; }

private:
    int status_;
    bool parse_failed_;
};

// Parses the arguments (without the program name) and applies the environment fallbacks of the
// object storage settings. -h/--help prints the help on `out`; a rejected line prints the
// parser's error on `err`, credential values masked (common/cli_options.h); both throw
// UsageExit(2, ...). Negative --duration or --gc-log-window
// values, --pid together with --pod and a --mode other than collect or gclog_only are rejected.
Options parse_command_line(const std::vector<std::string>& args, std::ostream& out = std::cout,
                           std::ostream& err = std::cerr);

}  // namespace teskel
