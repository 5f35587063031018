#pragma once
// Attribution of a Java process's resident memory: the JVM's pools merged with Native Memory
// Tracking, glibc's cached memory, and the remainder (JNI memory). Kept apart from the report's
// run so that fixtures test every figure: these functions read only the records collected
// before (JVM record, NMT result, smaps segments, malloc statistics), never the process.
//
// Records are taken as they come: a missing field, or one that is not a number, counts as 0;
// a JNI figure below 0 is logged and given as 0; smaps without the heap's mappings give no
// heap figure. Nothing is thrown but std::bad_alloc, and nlohmann::json::type_error from
// format_jvm_memory when the JVM record is neither an object nor null. Figures are bytes,
// except those named _kb and the resident heap size (KB, as smaps gives it).
//
// The JVM memory record is an ordered JSON document (see vorlan/arthas/jvm_records.h). The
// formatted record shares its records with it: fields that formatting adds to `heap`,
// `metaspace` or `compressed_class_space` are written into the JVM record as well.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/proc_utils.h"
#include "vorlan/arthas/jvm_records.h"
#include "vorlan/nmt/nmt_report.h"

namespace tramsel {
struct MallocStatsResult;
}

namespace vorlan {

// The NMT categories that get a record of their own in the formatted non-heap section.
extern const std::vector<std::string> NMT_NONHEAP_CATEGORIES;
// "Native Memory Tracking" -> "native_memory_tracking".
std::string nmt_record_key(const std::string& category);

// Resets and recomputes buffer_pool's max/used/total sums in the JVM record and builds the
// formatted record (heap, nonheap, and with NMT the NMT fields and records).
OrderedJson format_jvm_memory(OrderedJson& jvm_memory, const nmt::NMTResult* nmt_result);

// Sum of the resident sizes (KB) of the smaps mappings that start at a heap address, or, when
// the JVM named no heap address (ZGC), of the "/memfd:java_heap" mappings; absent when no
// mapping matches ("Can't find heap section in smaps!").
std::optional<int64_t> get_heap_real_usage(const std::vector<common::SmapsSegment>& segments,
                                           const HeapVmaMap& heap_addresses);

// The glibc record of the report ({} without statistics).
OrderedJson calculate_glibc_cached_memory(const tramsel::MallocStatsResult* stats);

int64_t calculate_nmt_other_memory(const OrderedJson& formatted, const std::optional<std::string>& nmt_mode,
                                   bool use_rss);

int64_t calculate_jni_memory(int64_t rss_kb, const OrderedJson& jvm_memory, int64_t heap_resident_kb,
                             const OrderedJson& glibc_info, const std::optional<std::string>& nmt_mode,
                             const nmt::NMTResult* nmt_result);

OrderedJson calculate_rss_memory(int64_t rss_kb, const OrderedJson& jvm_memory, int64_t heap_resident_kb,
                                 const OrderedJson& glibc_info, const OrderedJson& formatted,
                                 const std::optional<std::string>& nmt_mode, const nmt::NMTResult* nmt_result);

// A number of a record (0 when missing or not a number).
int64_t record_int(const OrderedJson& record, const char* key);

}  // namespace vorlan
