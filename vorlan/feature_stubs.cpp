// Placeholders for the agent and profiling jobs, until their implementations land.
#include <fmt/format.h>

#include "vorlan/features.h"
#include "vorlan/run_exit.h"

namespace vorlan {

void run_agent_jobs(VorlanApp&, int) {
    throw RunExit(1, "The memory report and malloc_trim through the Arthas agent are not available yet");
}

void run_report_after_profiling(VorlanApp&, int) {
    throw RunExit(1, "The memory report after profiling is not available yet");
}

void run_zev_profiling(int, const Options&, const std::string& upload_mode) {
    throw RunExit(1, fmt::format("Profiling with the ZEV agent (upload mode {}) is not available yet", upload_mode));
}

}  // namespace vorlan
