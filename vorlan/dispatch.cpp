// The agent jobs of a run, each in its own agent session.
#include "vorlan/dispatch.h"

#include <fmt/format.h>

#include "common/logging.h"
#include "common/stop_signals.h"
#include "vorlan/arthas/agent_attachment.h"
#include "vorlan/report/memory_report.h"
#include "vorlan/run_exit.h"
#include "vorlan/vorlan_app.h"
#include "vorlan/watch/run_watch.h"

namespace vorlan {

void run_agent_jobs(VorlanApp& app, int pid) {
    const Options& args = app.get_args();
    std::optional<std::string> pod_ip;
    if (app.target_pod_info) pod_ip = app.target_pod_info->ip;
    // A watch ends on SIGINT, SIGTERM or SIGHUP with its table and the agent stopped: the signals
    // are taken before any thread starts and released only after the attachment has ended.
    common::StopRequests stop;
    std::optional<common::StopSignals> signals;
    if (args.watching()) signals.emplace(stop);
    AgentAttachment attachment(pid, pod_ip);
    try {
        attachment.load();
    } catch (const std::exception& e) {
        throw RunExit(1, fmt::format("Error loading Arthas agent: {}", e.what()));
    }
    // The session stops the agent and removes its files on the way out, also on failure.
    try {
        if (args.malloc_trim) attachment.client().malloc_trim();
        if (args.watching()) {
            run_watch(app, pid, attachment.client(), stop);
        } else if (args.graph) {
            run_java_mem(app, pid, attachment.client());
        }
    } catch (const ReportError&) {
        throw;
    } catch (const std::exception& e) {
        throw RunExit(1, fmt::format("Error running java mem: {}", e.what()));
    }
}

void run_report_after_profiling(VorlanApp& app, int pid) {
    std::optional<std::string> pod_ip;
    if (app.target_pod_info) pod_ip = app.target_pod_info->ip;
    try {
        AgentAttachment attachment(pid, pod_ip);
        attachment.load();
        run_java_mem(app, pid, attachment.client());
    } catch (const std::exception& e) {
        common::get_logger("vorlan")->error("Error running java mem after profiling: {}", e.what());
    }
}

}  // namespace vorlan
