#pragma once
// teskel's directory: on the host it holds the GC events and metrics files, and inside a target
// (as the target sees it) the agent's files, the dynamic GC log and the recording. For a JVM
// outside any container the two are the same directory.

#include <string>

namespace gc_log {

inline const std::string DEFAULT_STORE_ROOT = "/tmp/quenlo/teskel";

}  // namespace gc_log
