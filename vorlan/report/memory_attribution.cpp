/*
 * Splits the resident memory of a JVM process among the Java heap, the JVM's other pools, memory
 * cached by glibc and a remainder put down to JNI. format_jvm_memory comes first: it writes native
 * memory tracking (NMT) figures and buffer pool sums into the JVM record and builds the formatted
 * view from it. calculate_rss_memory then combines that record and view with the resident heap and
 * the glibc figures, taking the remainder from calculate_jni_memory. Names ending in _kb hold
 * kilobytes; the other sizes are bytes, hence the factors of 1024.
 */
#include "vorlan/report/memory_attribution.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>

#include "common/logging.h"
#include "common/text.h"
#include "tramsel/malloc_stats.h"

namespace vorlan {

// Categories that get a non-heap record of their own. "Java Heap", "Class", "Metaspace" and "Code"
// are not listed because format_jvm_memory merges them into the heap, class space, metaspace and
// codecache records.
const std::vector<std::string> NMT_NONHEAP_CATEGORIES = {
    "Thread", "GC", "Compiler", "Internal", "Other", "Symbol", "Native Memory Tracking", "Shared class space",
    "Arena Chunk", "Module", "Safepoint", "Synchronization", "Serviceability", "String Deduplication",
    "Object Monitors", "Arguments"};

namespace {

const char* LOGGER = "vorlan";

// rfind with position 0 can match only at the start, so the rest of the string is not searched.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool is_code_heap(const std::string& name) { return starts_with(name, "codeheap") || starts_with(name, "code_cache"); }

const nmt::MemoryCategory* category(const nmt::NMTResult& result, const char* name) {
    return result.summary.categories.find(name);
}

const int64_t* category_rss(const nmt::NMTResult& result, const char* name) {
    return result.summary.category_rss.find(name);
}

// committed_kb, reserved_kb and, in detail mode, rss_kb of one category onto a record.
void put_nmt_triple(OrderedJson& record, const nmt::NMTResult& result, const char* name) {
    const auto* cat = category(result, name);
    // A category that NMT did not report is written as 0, whereas a missing resident figure leaves
    // rss_kb out altogether.
    record["committed_kb"] = cat ? cat->committed_kb : 0;
    record["reserved_kb"] = cat ? cat->reserved_kb : 0;
    if (result.summary.is_detail_mode) {
        if (const int64_t* rss = category_rss(result, name)) record["rss_kb"] = *rss;
    }
}

// Adds up the key over the member records. Plain numbers beside them, such as the section's own
// totals, are skipped, and the sum stops at the limit instead of overflowing.
int64_t sum_of_records(const OrderedJson& section, const char* key) {
    int64_t sum = 0;
    for (auto& [name, value] : section.items())
        if (value.is_object()) sum = common::saturating_add(sum, record_int(value, key));
    return sum;
}

}  // namespace

// A missing key, or a record that is not an object, counts as 0, so callers can add up figures
// without testing for them first.
int64_t record_int(const OrderedJson& record, const char* key) {
    if (!record.is_object()) return 0;
    auto it = record.find(key);
    return it == record.end() ? 0 : json_count(*it);
}

std::string nmt_record_key(const std::string& category) {
    std::string key;
    // "Native Memory Tracking" becomes "native_memory_tracking". The cast to unsigned char is
    // needed because tolower is undefined for negative values other than EOF.
    for (char c : category) key += c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

OrderedJson format_jvm_memory(OrderedJson& jvm, const nmt::NMTResult* nmt_result) {
    if (!jvm.contains("heap") || !jvm["heap"].is_object()) jvm["heap"] = OrderedJson::object();
    if (!jvm.contains("nonheap") || !jvm["nonheap"].is_object()) jvm["nonheap"] = OrderedJson::object();
    // The references are taken only after both keys exist: adding a key to an insertion-ordered
    // JSON object may move its members. For the same reason, code below must not add keys to jvm
    // while it still uses them.
    OrderedJson& heap = jvm["heap"];
    OrderedJson& nonheap = jvm["nonheap"];

    // Buffer pool sums: max only over pools that report one.
    int64_t bp_max = 0, bp_used = 0, bp_total = 0;
    if (jvm.contains("buffer_pool") && jvm["buffer_pool"].is_object()) {
        OrderedJson& bp = jvm["buffer_pool"];
        // These totals are plain numbers, so the loop below passes over them, and totals from an
        // earlier call on the same record are not counted as pools.
        bp["max"] = 0;
        bp["used"] = 0;
        bp["total"] = 0;
        for (auto& [name, pool] : bp.items()) {
            if (!pool.is_object()) continue;
            int64_t m = record_int(pool, "max");
            if (m > 0) bp_max += m;
            bp_used += record_int(pool, "used");
            bp_total += record_int(pool, "total");
        }
        bp["max"] = bp_max;
        bp["used"] = bp_used;
        bp["total"] = bp_total;
    }

    const bool with_nmt = nmt_result != nullptr;
    const bool detail = with_nmt && nmt_result->summary.is_detail_mode;

    // Fields on records shared with the JVM record go into the JVM record first.
    if (with_nmt) {
        put_nmt_triple(heap, *nmt_result, "Java Heap");
        if (const auto* cls = category(*nmt_result, "Class")) {
            // Figures are written only onto a record the JVM itself reported, and only when at
            // least one of them is above 0, so a Class category without class space details adds
            // no zeros.
            if (nonheap.contains("compressed_class_space") && nonheap["compressed_class_space"].is_object() &&
                (cls->class_space_committed_kb > 0 || cls->class_space_reserved_kb > 0)) {
                nonheap["compressed_class_space"]["committed_kb"] = cls->class_space_committed_kb;
                nonheap["compressed_class_space"]["reserved_kb"] = cls->class_space_reserved_kb;
            }
            // The metadata part of "Class" is used only when NMT has no "Metaspace" category; when
            // it has one, that category fills the record just below.
            if (nonheap.contains("metaspace") && nonheap["metaspace"].is_object() &&
                !category(*nmt_result, "Metaspace") &&
                (cls->metadata_committed_kb > 0 || cls->metadata_reserved_kb > 0)) {
                nonheap["metaspace"]["committed_kb"] = cls->metadata_committed_kb;
                nonheap["metaspace"]["reserved_kb"] = cls->metadata_reserved_kb;
            }
        }
        if (category(*nmt_result, "Metaspace") && nonheap.contains("metaspace") && nonheap["metaspace"].is_object())
            put_nmt_triple(nonheap["metaspace"], *nmt_result, "Metaspace");
    }

    OrderedJson formatted = OrderedJson::object();
    // Copied after the NMT figures were added, so the formatted heap carries them too.
    formatted["heap"] = heap;

    OrderedJson fnon = OrderedJson::object();
    // Buffer pools are counted into the non-heap totals: 80 bytes used in non-heap and 20 in
    // buffer pools give 100. The NMT categories added further down do not enter these three sums.
    fnon["max"] = record_int(nonheap, "max") + bp_max;
    fnon["used"] = record_int(nonheap, "used") + bp_used;
    fnon["total"] = record_int(nonheap, "total") + bp_total;
    int64_t code_max = 0, code_used = 0, code_total = 0;
    for (auto& [name, pool] : nonheap.items()) {
        // Skips the section's own max, used and total, which would otherwise overwrite the sums
        // just made.
        if (!pool.is_object()) continue;
        // The code heap segments are folded into the single codecache record instead of being
        // listed one by one.
        if (is_code_heap(name)) {
            code_max += record_int(pool, "max");
            code_used += record_int(pool, "used");
            code_total += record_int(pool, "total");
            continue;
        }
        fnon[name] = pool;
    }
    OrderedJson codecache = {{"max", code_max}, {"used", code_used}, {"total", code_total}};
    if (with_nmt) put_nmt_triple(codecache, *nmt_result, "Code");
    fnon["codecache"] = codecache;
    // Holds no committed_kb or reserved_kb, so it adds nothing to the NMT sums below.
    fnon["direct"] = {{"max", bp_max}, {"used", bp_used}, {"total", bp_total}};

    if (with_nmt) {
        for (const auto& name : NMT_NONHEAP_CATEGORIES) {
            const auto* cat = category(*nmt_result, name.c_str());
            if (!cat) continue;
            OrderedJson rec = OrderedJson::object();
            // The committed size stands in for used and total, and the reserved size for max, in
            // bytes to match the JVM's own pools: 2048 KB committed becomes 2097152.
            rec["used"] = cat->committed_kb * 1024;
            rec["max"] = cat->reserved_kb * 1024;
            rec["total"] = cat->committed_kb * 1024;
            rec["committed_kb"] = cat->committed_kb;
            rec["reserved_kb"] = cat->reserved_kb;
            rec["malloc_kb"] = cat->malloc_kb;
            rec["mmap_committed_kb"] = cat->mmap_committed_kb;
            if (detail) {
                if (const int64_t* rss = category_rss(*nmt_result, name.c_str())) rec["rss_kb"] = *rss;
            }
            fnon[nmt_record_key(name)] = rec;
        }
        // Summed once all records are in place. The results are stored as plain numbers, so the
        // later sum over rss_kb passes over them.
        int64_t committed = sum_of_records(fnon, "committed_kb");
        int64_t reserved = sum_of_records(fnon, "reserved_kb");
        fnon["committed_kb"] = committed;
        fnon["reserved_kb"] = reserved;
        if (detail) fnon["rss_kb"] = sum_of_records(fnon, "rss_kb");
    }
    formatted["nonheap"] = fnon;
    return formatted;
}

// Adds up the resident kilobytes of the segments that belong to the Java heap. No value means that
// no heap segment was found, which differs from a heap found with 0 KB resident.
std::optional<int64_t> get_heap_real_usage(const std::vector<common::SmapsSegment>& segments,
                                           const HeapVmaMap& heap_addresses) {
    int64_t sum = 0;
    bool found = false;
    // ZGC prints no heap address; its heap is a memfd mapped once or (JDK 17) three times, and
    // the kernel counts every view in RSS, so all of them are the heap's.
    if (heap_addresses.empty()) {
        for (const auto& seg : segments) {
            if (seg.path.starts_with("/memfd:java_heap")) {
                sum += seg.rss_kb;
                found = true;
            }
        }
    }
    // With no heap addresses this loop matches nothing, so the views counted above are not added
    // twice. A segment counts only when its start equals a heap address; one that begins inside
    // the heap is not matched.
    for (const auto& seg : segments) {
        std::string addr = seg.start_addr;
        std::transform(addr.begin(), addr.end(), addr.begin(), [](unsigned char c) { return std::tolower(c); });
        if (addr.rfind("0x", 0) == 0) addr = addr.substr(2);
        // Brings the address to the form of the map's keys, "0x" and sixteen lower-case digits:
        // "7F00" becomes "0x0000000000007f00".
        if (addr.size() < 16) addr.insert(0, 16 - addr.size(), '0');
        addr = "0x" + addr;
        if (heap_addresses.count(addr)) {
            sum += seg.rss_kb;
            found = true;
        }
    }
    if (!found) {
        common::get_logger(LOGGER)->warn("Can't find heap section in smaps!");
        return std::nullopt;
    }
    return sum;
}

OrderedJson calculate_glibc_cached_memory(const tramsel::MallocStatsResult* stats) {
    auto log = common::get_logger(LOGGER);
    if (!stats) {
        log->warn("ptmalloc_stats is empty, cannot calculate glibc cached memory");
        // In the calculations below an empty object reads as 0 bytes cached, and the glibcCached
        // entry is left out of the result.
        return OrderedJson::object();
    }
    const auto& t = stats->total;
    int64_t trimmable = t.trimmable_bytes.value_or(0);
    int64_t non_trimmable = t.non_trimmable_bytes.value_or(0);
    OrderedJson info = OrderedJson::object();
    info["glibcVersion"] = stats->glibc_version;
    // The estimate is the sum of both parts: 3 MB trimmable and 1 MB non-trimmable give 4 MB. A
    // part that was not measured counts as 0.
    info["glibcCachedEstimated"] = trimmable + non_trimmable;
    info["glibcTrimmable"] = trimmable;
    info["glibcNonTrimmable"] = non_trimmable;
    info["glibcInUseRss"] = t.in_use_rss_bytes.value_or(0);
    info["glibcArenaRss"] = t.rss_bytes.value_or(0);
    info["glibcSystemBytes"] = t.system_bytes;
    info["glibcInUseBytes"] = t.in_use_bytes;
    info["glibcFreeBytes"] = t.free_bytes;
    info["glibcMmapBytes"] = static_cast<int64_t>(stats->par.mmapped_mem);
    info["arenaCount"] = stats->arena_count();
    info["heapCount"] = stats->total_heap_count();
    log->info("ptmalloc: system={}, in_use={}, free={}, rss={}, in_use_rss={}, trimmable={}, non_trimmable={}, "
              "glibc_cached={}",
              t.system_bytes, t.in_use_bytes, t.free_bytes, t.rss_bytes.value_or(0), t.in_use_rss_bytes.value_or(0),
              trimmable, non_trimmable, trimmable + non_trimmable);
    return info;
}

// Sums the non-heap records that are not on the excluded list, giving bytes; without an NMT mode
// the result is 0.
int64_t calculate_nmt_other_memory(const OrderedJson& formatted, const std::optional<std::string>& nmt_mode,
                                   bool use_rss) {
    if (!nmt_mode) return 0;
    static const std::vector<std::string> excluded = {"direct",   "codecache", "metaspace",
                                                      "compressed_class_space", "internal", "other"};
    if (!formatted.contains("nonheap")) return 0;
    // Resident figures exist only in detail mode, so other modes fall back on the used sizes even
    // when use_rss is set.
    const bool by_rss = use_rss && *nmt_mode == "detail";
    int64_t sum = 0;
    for (auto& [name, rec] : formatted["nonheap"].items()) {
        if (!rec.is_object()) continue;
        if (std::find(excluded.begin(), excluded.end(), name) != excluded.end()) continue;
        if (by_rss) {
            int64_t rss = record_int(rec, "rss_kb");
            // A record without a resident figure reads as 0 and adds nothing. With 300 KB for one
            // category and 100 KB for another the sum is 409600 bytes.
            if (rss > 0) sum += rss * 1024;
        } else {
            sum += record_int(rec, "used");
        }
    }
    return sum;
}

// JNI memory is what remains of the resident size after the JVM's share and the glibc cache are
// taken off. In both branches the heap's own figure is replaced by its resident size, since heap
// pages that were never touched are not part of the RSS.
int64_t calculate_jni_memory(int64_t rss_kb, const OrderedJson& jvm, int64_t heap_resident_kb,
                             const OrderedJson& glibc_info, const std::optional<std::string>& nmt_mode,
                             const nmt::NMTResult* nmt_result) {
    const int64_t rss = rss_kb * 1024;
    const int64_t heap_resident = heap_resident_kb * 1024;
    const int64_t cached = record_int(glibc_info, "glibcCachedEstimated");
    int64_t jni;
    if (nmt_mode && nmt_result) {
        const auto* heap_nmt = category(*nmt_result, "Java Heap");
        int64_t jvm_total;
        if (*nmt_mode == "detail" && nmt_result->total_nmt_rss_kb) {
            // Example in KB, the same for resident and committed totals: a total of 700 with 500
            // for the heap, of which 300 are resident, gives 500 for the JVM. With an RSS of 1000
            // and 100 cached, 400 remain.
            jvm_total = *nmt_result->total_nmt_rss_kb * 1024 - (heap_nmt ? heap_nmt->rss_kb : 0) * 1024 + heap_resident;
        } else {
            // Also taken in detail mode when there is no resident total.
            jvm_total = nmt_result->summary.total_committed_kb * 1024 - (heap_nmt ? heap_nmt->committed_kb : 0) * 1024 +
                        heap_resident;
        }
        jni = rss - jvm_total - cached;
    } else {
        int64_t heap_used = jvm.contains("heap") ? record_int(jvm["heap"], "used") : 0;
        // The same exchange without NMT, in KB: RSS 1000, JVM total 600 with 400 of heap used, 300
        // of heap resident and 100 cached give 1000 - 600 + 100 - 100 = 400.
        jni = rss - record_int(jvm, "jvmUsedTotal") + (heap_used - heap_resident) - cached;
    }
    if (jni < 0) {
        common::get_logger(LOGGER)->warn(
            "JNIMemory calculated as negative ({} bytes), setting to 0. This may indicate data inconsistency between "
            "RSS and JVM memory snapshots.",
            jni);
        jni = 0;
    }
    return jni;
}

OrderedJson calculate_rss_memory(int64_t rss_kb, const OrderedJson& jvm, int64_t heap_resident_kb,
                                 const OrderedJson& glibc_info, const OrderedJson& formatted,
                                 const std::optional<std::string>& nmt_mode, const nmt::NMTResult* nmt_result) {
    OrderedJson rss = OrderedJson::object();
    rss["JNIMemory"] = calculate_jni_memory(rss_kb, jvm, heap_resident_kb, glibc_info, nmt_mode, nmt_result);
    if (glibc_info.contains("glibcCachedEstimated")) rss["glibcCached"] = glibc_info["glibcCachedEstimated"];
    for (auto& [name, rec] : jvm.items()) {
        if (!rec.is_object()) continue;
        // The heap is shown by its resident size, other sections by their used figure. For
        // buffer_pool that figure is the sum format_jvm_memory wrote into the record, so that call
        // has to come first.
        rss[name] = name == "heap" ? heap_resident_kb * 1024 : record_int(rec, "used");
    }
    bool detail = nmt_mode && *nmt_mode == "detail";
    int64_t other = calculate_nmt_other_memory(formatted, nmt_mode, detail);
    // Left out when it is 0, as it is without an NMT mode.
    if (other > 0) rss["nmtOther"] = other;
    return rss;
}

}  // namespace vorlan
