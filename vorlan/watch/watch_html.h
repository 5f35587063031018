#pragma once
// A watch as an HTML page (`vorlan -g --interval S --html FILE`), through the common page writer:
// the verdict, the memory components over time (VmRSS and the parts the top grower is chosen
// from, plus any other component that grew), the threads, and the growth table.

#include "common/html_report.h"
#include "vorlan/watch/growth.h"
#include "vorlan/watch/watch_output.h"

namespace vorlan::watch {

common::HtmlReport build_watch_html(const WatchRun& run, const GrowthVerdict& verdict);

}  // namespace vorlan::watch
