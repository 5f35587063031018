// teskel-gclog: scrapes a GC log copied off a machine and prints the scrape record.

#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "common/cli_number.h"
#include "common/cli_options.h"
#include "teskel/gc_log/gc_log.h"

int main(int argc, char** argv) {
    CLI::App app{"Scrape a GC log file into gc_events.jsonl and print the result as JSON", "teskel-gclog"};
    int window = 1440;
    std::optional<std::string> store_path;
    int pid = 0;
    bool keep_artifacts = false;
    std::string log_file;
    app.add_option("--window", window, "Minutes of log to keep, counted back from its last timestamp")
        ->transform(common::decimal_number());
    app.add_option("--store-path", store_path, "Directory for gc_events.jsonl (default /tmp/quenlo/teskel/<pid>)");
    app.add_option("--pid", pid, "Process id whose root is also searched for the log")
        ->transform(common::decimal_number());
    app.add_flag("--keep-artifacts", keep_artifacts, "Also write the cut log as gc_log_truncated.log");
    app.add_option("LOGFILE", log_file, "GC log file")->required();
    if (auto status = common::parse_plain_command_line(app, argc, argv)) return *status;
    try {
        // A bare file name lies in the current directory, where its rotated files are looked for too.
        const bool bare_name = log_file.find('/') == std::string::npos;
        gc_log::ScrapeResult r =
            gc_log::scrape(pid, bare_name ? "./" + log_file : log_file, window, nullptr, store_path, keep_artifacts, true);
        r.path = log_file;
        std::cout << r.to_json().dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "teskel-gclog: " << e.what() << std::endl;
        return 1;
    }
}
