/*
 * Turns the command line into one show_stats call and its outcome into an exit status. Options are
 * parsed and the log level set before the target is touched; errors thrown by the read end up as
 * one line on standard error.
 */
#include "tramsel/cli.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <CLI/CLI.hpp>

#include "common/cli_number.h"
#include "common/cli_options.h"
#include "common/logging.h"
#include "tramsel/arena_reader.h"
#include "tramsel/errors.h"
#include "tramsel/log.h"

namespace tramsel {

int main(int argc, char** argv) {
    CLI::App app{"Print malloc stats for a process (like malloc_stats), using /proc/pid/mem and libc symbols."};
    app.name("tramsel");
    int pid = 0;
    bool show_heaps = false, use_pagemap = false, show_cpu = false;
    std::string level = "INFO";
    app.add_option("pid", pid, "Target process ID")->required()->transform(common::decimal_number());
    app.add_flag("--show-heaps", show_heaps, "Show per-heap details for each arena");
    app.add_flag("--use-pagemap", use_pagemap,
                 "Use /proc/pid/pagemap for precise trimmable RSS (requires CAP_SYS_ADMIN or same user)");
    app.add_flag("--show-cpu", show_cpu, "Show node online CPUs and container CPU quota");
    app.add_option("--log-level", level, "Logging level for diagnostic messages (default: INFO)")
        ->check(CLI::IsMember({"DEBUG", "INFO", "WARNING", "ERROR"}));
    // A status returned by the parser ends the program here, before any process is read.
    if (auto status = common::parse_plain_command_line(app, argc, argv)) return *status;

    set_log_level(common::parse_level_name(level).value_or(spdlog::level::info));
    try {
        return show_stats(pid, show_heaps, use_pagemap, show_cpu);
    } catch (const GlibcMallocNotInUse& e) {
        // Flushed first so that report text already written comes before the error when both
        // streams share a destination.
        std::fflush(stdout);
        // A refusal prints its bare reason, without the prefix that get_stats puts before what().
        std::fprintf(stderr, "%s\n", e.reason().c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

void main_cli(int argc, char** argv) { std::exit(main(argc, argv)); }

}  // namespace tramsel
