#pragma once
// Whole numbers on the tools' command lines are read as plain decimal: CLI11's own integer
// conversion takes "010" as octal and "0x10" as hexadecimal, which would quietly pick another
// process or size. Anything else fails the parse (exit status 2).

#include <limits>
#include <string>

#include <CLI/CLI.hpp>

#include "common/text.h"

namespace common {

// Accepts a decimal number within [min, max] and hands CLI11 its canonical form. The
// description ("INT") shows in the help after the option's type name; options that name their
// value themselves pass .description("").
inline CLI::Validator decimal_number(long long min = std::numeric_limits<long long>::min(),
                                     long long max = std::numeric_limits<long long>::max()) {
    return CLI::Validator(
        [min, max](std::string& text) {
            auto value = to_number<long long>(strip(text), true);
            if (!value) return "not a decimal number: " + text;
            if (*value < min) return (min == 0 ? "must not be negative: " : "below " + std::to_string(min) + ": ") + text;
            if (*value > max) return "too large: " + text;
            text = std::to_string(*value);  // the form CLI11 converts as meant
            return std::string();
        },
        "INT");
}

}  // namespace common
