#pragma once
// The memory report of `vorlan -g`: three collectors at once (process, JVM, malloc), the
// attribution of the RSS, and the output as a JSON document (-j) or as console tables.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/proc_utils.h"
#include "vorlan/arthas/jvm_records.h"
#include "vorlan/cgroup_memory.h"

namespace vorlan {

class Arthas;
class VorlanApp;

// The report was made but could not be delivered (the -j document could not be written); the
// message has been logged on "vorlan".
class ReportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Everything the outputs need, collected and derived.
struct MemoryReport {
    int pid = 0;
    OrderedJson flags = OrderedJson::object();
    OrderedJson jvm_memory = OrderedJson::object();
    OrderedJson formatted = OrderedJson::object();
    common::ProcessRss process;
    OrderedJson rss_memory = OrderedJson::object();
    OrderedJson heap_instances = OrderedJson::object();
    OrderedJson class_loaders = OrderedJson::array();
    OrderedJson glibc = OrderedJson::object();
    // Why the glibc view is empty when the process's malloc is not glibc's; console only.
    std::string glibc_unavailable;
    std::optional<std::string> nmt_mode;
    std::optional<OrderedJson> ptmalloc_stats;  // the malloc reader's document
    HeapVmaMap heap_addresses;                    // the heap's start addresses as the JVM named them
    // With --pod: the pod and container summaries and the names for the table titles.
    std::optional<std::pair<MemorySummary, MemorySummary>> pod;
    std::string pod_name;
};

// The document written by -j, keys in their fixed order.
OrderedJson build_report_document(const MemoryReport& report);
// The Chinese console tables, concatenated.
std::string render_console_report(const MemoryReport& report);

// What one collection takes beyond the memory figures.
struct CollectionScope {
    bool supplementary = true;                     // flags, top heap classes, class loaders
    const HeapVmaMap* heap_addresses = nullptr;    // known from an earlier collection: not asked again
};

// The three views collected at once and the attribution derived, without pod summaries. Throws
// when the JVM memory query fails.
MemoryReport collect_memory_report(int pid, Arthas& client, const CollectionScope& scope = {});

// Collects, derives and writes or prints the report. Throws when the JVM memory query (or the
// attribution, or the pod summaries) fails; throws ReportError when the document cannot be written.
void run_java_mem(VorlanApp& app, int pid, Arthas& client);

}  // namespace vorlan
