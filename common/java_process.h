#pragma once
// Telling Java processes apart from outside: the comm name holds "java" and the maps hold
// libjvm.so. vorlan compares the name case-sensitively, teskel ignores case (JavaApp counts).
// Everything is read under the host root prefix.

#include <optional>
#include <string>

#include "common/logging.h"

namespace common {

enum class JavaCheck { JAVA, NOT_JAVA, UNREADABLE };
enum class CommMatch { EXACT_CASE, IGNORE_CASE };

// comm first (tiny, rules out nearly every process), then maps. A process that cannot be read
// (typically one that ended after it was listed) is UNREADABLE; when it was its maps,
// `maps_error` (if given) receives the system's text. A pid of 0 or less is NOT_JAVA.
JavaCheck probe_java_process(int pid, CommMatch comm_match = CommMatch::EXACT_CASE,
                             std::string* maps_error = nullptr);

// The Java process with the largest VmRSS under <root>/proc; equal values keep listing order.
// Logs "Found {} Java process(es), selected PID={} (RSS={}KB)" at info level on `logger`.
std::optional<int> find_top_java_process(const Logger& logger, CommMatch comm_match = CommMatch::EXACT_CASE);

}  // namespace common
