#pragma once
// A whole profiling run with the ZEV agent: start, the upload watch over the profiling duration,
// stop. Mode "oss" uploads the recordings to object storage; mode "off" (the background copy)
// leaves them in the target's store directory.

#include <chrono>
#include <optional>
#include <string>

#include "vorlan/options.h"
#include "vorlan/profiling/upload_watch.h"

namespace vorlan {

struct ProfilingSettings {
    std::chrono::duration<double> watch_interval = WATCH_INTERVAL;
    // Uploads in place of the object storage client (tests); absent: the client of the options.
    std::optional<UploadFunction> upload;
};

// Ends the run (RunExit 1, "Profiling for PID: {} is already started") when the pid's store
// directory exists: an earlier run is still profiling, or left its recordings there.
void check_profiling_not_started(int pid, const Options& options);

// Returns when the profiling is over (after --duration seconds, or earlier on SIGINT, SIGTERM
// or SIGHUP). Ends the run (RunExit 1) when profiling already runs for the pid, a tool file is
// missing or the agent cannot be started.
void zev_profiling(int pid, const Options& options, const std::string& upload_mode,
                   const ProfilingSettings& settings = {});

}  // namespace vorlan
