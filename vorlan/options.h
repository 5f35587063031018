#pragma once
// The options record of `vorlan`, as parsed from the command line with its environment fallbacks.

#include <optional>
#include <string>
#include <utility>

#include "common/secret.h"

namespace vorlan {

using common::Secret;

inline constexpr const char* DEFAULT_STORE_PATH = "/tmp/quenlo/java-profiler";
inline constexpr int DEFAULT_DURATION = 300;

struct Options {
    std::optional<std::string> json;       // -j FILE
    std::optional<std::string> html;       // --html FILE, the memory report as a page
    std::optional<int> pid;                // -p PID; present when given, 0 included
    std::optional<std::string> pod;        // --pod; present when given, an empty name included
    bool graph = false;                    // -g
    bool env = false;                      // -e, accepted without effect
    bool native = false;                   // -n
    bool cpu = false;                      // -c
    bool lock = false;                     // -l
    bool memory = false;                   // -m
    std::string store_path = DEFAULT_STORE_PATH;
    int duration = DEFAULT_DURATION;       // seconds
    bool background_process = false;
    std::string jfr_store_path;            // accepted without effect
    std::string jfr_upload_mode = "off";

    // Object storage settings: the option when non-empty, else TARVIK_VORLAN_<NAME>.
    // Empty (or absent) when neither gives a value.
    Secret access_key_id;
    Secret access_key_secret;
    Secret security_token;
    std::optional<std::string> region;
    std::optional<std::string> endpoint;
    std::optional<std::string> bucket;
    std::optional<std::string> task_id;

    bool sarnet = false;
    bool graph_after_profiling = false;
    bool malloc_trim = false;

    // -g --interval SECONDS [--count N]: the report taken N times (0: until stopped), SECONDS apart.
    std::optional<int> interval;
    int count = 0;

    bool watching() const { return graph && interval.has_value(); }
    bool any_profiling() const { return cpu || memory || native || lock; }
    // --jfr-upload-mode, or "sarnet" when --sarnet is set.
    std::string upload_mode() const { return sarnet ? "sarnet" : jfr_upload_mode; }
};

}  // namespace vorlan
