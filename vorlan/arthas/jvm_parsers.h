#pragma once
// Pure parsers of the agent's and the attach tool's answers to the JVM queries.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorlan/arthas/jvm_records.h"

namespace vorlan {

// JVM memory record from the results of the agent's `memory` command over HTTP. Key order:
// the sections as the agent lists them, then jvmUsedTotal, jvmMaxTotal, jvmCommittedTotal.
// Throws std::runtime_error when there is no memory result.
OrderedJson jvm_memory_from_results(const OrderedJson& results);

// JVM memory record from the console text of `memory`: buffer_pool first (with its own sums),
// then the sections in console order, then the three totals.
OrderedJson jvm_memory_from_console(std::string_view text);

// A console size: "-" or empty -> -1; K/M/G suffix (a fraction allowed) -> bytes, truncated;
// a bare integer as is; anything else -1.
int64_t console_size(std::string_view value);

// jattach inspectheap output -> the first `top` rows and the totals.
HeapInstances parse_class_histogram(std::string_view text, size_t top);

// jcmd GC.heap_info output -> heap area start addresses.
HeapVmaMap parse_heap_areas(std::string_view text);

std::vector<ClassLoaderRow> class_loaders_from_results(const OrderedJson& results, size_t top);
std::vector<ClassLoaderRow> class_loaders_from_console(std::string_view text, size_t top);

// jcmd VM.flags output -> flags.
FlagMap parse_vm_flags(std::string_view text);

enum class NmtAnswer { NotEnabled, DetailNotEnabled, Report };
NmtAnswer classify_nmt_answer(std::string_view text);

// "name: value" lines after a heading; "not supported" or a negative uordblks give an empty map.
MallinfoMap parse_mallinfo(std::string_view text);

}  // namespace vorlan
