// teskel-gclog: scrapes a GC log copied off a machine and prints the scrape record, or with
// --analysis the GC analysis of its events. An offline reader: it leaves files behind only when
// asked (--store-path, --events, --keep-artifacts); otherwise the events go through a private
// directory that is removed before it ends.

#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "common/cli_number.h"
#include "common/cli_options.h"
#include "common/confine.h"
#include "common/store_dir.h"
#include "common/trusted_path.h"
#include "teskel/gc_log/gc_analysis.h"
#include "teskel/gc_log/gc_log.h"
#include "teskel/gc_log/gc_report_html.h"

namespace {

// The directory the events are written to and read back from: the one asked for, or a private
// one removed at the end.
class EventsStore {
public:
    explicit EventsStore(const std::optional<std::string>& asked) {
        if (asked) {
            path_ = *asked;
            return;
        }
        const char* tmp = std::getenv("TMPDIR");
        std::string base = tmp && *tmp == '/' ? tmp : "/tmp";
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        private_.emplace(common::HeldDirectory::create(common::TargetRoot::at("/"),
                                                       base + "/teskel-gclog-" + std::to_string(::getpid()),
                                                       common::Existing::KEEP_OR_REPLACE, std::nullopt, 0700));
        path_ = private_->path();
    }
    EventsStore(const EventsStore&) = delete;
    EventsStore& operator=(const EventsStore&) = delete;
    ~EventsStore() {
        if (!private_) return;
        try {
            private_->remove();
        } catch (const std::exception& e) {
            std::cerr << "teskel-gclog: " << e.what() << std::endl;
        }
    }

    const std::string& path() const { return path_; }
    bool is_private() const { return private_.has_value(); }

    // The directory held again: the scrape held it for its own writes only.
    common::HeldDirectory held() const {
        return private_ ? common::HeldDirectory::open_existing(common::TargetRoot::at("/"), path_)
                        : common::open_store_dir(path_);
    }

private:
    std::string path_;
    std::optional<common::HeldDirectory> private_;
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Scrape a GC log file and print the result as JSON", "teskel-gclog"};
    int window = 1440;
    std::optional<std::string> store_path;
    std::optional<std::string> events_file;
    std::optional<std::string> html_file;
    int pid = 0;
    bool keep_artifacts = false;
    bool analysis = false;
    std::string log_file;
    app.add_option("--window", window, "Minutes of log to keep, counted back from its last timestamp")
        ->transform(common::decimal_number());
    app.add_option("--store-path", store_path, "Keep gc_events.jsonl in this directory");
    app.add_option("--events", events_file, "Write the events (gc_events.jsonl lines) to this file");
    app.add_option("--pid", pid, "Process id whose root is also searched for the log")
        ->transform(common::decimal_number());
    app.add_flag("--keep-artifacts", keep_artifacts,
                 "Also write the cut log as gc_log_truncated.log (in --store-path, else /tmp/quenlo/teskel/<pid>)");
    app.add_flag("--analysis", analysis, "Print the GC analysis of the events instead of the scrape record");
    app.add_option("--html", html_file, "Also write the events as an HTML report to this file")->type_name("FILE");
    app.add_option("LOGFILE", log_file, "GC log file")->required();
    if (auto status = common::parse_plain_command_line(app, argc, argv)) return *status;
    try {
        if (!store_path && keep_artifacts) store_path = gc_log::DEFAULT_STORE_ROOT + "/" + std::to_string(pid);
        EventsStore store(store_path);
        // A bare file name lies in the current directory, where its rotated files are looked for too.
        const bool bare_name = log_file.find('/') == std::string::npos;
        gc_log::ScrapeResult r = gc_log::scrape(pid, bare_name ? "./" + log_file : log_file, window, nullptr,
                                                store.path(), keep_artifacts, true);
        r.path = log_file;
        std::optional<common::HeldDirectory> held;
        if (analysis || events_file || html_file) held.emplace(store.held());
        std::string events;
        if (events_file || html_file) events = gc_log::read_events_file(*held);
        if (events_file) common::replace_file_privately(*events_file, events);
        if (store.is_private()) r.gc_events_file_path = events_file;

        if (html_file) {
            gc_log::GcReportInput input{.title = "GC log " + log_file, .subtitle = log_file, .events_text = events,
                                        .collector = r.gc_type_hint, .run_document = nullptr,
                                        .scrape = r.to_json(false), .jvm_metrics_text = {}, .os_metrics_text = {}};
            common::write_html_report(*html_file, gc_log::build_gc_report_html(input), true);
        }
        nlohmann::ordered_json out;
        if (analysis) {
            out = gc_log::analyse_events_file(*held, r.gc_type_hint);
        } else {
            out = r.to_json();
        }
        std::cout << out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "teskel-gclog: " << e.what() << std::endl;
        return 1;
    }
}
