#pragma once
// Finding the target Java process: the check that a pid is a JVM and the choice of the Java
// process with the largest resident set on the host.

#include <optional>
#include <string>

#include "common/java_process.h"

namespace vorlan {

// True when <root>/proc/<pid>/maps has a line with "libjvm.so" and the comm name contains
// "java". A pid of 0 or less is not Java. A maps or comm file that cannot be opened ends the
// run with status 1 (throws RunExit) after logging "Failed to open path ...".
bool check_is_java_process(int pid);

// The same test for a search over many processes: an unreadable process (typically one that
// ended after it was listed) is reported, not fatal.
using common::JavaCheck;
inline JavaCheck probe_java_process(int pid) { return common::probe_java_process(pid); }

// The Java process with the largest VmRSS under <root>/proc; equal values keep listing order.
std::optional<int> find_top_java_process();

}  // namespace vorlan
