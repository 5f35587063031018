#pragma once
// The command line of `vorlan`.

#include <iostream>
#include <string>
#include <vector>

#include "vorlan/options.h"

namespace vorlan {

// Parses the arguments (without the program name) into the options record, with the
// environment fallbacks of the object storage settings. --help prints the help on `out` and
// throws RunExit(1, ""); a malformed line prints the error on `err` and throws RunExit(2, ...).
Options parse_command_line(const std::vector<std::string>& args,
                           std::ostream& out = std::cout, std::ostream& err = std::cerr);

// Overwrites the values of --access-key-id, --access-key-secret and --security-token in the
// process's own argument vector with '*', so that other users' `ps` no longer shows them once
// the line is parsed. Call with main's argc and argv after copying the arguments.
void hide_credentials(int argc, char** argv);

}  // namespace vorlan
