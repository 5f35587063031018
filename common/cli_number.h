#pragma once
// Whole numbers on the tools' command lines are read as plain decimal: CLI11's own integer
// conversion takes "010" as octal and "0x10" as hexadecimal, which would quietly pick another
// process or size. Anything else fails the parse (exit status 2).

#include <string>

#include <CLI/CLI.hpp>

#include "common/text.h"

namespace common {

inline CLI::Validator decimal_number() {
    return CLI::Validator(
        [](std::string& text) {
            auto value = to_number<long long>(strip(text), true);
            if (!value) return "not a decimal number: " + text;
            text = std::to_string(*value);  // the form CLI11 converts as meant
            return std::string();
        },
        "INT");
}

}  // namespace common
