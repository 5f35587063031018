#pragma once
// The memory report as an HTML page (`vorlan -g --html FILE`): the RSS attribution as one
// stacked bar against VmRSS and the cgroup memory limit, NMT committed beside resident per
// category, glibc's arenas, the JVM's pools, top classes and class loaders, the JVM's identity
// and flags. Every figure is the -j document's.

#include <cstdint>
#include <optional>
#include <string>

#include "common/html_report.h"
#include "vorlan/report/memory_report.h"

namespace vorlan {

// What the page shows beyond the report record: read from the process when the page is made.
struct ReportContext {
    std::string command_line;            // the JVM's, NULs as blanks
    std::string executable;              // the java binary
    std::optional<int64_t> cgroup_limit; // bytes; absent without a limit
    double generated_at = 0;             // epoch seconds
};

// Reads the context of pid (root prefix applied); what cannot be read stays empty.
ReportContext read_report_context(int pid);

common::HtmlReport build_report_html(const MemoryReport& report, const ReportContext& context);

}  // namespace vorlan
