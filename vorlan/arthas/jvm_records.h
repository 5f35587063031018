#pragma once
// Records of the JVM queries that the memory report reads. Sizes are bytes unless a name ends
// in _kb. The JVM memory record itself is an ordered JSON document (see get_jvm_memory), since
// the report adds fields to it and writes it out in its own key order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace vorlan {

using OrderedJson = nlohmann::ordered_json;

// A JSON number as a 64-bit count: fractions cut, values beyond the range held at its ends;
// anything else is 0.
inline int64_t json_count(const OrderedJson& value) {
    if (value.is_number_unsigned()) return common::saturate_to_int64(static_cast<double>(value.get<uint64_t>()));
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float()) return common::saturate_to_int64(value.get<double>());
    return 0;
}

struct HeapInstanceRow {
    int64_t instances = 0;
    int64_t bytes = 0;
    std::string class_name;
};

// The class histogram; absent (an empty record in the document) when it could not be taken.
struct HeapInstances {
    std::vector<HeapInstanceRow> instance_data;  // histogram order, at most `top` rows
    int64_t total_instances = 0;                 // 0 without a "Total" line
    int64_t total_bytes = 0;
};
// {"instanceData": [{"instances", "bytes", "className"}...], "totalInstances", "totalBytes"}, or {}.
OrderedJson to_json(const std::optional<HeapInstances>& heap);

// Start address text as the JVM prints it ("0x00000000c0000000") -> "heap", "PSYoungGen",
// "ParOldGen", "new generation" or "tenured generation".
using HeapVmaMap = std::map<std::string, std::string>;

// One class loader row. Over HTTP the counts are the agent's numbers; over telnet
// the counts are the console columns as text (loadedCount empty when the console has none).
struct ClassLoaderRow {
    std::string class_loader_name;
    OrderedJson loaded_count;
    OrderedJson number_of_instance;
};
OrderedJson to_json(const std::vector<ClassLoaderRow>& rows);

// JVM flags in the order jcmd VM.flags gives them: name -> value text ("true"/"false" for booleans).
using FlagMap = std::vector<std::pair<std::string, std::string>>;
OrderedJson to_json(const FlagMap& flags);

struct NmtInfo {
    std::string text;                 // empty when absent
    std::optional<std::string> mode;  // "detail", "summary" or absent
};

// glibc mallinfo field name -> value.
using MallinfoMap = std::map<std::string, int64_t>;

}  // namespace vorlan
