#pragma once
// A whole profiling run with the ZEV agent: start, the upload watch over the profiling duration,
// stop. Mode "oss" uploads the recordings to object storage; mode "off" (the background copy)
// leaves them in the target's store directory. Failures that end the run are ProfilingError.

#include <chrono>
#include <optional>
#include <string>

#include "vorlan/options.h"
#include "vorlan/profiling/profiling_error.h"
#include "vorlan/profiling/upload_watch.h"

namespace vorlan {

struct ProfilingSettings {
    std::chrono::duration<double> watch_interval = WATCH_INTERVAL;
    // Uploads in place of the object storage client (tests); absent: the client of the options.
    std::optional<UploadFunction> upload;
};

// Throws ProfilingError ("Profiling for PID: {} is already started") when the pid's store
// directory exists: an earlier run is still profiling, or left its recordings there.
void check_profiling_not_started(int pid, const Options& options);

// The checks of a run that is to be started elsewhere (the detached copy), made beforehand so
// that their failure reaches the user: not started yet, the tool files, the configuration, the
// store directory's way (see ZevAgent::check_start_possible). Throws as zev_profiling would.
void check_profiling_can_start(int pid, const Options& options);

// Returns when the profiling is over (after --duration seconds, or earlier on SIGINT, SIGTERM
// or SIGHUP, as common::StopSignals takes them). Throws ProfilingError when profiling already
// runs for the pid, a tool file is missing, the agent cannot be started, or (with uploads) a
// recording could not be uploaded or the store directory went away or could not be listed; the
// agent is stopped in every case once it was started.
void zev_profiling(int pid, const Options& options, const std::string& upload_mode,
                   const ProfilingSettings& settings = {});

}  // namespace vorlan
