/*
 * Reads an NMT report from a file or standard input, parses it and prints it as text or JSON. When
 * a pid is known and its smaps file exists, resident memory is matched to the report before
 * printing. That step is optional: a failure there is logged as a warning and the report is still
 * printed, whereas input that cannot be read ends the command with status 1.
 */
#include "vorlan/nmt/nmt_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>

#include "common/cli_number.h"
#include "common/cli_options.h"
#include "common/fd.h"
#include "common/logging.h"
#include "vorlan/nmt/nmt_report.h"

namespace nmt {
namespace {

const char* EXAMPLES = R"(Examples:
  # Parse NMT output from a file
  vorlan-nmt nmt_output.txt

  # Parse with smaps correlation for a specific PID
  vorlan-nmt nmt_output.txt --pid 12345

  # Read from stdin
  jcmd 12345 VM.native_memory detail | vorlan-nmt -

  # Output as JSON
  vorlan-nmt nmt_output.txt --json)";

}  // namespace

int run_nmt_command(int argc, char** argv) {
    CLI::App app{"Parse Java NMT (Native Memory Tracking) output", "vorlan-nmt"};
    std::string input;
    // Stays empty when --pid is not given, which lets the pid named in the report take its place.
    std::optional<int> pid_arg;
    bool as_json = false;
    int detail_limit = 50;
    bool show_regions = false;
    app.add_option("input", input, "NMT output file path or - for stdin")->required();
    app.add_option("-p,--pid", pid_arg, "Process PID for smaps correlation (uses PID from NMT output if not specified)")
        ->transform(common::decimal_number());
    app.add_flag("-j,--json", as_json, "Output as JSON");
    app.add_option("-l,--detail-limit", detail_limit, "Maximum number of detail regions to display (default: 50)")
        ->transform(common::decimal_number());
    app.add_flag("-r,--show-regions", show_regions, "Show virtual memory regions (detail mode)");
    app.footer(EXAMPLES);
    // A status here means that the command line has already settled the outcome, so nothing is
    // read or printed after it.
    if (auto status = common::parse_plain_command_line(app, argc, argv)) return *status;

    auto logger = common::get_logger("nmt_parser");
    std::string text;
    if (input == "-") {
        if (!common::read_all(STDIN_FILENO, text)) {
            logger->error("Cannot read standard input");
            return 1;
        }
    } else {
        std::error_code ec;
        // With the error code argument a failing lookup does not throw; it returns false and is
        // reported as a missing file.
        if (!std::filesystem::exists(input, ec)) {
            logger->error("File not found: {}", input);
            return 1;
        }
        auto read = common::read_host_file(input);
        if (!read) {
            logger->error("Cannot read {}", input);
            return 1;
        }
        text = std::move(*read);
    }

    // The text is moved into the parser to spare a copy of a possibly large report, so it must not
    // be used below.
    NMTSummary summary = NMTParser().parse(std::move(text));
    // For the choice of smaps, --pid wins over the pid in the report: with --pid 200 and a report
    // naming 100, /proc/200/smaps is read.
    std::optional<int64_t> pid = pid_arg ? std::optional<int64_t>(*pid_arg) : summary.pid;
    // Reports taken through jattach carry no pid line; show the pid the user named.
    if (!summary.pid) summary.pid = pid;
    if (pid) {
        const std::string smaps_path = "/proc/" + std::to_string(*pid) + "/smaps";
        std::error_code ec;
        // A missing smaps, for instance because the process has ended, is passed over without a
        // warning, and the report then appears without resident figures.
        if (std::filesystem::exists(smaps_path, ec)) {
            try {
                // A smaps that cannot be read must not pass for one without resident pages.
                SmapsParser smaps = SmapsParser::from_file(smaps_path);
                correlate_nmt_with_smaps(summary, smaps);
                summary.category_rss = get_category_rss(summary, smaps);
            } catch (const std::exception& e) {
                logger->warn("Could not read smaps for PID {}: {}", *pid, e.what());
            }
        }
    }

    if (as_json) {
        // By default dump throws on text that is not valid UTF-8. The replace handler puts a
        // replacement character there instead, so one bad byte does not cost the whole document.
        std::cout << standalone_document(summary, show_regions, detail_limit)
                         .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    } else {
        std::cout << print_summary(summary);
        // Regions are printed only for a report in detail mode; with a summary report
        // --show-regions adds nothing to the text output.
        if (show_regions && summary.is_detail_mode) std::cout << print_detail_regions(summary, detail_limit);
    }
    std::cout.flush();
    return 0;
}

}  // namespace nmt
