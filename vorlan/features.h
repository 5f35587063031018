#pragma once
// Jobs of a run that reach into the target JVM through the Arthas agent or the profiling agent.
// Each is one call from the dispatch; a failure that ends the run throws RunExit.

#include <string>

#include "vorlan/options.h"

namespace vorlan {

class VorlanApp;

// --malloc-trim and/or -g within one agent attachment: create the client, load the agent
// ("Error loading Arthas agent: {}", status 1), trim, then the report ("Error running java mem:
// {}", status 1); the agent is detached and its store directory removed in every case.
void run_agent_jobs(VorlanApp& app, int pid);

// --graph-after-profiling: the report with a fresh client; a failure is logged as
// "Error running java mem after profiling: {}" and does not change the status.
void run_report_after_profiling(VorlanApp& app, int pid);

// Profiling with the ZEV agent: in the background copy (mode "off") or in the foreground with
// uploads (mode "oss"); returns after the profiling duration.
void run_zev_profiling(int pid, const Options& options, const std::string& upload_mode);

}  // namespace vorlan
