#pragma once
// Named, process-wide loggers that write to <log dir>/<file> and to standard error.
// Line format: "YYYY-MM-DD HH:MM:SS,mmm - <name> - <LEVEL> - <message>".

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace common {

using Logger = std::shared_ptr<spdlog::logger>;

// Level names are DEBUG, INFO, WARNING (or WARN), ERROR, CRITICAL, matched case-insensitively.
std::optional<spdlog::level::level_enum> parse_level_name(std::string_view name);
// Name as written in a log line: DEBUG, INFO, WARNING, ERROR, CRITICAL.
const char* level_display_name(spdlog::level::level_enum level);

// Returns the logger of that name, creating its outputs on first use. The logger level is
// (re)set on every call: the given level, else TARVIK_VORLAN_LOG_LEVEL, else ERROR.
Logger get_logger(const std::string& name,
                  const std::optional<std::string>& log_file = std::nullopt,
                  std::optional<spdlog::level::level_enum> level = std::nullopt);

}  // namespace common
