/*
 * Defines the fixed catalogue of watched components and reduces a memory report to one optional
 * value per catalogue entry. A component's position in the catalogue is also its position in
 * WatchSample::values, and component_index translates a key into it. sample_from_report fills the
 * slots from the process figures, the JVM's own records, NMT, glibc and the resident-memory
 * breakdown. A source that is absent leaves its slots empty. Buffers are read before NMT, whose
 * Other category needs the direct figure.
 */
#include "vorlan/watch/watch_sample.h"

#include <stdexcept>

#include "vorlan/report/memory_attribution.h"

namespace vorlan::watch {
namespace {

// The console code tests for the same prefix as a literal "nmt.", so a change here has to be made
// there too.
constexpr const char* NMT_PREFIX = "nmt.";

// The order of entries is the order of the values in every sample. Code that stores an index must
// therefore get it from component_index and not write a number.
std::vector<Component> make_catalogue() {
    std::vector<Component> c = {
        {"rss", "VmRSS", Unit::BYTES, false, ""},
        {"heapUsed", "heap used", Unit::BYTES, false, ""},
        {"heapResident", "heap resident", Unit::BYTES, true, "the Java heap keeps more pages resident"},
        {"nonheap", "non-heap", Unit::BYTES, true, "compiled code in the code cache"},
        {"metaspace", "metaspace", Unit::BYTES, false, ""},
        {"direct", "direct buffers", Unit::BYTES, true, "direct ByteBuffers kept reachable"},
        {"mapped", "mapped buffers", Unit::BYTES, true, "files mapped through MappedByteBuffer and kept"},
        {"threads", "threads", Unit::COUNT, false, "threads started and never ended, each with its stack"},
    };
    for (const auto& name : NMT_NONHEAP_CATEGORIES) {
        const std::string key = nmt_record_key(name);
        // Internal holds little and overlaps Other on older JDKs: shown, not ranked.
        const bool ranked = key != "internal";
        std::string label = "NMT " + name;
        std::string cause = "memory the JVM tracks as " + name;
        if (key == "other") {
            label = "NMT Other";
            cause = "Unsafe allocations and other memory the JVM tracks as Other";
        }
        c.push_back({NMT_PREFIX + key, label, Unit::BYTES, ranked, cause});
    }
    c.push_back({"glibcInUse", "glibc in use", Unit::BYTES, false, ""});
    c.push_back({"glibcCached", "glibc cached", Unit::BYTES, true,
                 "freed malloc memory that glibc keeps (vorlan --malloc-trim hands it back)"});
    c.push_back({"jni", "JNI memory", Unit::BYTES, true, "native allocations outside the JVM's tracking"});
    return c;
}

// Returns null both for a missing key and for an entry that is not an object, so callers need one
// test only. The pointer leads into parent and is valid only while parent lives unchanged.
const OrderedJson* record(const OrderedJson& parent, const std::string& key) {
    if (!parent.is_object()) return nullptr;
    auto it = parent.find(key);
    return it == parent.end() || !it->is_object() ? nullptr : &*it;
}

}  // namespace

// Built on the first call, thread-safely, and never changed afterwards. Pointers to its entries,
// such as GrowthRow::component, therefore stay valid while the program runs.
const std::vector<Component>& components() {
    static const std::vector<Component> catalogue = make_catalogue();
    return catalogue;
}

size_t component_index(const std::string& key) {
    const auto& c = components();
    for (size_t i = 0; i < c.size(); ++i)
        if (c[i].key == key) return i;
    throw std::out_of_range("no watch component " + key);
}

WatchSample sample_from_report(const MemoryReport& report, double seconds, int64_t epoch_ms) {
    WatchSample s;
    s.seconds = seconds;
    s.epoch_ms = epoch_ms;
    // Every slot starts without a value, so whatever is not filled below stays unknown and is not
    // taken for 0.
    s.values.resize(components().size());
    auto put = [&](const char* key, std::optional<int64_t> v) { s.values[component_index(key)] = v; };

    // A figure of 0 counts as not read and leaves the slot empty. The kB figure becomes bytes:
    // 2048 kB are 2,097,152.
    if (report.process.vm_rss_kb > 0) put("rss", report.process.vm_rss_kb * 1024);
    if (report.process.threads > 0) put("threads", report.process.threads);

    const OrderedJson& jvm = report.jvm_memory;
    if (const auto* heap = record(jvm, "heap")) put("heapUsed", record_int(*heap, "used"));
    if (report.rss_memory.contains("heap")) put("heapResident", json_count(report.rss_memory["heap"]));
    if (const auto* nonheap = record(jvm, "nonheap")) {
        put("nonheap", record_int(*nonheap, "used"));
        // Sum of the two class metadata pools; one that is absent adds 0. Without a nonheap record
        // the slot stays empty.
        int64_t meta = 0;
        for (const char* pool : {"metaspace", "compressed_class_space"})
            if (const auto* r = record(*nonheap, pool)) meta += record_int(*r, "used");
        put("metaspace", meta);
    }
    // Declared outside the block because the NMT step subtracts it; it stays 0 when there are no
    // buffer pool records.
    int64_t direct = 0;
    if (const auto* pools = record(jvm, "buffer_pool")) {
        int64_t mapped = 0;
        // Newer JDKs report more than one mapped pool, so all names that begin with "mapped" are
        // added up, while "direct" must match exactly.
        for (auto& [name, value] : pools->items()) {
            if (!value.is_object()) continue;
            if (name == "direct") direct = record_int(value, "used");
            if (name.rfind("mapped", 0) == 0) mapped += record_int(value, "used");
        }
        put("direct", direct);
        put("mapped", mapped);
    }

    if (report.nmt_mode) {
        const bool detail = *report.nmt_mode == "detail";
        const OrderedJson* nonheap = record(report.formatted, "nonheap");
        for (const auto& name : NMT_NONHEAP_CATEGORIES) {
            const std::string key = nmt_record_key(name);
            const OrderedJson* r = nonheap ? record(*nonheap, key) : nullptr;
            if (!r) continue;
            // In detail mode a category without a resident figure falls back to its committed
            // size.
            int64_t kb = detail && r->contains("rss_kb") ? record_int(*r, "rss_kb") : record_int(*r, "committed_kb");
            int64_t bytes = kb * 1024;
            // With 50 MB in Other and 30 MB of direct buffers, 20 MB remain. Used buffer space can
            // exceed the resident or committed figure, and the lower bound of 0 then prevents a
            // negative size.
            if (key == "other") bytes = std::max<int64_t>(0, bytes - direct);
            s.values[component_index(NMT_PREFIX + key)] = bytes;
        }
    }

    // The key is tested first because reading an absent key through [] on a const JSON object is
    // undefined.
    if (report.glibc.contains("glibcInUseBytes")) put("glibcInUse", json_count(report.glibc["glibcInUseBytes"]));
    if (report.glibc.contains("glibcCachedEstimated"))
        put("glibcCached", json_count(report.glibc["glibcCachedEstimated"]));
    if (report.rss_memory.contains("JNIMemory")) put("jni", json_count(report.rss_memory["JNIMemory"]));
    return s;
}

}  // namespace vorlan::watch
