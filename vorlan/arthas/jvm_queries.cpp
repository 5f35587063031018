// The JVM queries of the memory report: four through the agent, four through jattach directly.
#include <fmt/format.h>

#include "common/jattach.h"
#include "common/logging.h"
#include "vorlan/arthas/arthas_client.h"
#include "vorlan/arthas/jvm_parsers.h"

namespace vorlan {
namespace {

// 512 << 20 is 536870912 bytes, or 512 MiB. It is passed as the output limit of the detail report
// alone.
constexpr size_t NMT_DETAIL_MAX_OUTPUT = size_t{512} << 20;

common::Logger logger() { return common::get_logger("arthas"); }

}  // namespace

// HTTP is preferred when both ports are known, and a failed HTTP request is not tried again over
// telnet. Transport, JSON and parser errors all leave as ArthasError with one common prefix.
OrderedJson Arthas::get_jvm_memory() {
    if (!arthas_port() && !arthas_telnet_port()) throw ArthasError("No arthas port or telnet port found");
    try {
        if (arthas_port()) return jvm_memory_from_results(_send_request("exec", "memory"));
        // get throws when the reply data is not a string, and the handler below turns that into an
        // ArthasError as well.
        return jvm_memory_from_console(_telnet_request("memory").data.get<std::string>());
    } catch (const std::exception& e) {
        std::string text = fmt::format("Failed to get JVM memory: {}", e.what());
        logger()->error("{}", text);
        throw ArthasError(text);
    }
}

// nullopt means the attach tool failed. Output that ran but could not be understood gives a record
// with no rows and zero totals instead.
std::optional<HeapInstances> Arthas::get_heap_instances_memory(size_t top) {
    auto result = common::run_jattach(jattach_path_, pid(), {"inspectheap"});
    if (result.code != 0) {
        logger()->error("Failed to execute inspectheap: {}", result.err);
        return std::nullopt;
    }
    return parse_class_histogram(result.out, top);
}

// An empty map stands both for a failed command and for a heap layout the parser does not know;
// only the first is logged here.
HeapVmaMap Arthas::get_heap_vma_addr() {
    auto result = common::run_jattach(jattach_path_, pid(), {"jcmd", "GC.heap_info"});
    if (result.code != 0) {
        logger()->warn("failed to run jcmd GC.heap_info: {}", result.err);
        return {};
    }
    return parse_heap_areas(result.out);
}

// HTTP failures are logged and give an empty list. The telnet branch has no handler, so its
// callers must be ready for exceptions.
std::vector<ClassLoaderRow> Arthas::get_class_loader_info(size_t top) {
    if (arthas_port()) {
        try {
            return class_loaders_from_results(_send_request("exec", "classloader"), top);
        } catch (const std::exception& e) {
            logger()->error("Failed to get classloader info: {}", e.what());
            return {};
        }
    }
    if (arthas_telnet_port()) {
        return class_loaders_from_console(_telnet_request("classloader").data.get<std::string>(), top);
    }
    logger()->warn("No arthas port or telnet port found to get classloader info");
    return {};
}

// A failure gives an empty list, which callers cannot tell from output without flags except
// through the log.
FlagMap Arthas::get_jvm_flags() {
    auto result = common::run_jattach(jattach_path_, pid(), {"jcmd", "VM.flags"});
    if (result.code != 0) {
        logger()->error("Failed to get JVM flags: {}", result.err);
        return {};
    }
    return parse_vm_flags(result.out);
}

// Asks for the detail report first and falls back to the summary when detail fails, prints nothing
// or is not enabled. When tracking is off altogether it returns at once, since the summary would
// be refused too. Without a report the text is empty and the mode absent.
NmtInfo Arthas::get_nmt_info() {
    // A detail report of a large JVM runs to hundreds of megabytes.
    auto detail = common::run_jattach(jattach_path_, pid(), {"jcmd", "VM.native_memory detail"}, std::nullopt,
                                      NMT_DETAIL_MAX_OUTPUT);
    std::string last_error = detail.err;
    if (detail.code == 0 && !detail.out.empty()) {
        switch (classify_nmt_answer(detail.out)) {
            case NmtAnswer::NotEnabled:
                logger()->warn("NMT is not enabled for pid {}", pid());
                return {};
            case NmtAnswer::DetailNotEnabled:
                logger()->info("NMT detail mode not enabled, falling back to summary");
                break;
            case NmtAnswer::Report:
                return {detail.out, "detail"};
        }
    }
    auto summary = common::run_jattach(jattach_path_, pid(), {"jcmd", "VM.native_memory summary"});
    // Replaces the error of the detail attempt, so the final log line shows why the summary
    // failed.
    last_error = summary.err;
    if (summary.code == 0 && !summary.out.empty()) {
        // Any other non-empty answer is taken as the summary report.
        if (classify_nmt_answer(summary.out) == NmtAnswer::NotEnabled) {
            logger()->warn("NMT is not enabled for pid {}", pid());
            return {};
        }
        return {summary.out, "summary"};
    }
    logger()->info("Failed to get NMT info for pid {}: {}", pid(), last_error);
    return {};
}

// True means the command was answered without an exception. The reply's message is only logged,
// never examined, and may be empty.
bool Arthas::malloc_trim() {
    static const std::string COMMAND = "vmtool --action mallocTrim";
    if (!arthas_port() && !arthas_telnet_port()) {
        logger()->warn("No arthas port or telnet port found to execute malloc_trim");
        return false;
    }
    try {
        std::string said;
        if (arthas_port()) {
            // The range-based for keeps the returned temporary alive for the whole loop. If
            // several results carry a message, the last one is logged.
            for (const auto& result : _send_request("exec", COMMAND)) {
                if (result.is_object() && result.contains("message") && result["message"].is_string()) {
                    said = result["message"].get<std::string>();
                }
            }
        } else {
            said = _telnet_request(COMMAND).data.get<std::string>();
        }
        logger()->info("malloc_trim executed in pid {}: {}", pid(), said);
        return true;
    } catch (const std::exception& e) {
        logger()->error("Failed to execute malloc_trim: {}", e.what());
        return false;
    }
}

// Request errors and a missing port end in an empty map, the same as "not supported" from the
// agent, so callers have one case to handle.
MallinfoMap Arthas::get_mallinfo() {
    static const std::string COMMAND = "vmtool --action mallinfo";
    if (!arthas_port() && !arthas_telnet_port()) {
        logger()->warn("No arthas port or telnet port found to get mallinfo");
        return {};
    }
    std::string text;
    try {
        if (arthas_port()) {
            // The results need a variable of their own because first refers into them. For an
            // empty list at(0) throws, and the handler below returns an empty map.
            OrderedJson results = _send_request("exec", COMMAND);
            const auto& first = results.at(0);
            if (first.is_object() && first.contains("output") && first["output"].is_string()) {
                text = first["output"].get<std::string>();
            } else {
                text = results.dump();
            }
        } else {
            text = _telnet_request(COMMAND).data.get<std::string>();
        }
    } catch (const std::exception& e) {
        logger()->error("Failed to get mallinfo: {}", e.what());
        return {};
    }
    return parse_mallinfo(text);
}

}  // namespace vorlan
