#pragma once
// The detached copy of vorlan that runs profiling in mode "off" after the first run has ended.

#include <string>
#include <sys/types.h>
#include <vector>

#include "vorlan/options.h"

namespace vorlan {

// Arguments of the background copy (without the program): --pid, --duration, --store-path,
// --jfr-upload-mode, --background-process, then --cpu, --memory, --native, --lock as set.
// Object storage settings and report options are never passed on.
std::vector<std::string> background_arguments(const Options& options, int pid);

// This program's own executable (/proc/self/exe resolved).
std::string self_executable();

// Starts `program` with `args` in a new session, detached (its parent is not this process, its
// standard streams are /dev/null) and without waiting for it. Returns its pid once exec has
// succeeded; throws std::runtime_error with the failure text otherwise.
pid_t spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace vorlan
