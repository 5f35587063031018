#pragma once
// The command line of `vorlan`.

#include <iostream>
#include <string>
#include <vector>

#include "common/secret.h"
#include "vorlan/options.h"

namespace vorlan {

// Parses the arguments (without the program name) into the options record, with the
// environment fallbacks of the object storage settings. --help prints the help on `out` and
// throws RunExit(1, ""); a malformed line prints the error on `err`, credential values masked
// (common/cli_options.h), and throws RunExit(2, ...).
Options parse_command_line(const std::vector<std::string>& args,
                           std::ostream& out = std::cout, std::ostream& err = std::cerr);

// Blanks the credential values in main's own argument vector.
using common::hide_credentials;

}  // namespace vorlan
