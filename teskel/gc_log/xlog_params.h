#pragma once
// The JVM's GC logging options: -Xlog expressions, the GC log path and whether the options
// give enough detail for analysis.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace gc_log {

// Rank of a unified logging level name; names not listed (other letter cases included) rank -1.
int level_rank(std::string_view level);

inline const std::vector<std::string> REQUIRED_DECORATORS = {"level", "tags"};
inline const std::vector<std::string> RECOMMENDED_TIME_DECORATORS = {"time", "uptime"};

struct XlogExpression {
    std::vector<std::string> selectors;
    // tag -> level, gc selectors only, in order of first appearance
    std::vector<std::pair<std::string, std::string>> selector_levels;
    std::optional<std::string> max_gc_level;
    bool has_gc = false;
    std::string output;
    std::optional<std::string> file_path;
    // Absent: the JVM's default decorations; empty: "none".
    std::optional<std::vector<std::string>> decorators;
    std::string options;

    nlohmann::ordered_json to_json() const;
};

// What the probe knows about the JVM; a missing value takes 0, "", {} or absent.
struct JvmInfo {
    int version_major = 0;
    std::string cmdline;
    std::map<std::string, std::string> flags_dict;
    std::optional<std::string> gc_log_path;
};

struct ValidationResult {
    bool valid = true;
    std::vector<std::string> missing_params;
    std::vector<std::string> warnings;

    nlohmann::ordered_json to_json() const;
};

std::vector<XlogExpression> parse_xlog_expressions(std::string_view cmdline);

// The GC log path as the target sees it (container path), also when the file does not exist yet.
std::optional<std::string> detect_log_path(int pid, std::string_view cmdline);

ValidationResult validate_params(const JvmInfo& jvm_info);

bool can_dynamic_enable(int version_major, bool jattach_ok);

}  // namespace gc_log
