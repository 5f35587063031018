#pragma once
// vorlan -g --interval SECONDS [--count N]: the memory report taken again and again on one JVM
// through one agent attachment, a line per sample, then the growth table and the sentence naming
// the top grower (also when a stop request ends the watch early), and with -j the series as one
// document.

#include "common/stop_signals.h"

namespace vorlan {

class Arthas;
class VorlanApp;

// Samples until --count samples were taken (0: until a stop request). A failure of the first
// collection is thrown as the report's would be; a later one ends the watch, the table of what
// was taken is shown, and it is thrown then. Throws ReportError when the -j document cannot be
// written.
void run_watch(VorlanApp& app, int pid, Arthas& client, const common::StopRequests& stop);

}  // namespace vorlan
