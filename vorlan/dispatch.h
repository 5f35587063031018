#pragma once
// The jobs of a run that reach into the target JVM through the Arthas agent: the trim and the
// memory report within one agent attachment, and the report after profiling. VorlanApp::run
// calls them in its fixed order; a failure that ends the run throws RunExit with its status and
// message, or passes on ReportError (already logged, status 1).

#include "vorlan/options.h"

namespace vorlan {

class VorlanApp;

// --malloc-trim and/or -g within one agent attachment: load the agent ("Error loading Arthas
// agent: {}", status 1), trim, then the report or, with --interval, the watch ("Error running
// java mem: {}", status 1); the agent is detached and its store directory removed in every case.
void run_agent_jobs(VorlanApp& app, int pid);

// --graph-after-profiling: the report with a fresh agent session; a failure is logged as
// "Error running java mem after profiling: {}" and does not change the status.
void run_report_after_profiling(VorlanApp& app, int pid);

}  // namespace vorlan
