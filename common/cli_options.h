#pragma once
// What the command lines of vorlan and teskel share: the object storage options with their
// environment fallbacks, and one parse that never shows a credential.
//
// A rejected line's message comes from the parser, which quotes what it could not place (a
// mistyped option's value, a stray word, the value given to a flag). Any of those may be a
// credential, so the message is made from the line with every value that is not a known
// option's shown as "******"; the values of the credential options themselves are always shown
// so. Option names and the values of the other options stay readable.

#include <array>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/cli_number.h"
#include "common/cli_storage.h"

namespace common {

// --access-key-id, --access-key-secret, --security-token, --region, --endpoint, --bucket and
// --task-id, registered on a tool's parser with that tool's help texts (in that order). The
// variables are <env_prefix><NAME>: TARVIK_TESKEL_ACCESS_KEY_ID, ..., TARVIK_TESKEL_TASK_ID.
class StorageOptions {
public:
    StorageOptions(CLI::App& app, const std::array<std::string, 7>& help, std::string env_prefix);
    StorageOptions(const StorageOptions&) = delete;  // the parser writes into given_
    StorageOptions& operator=(const StorageOptions&) = delete;

    // The settings of the parsed line, with the fallbacks applied.
    StorageSettings settings() const;

private:
    std::array<std::string, 7> given_;
    std::string env_prefix_;
};

// A line the parser rejected; what() is the message printed, credentials masked.
class RejectedCommandLine : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class ParseEnd { PARSED, HELP, VERSION };

// Every program answers --version through the two parses below: common/version.h's text on
// standard output, status 0.

// Parses `args` (without the program name). -h/--help prints the help on `out` and returns HELP;
// --version prints the version on `out` and returns VERSION.
// A rejected line prints "<name>: error: <message>\nRun with --help for more information.\n" on
// `err` and throws RejectedCommandLine.
ParseEnd parse_arguments(CLI::App& app, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// For the programs without credentials among their options (tramsel, vorlan-nmt, teskel-gclog):
// parses argv as given to main. -h/--help prints the help and --version the version, and give 0;
// a rejected line prints the parser's own message and gives 2; nothing when the line was parsed.
std::optional<int> parse_plain_command_line(CLI::App& app, int argc, char** argv);

// The line as the error message may show it: see the top of this file.
std::vector<std::string> masked_arguments(const CLI::App& app, const std::vector<std::string>& args);

}  // namespace common
