#pragma once
// The "tramsel" logger shared by the whole malloc reader.

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace tramsel {

std::shared_ptr<spdlog::logger> get_logger();
// Sets the logger's level. A logger without outputs gets one on standard error at that level,
// writing "LEVEL:tramsel: message"; otherwise the levels of its outputs are set.
std::shared_ptr<spdlog::logger> set_log_level(spdlog::level::level_enum level);

}  // namespace tramsel
