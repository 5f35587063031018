#pragma once
// Whether the GC log text that was read carries what analysis needs (timestamps, details,
// decorations), independent of what the JVM options promised.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "teskel/gc_log/xlog_params.h"

namespace gc_log {

struct LogQuality {
    bool sufficient = true;
    std::vector<std::string> issues;

    nlohmann::ordered_json to_json() const;
    static LogQuality failure(std::string issue) { return LogQuality{false, {std::move(issue)}}; }
};

// jvm_info is accepted for symmetry with the format detection and not consulted.
LogQuality validate_log_quality(std::string_view log_text, std::string_view format_hint,
                                const JvmInfo* jvm_info = nullptr);

}  // namespace gc_log
