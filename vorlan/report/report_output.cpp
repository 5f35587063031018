// The report's two outputs: the JSON document and the console tables.
#include <map>
#include <string>
#include <vector>

#include "common/console_table.h"
#include "vorlan/report/memory_attribution.h"
#include "vorlan/report/memory_report.h"

namespace vorlan {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// For figures in bytes. A missing or non-numeric field counts as 0, so its cell shows a zero size
// and not a blank. Figures in KB must not come through here: they go to format_unit with its
// default arguments.
std::string bytes(const OrderedJson& record, const char* key) {
    return common::format_unit(record_int(record, key), false, true);
}

// A value as text: strings as they are, numbers in JSON form, missing or null as empty.
std::string text_of(const OrderedJson& v) {
    if (v.is_null()) return "";
    // Strings are taken out directly because dump() would put them in JSON quotes.
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

// Keyed by the member names of the formatted non-heap section; the NMT ones have the form
// nmt_record_key gives, such as native_memory_tracking. A name without an entry is shown as it is.
const std::map<std::string, std::string>& nonheap_labels() {
    static const std::map<std::string, std::string> labels = {
        {"direct", "直接缓冲(Direct Buffer)"},
        {"codecache", "代码缓冲区(Code Cache)"},
        {"metaspace", "元空间(Metaspace)"},
        {"compressed_class_space", "压缩类空间(Compressed Class Space)"},
        {"thread", "线程相关(Thread)"},
        {"gc", "GC 相关(GC)"},
        {"compiler", "JIT 编译(Compiler)"},
        {"internal", "内部实现(Internal)"},
        {"other", "其他(Other)"},
        {"symbol", "符号表(Symbol)"},
        {"native_memory_tracking", "NMT 开销(Native Memory Tracking)"},
        {"shared_class_space", "共享类空间(Shared class space)"},
        {"arena_chunk", "Arena Chunk"},
        {"module", "模块(Module)"},
        {"safepoint", "安全点(Safepoint)"},
        {"synchronization", "同步(Synchronization)"},
        {"serviceability", "服务性(Serviceability)"},
        {"string_deduplication", "字符串去重(String Deduplication)"},
        {"object_monitors", "对象监视器(Object Monitors)"},
        {"arguments", "启动参数(Arguments)"},
    };
    return labels;
}

// Hands the table back as text, so that the caller can join the tables. The last two arguments are
// fixed here to keep one layout throughout the report.
std::string table(const std::vector<std::string>& headers, const Rows& rows, const std::string& title) {
    return common::print_table(headers, rows, title, std::nullopt, false);
}

}  // namespace

// OrderedJson keeps insertion order, so the order of these assignments is the key order of the
// document. The key names, with their exact spelling, are what readers of the document look up.
OrderedJson build_report_document(const MemoryReport& r) {
    OrderedJson doc = OrderedJson::object();
    doc["version"] = "2.0";
    doc["pid"] = r.pid;
    doc["kvmFlags"] = r.flags;
    doc["jvmMemory"] = r.jvm_memory;
    doc["formatedJvmMemory"] = r.formatted;
    // These three are in KB, unlike the byte figures of rssMemory, and the keys do not say so.
    doc["processMemory"] = {{"rssTotal", r.process.vm_rss_kb},
                            {"rssAnon", r.process.rss_anon_kb},
                            {"rssFile", r.process.rss_file_kb}};
    doc["rssMemory"] = r.rss_memory;
    doc["heapInstances"] = r.heap_instances;
    doc["classLoader"] = r.class_loaders;
    doc["glibcMemory"] = r.glibc;
    doc["nmtEnabled"] = r.nmt_mode.has_value();
    // Both NMT keys are present in every document, with null for the mode when NMT is off. Both
    // branches are wrapped in OrderedJson because the conditional needs one common type.
    doc["nmtMode"] = r.nmt_mode ? OrderedJson(*r.nmt_mode) : OrderedJson(nullptr);
    // From here on a key exists only when its data was collected; a reader has to test for
    // ptmallocStats, containerInfo and podInfo.
    if (r.ptmalloc_stats) doc["ptmallocStats"] = *r.ptmalloc_stats;
    if (r.pod) {
        doc["containerInfo"] = r.pod->second.to_json();
        doc["podInfo"] = r.pod->first.to_json();
    }
    return doc;
}

// Appends one table after another to a single string, so the order of the blocks is the order on
// the console. A section without data mostly still gives a table without rows; the pod and
// container tables and the glibc table are left out instead.
std::string render_console_report(const MemoryReport& r) {
    std::string out;
    const std::vector<std::string> item_size = {"内存项", "内存大小"};
    if (r.pod) {
        // First is the pod, second the container; swapping them would put each one's figures under
        // the other's title.
        const auto& [pod, con] = *r.pod;
        out += table(item_size,
                     {{"匿名内存(rss)", common::format_unit(pod.rss, false, true)},
                      {"K8s工作内存(working_set)", common::format_unit(pod.working_set, false, true)}},
                     "Java所在Pod " + r.pod_name + " 内存使用情况");
        out += table(item_size,
                     {{"匿名内存(rss)", common::format_unit(con.rss, false, true)},
                      {"K8s工作内存(working_set)", common::format_unit(con.working_set, false, true)}},
                     "Java所在容器 " + con.name + " 内存使用情况");
    }

    // Units are mixed in this row: jvmUsedTotal is in bytes and goes through bytes(), the process
    // figures are in KB and use format_unit's defaults.
    out += table({"JVM内存使用量(JVM视角)", "进程实际内存总用量(RSS)", "进程匿名内存用量(Anon)", "进程文件内存用量(File)"},
                 {{bytes(r.jvm_memory, "jvmUsedTotal"), common::format_unit(r.process.vm_rss_kb),
                   common::format_unit(r.process.rss_anon_kb), common::format_unit(r.process.rss_file_kb)}},
                 "Java进程内存概览");

    const std::vector<std::string> used_max = {"内存项", "使用大小(used)", "最大值(max)"};
    Rows jvm_rows;
    // Fixes the order of the summary rows. A section the formatted record lacks gets no row, as
    // can happen to nmtOther.
    static const std::vector<std::pair<const char*, const char*>> formatted_labels = {
        {"heap", "堆内内存(heap)"}, {"nonheap", "堆外内存(non-heap)"}, {"nmtOther", "NMT其他内存(NMT Other)"}};
    for (auto& [key, label] : formatted_labels) {
        if (!r.formatted.contains(key)) continue;
        const auto& rec = r.formatted[key];
        jvm_rows.push_back({label, bytes(rec, "used"), bytes(rec, "max")});
    }
    out += table(used_max, jvm_rows, "JVM内存使用情况(JVM视角)");

    Rows rss_rows;
    // Rows show the raw keys of the attribution, in record order. A value that is not a number is
    // shown as 0.
    for (auto& [key, value] : r.rss_memory.items())
        rss_rows.push_back({key, common::format_unit(value.is_number() ? value.get<int64_t>() : 0, false, true)});
    out += table({"内存项", "实际占用(used)"}, rss_rows, "JVM进程内存实际占用");

    Rows heap_rows;
    // The contains check has to come first, as operator[] on a const object needs an existing key.
    // Only object members are pools; plain values beside them get no row.
    if (r.jvm_memory.contains("heap"))
        for (auto& [name, pool] : r.jvm_memory["heap"].items())
            if (pool.is_object()) heap_rows.push_back({name, bytes(pool, "used"), bytes(pool, "max")});
    out += table(used_max, heap_rows, "堆内内存使用情况(JVM视角)");

    Rows nonheap_rows;
    if (r.formatted.contains("nonheap")) {
        const auto& labels = nonheap_labels();
        for (auto& [name, rec] : r.formatted["nonheap"].items()) {
            if (!rec.is_object()) continue;
            auto it = labels.find(name);
            // The label falls back to the record's own name, so a category missing from the label
            // map is still listed.
            nonheap_rows.push_back({it != labels.end() ? it->second : name, bytes(rec, "used"), bytes(rec, "max")});
        }
    }
    out += table(used_max, nonheap_rows, "堆外内存使用情况(JVM视角)");

    Rows instance_rows;
    // The instance count is printed as it came and is blank when missing, while the size is
    // formatted and shows zero when missing.
    if (r.heap_instances.contains("instanceData"))
        for (const auto& row : r.heap_instances["instanceData"])
            instance_rows.push_back({text_of(row.value("className", OrderedJson())), text_of(row.value("instances", OrderedJson())),
                                     bytes(row, "bytes")});
    out += table({"类名", "实例数", "内存大小(bytes)"}, instance_rows, "堆内对象内存占用排序(Top10)");

    Rows loader_rows;
    // class_loaders is iterated directly as an array; all three cells are plain text, blank when
    // the field is absent.
    for (const auto& row : r.class_loaders)
        loader_rows.push_back({text_of(row.value("classLoaderName", OrderedJson())),
                               text_of(row.value("loadedCount", OrderedJson())),
                               text_of(row.value("numberOfInstance", OrderedJson()))});
    out += table({"加载器名称", "加载类数量", "加载器实例数量"}, loader_rows, "类加载器(classloader)加载数量排序(Top10)");

    Rows flag_rows;
    // Every flag is listed, in the order of the flags record.
    for (auto& [name, value] : r.flags.items()) flag_rows.push_back({name, text_of(value)});
    out += table({"参数项", "参数值"}, flag_rows, "JVM参数列表");

    // With figures the full table is shown; without them, a one-column table under the same title
    // gives the reason, if there is one. With neither, nothing is added.
    if (!r.glibc.empty()) {
        const auto& g = r.glibc;
        // The version may be stored as a number or as text: a floating-point one goes through
        // format_real, others through text_of. Missing or null becomes "unknown"; contains is
        // tested first so that operator[] is not reached with a missing key.
        std::string version = g.contains("glibcVersion") && !g["glibcVersion"].is_null()
                                  ? (g["glibcVersion"].is_number_float() ? common::format_real(g["glibcVersion"].get<double>())
                                                                         : text_of(g["glibcVersion"]))
                                  : "unknown";
        // Arena and heap counts are plain text and blank when missing; the sizes below go through
        // bytes() and show zero when missing.
        Rows glibc_rows = {
            {"Glibc 版本", version},
            {"Arena 数量", text_of(g.value("arenaCount", OrderedJson()))},
            {"Heap 数量", text_of(g.value("heapCount", OrderedJson()))},
            {"Arena 总大小(system_bytes)", bytes(g, "glibcSystemBytes")},
            {"Arena 已使用(in_use_bytes)", bytes(g, "glibcInUseBytes")},
            {"Arena 空闲(free_bytes)", bytes(g, "glibcFreeBytes")},
            {"Arena 总 RSS(arena_rss)", bytes(g, "glibcArenaRss")},
            {"Arena RSS(in_use_rss)", bytes(g, "glibcInUseRss")},
            {"glibc mmap 内存(mmapped_mem)", bytes(g, "glibcMmapBytes")},
            {"可释放内存(trimmable)", bytes(g, "glibcTrimmable")},
            {"内存碎片(non_trimmable)", bytes(g, "glibcNonTrimmable")},
            {"Glibc驻留内存（估算）", bytes(g, "glibcCachedEstimated")},
        };
        out += table({"内存项", "大小"}, glibc_rows, "Glibc 内存分析");
    } else if (!r.glibc_unavailable.empty()) {
        out += table({"说明"}, {{r.glibc_unavailable}}, "Glibc 内存分析");
    }
    return out;
}

}  // namespace vorlan
