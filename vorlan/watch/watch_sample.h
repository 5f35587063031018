#pragma once
// One sample of a watch: the figures of one memory report reduced to the components whose
// growth the watch follows. The catalogue of components is fixed, so a sample is a value (or
// none) per catalogue entry.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorlan/report/memory_report.h"

namespace vorlan::watch {

enum class Unit { BYTES, COUNT };

struct Component {
    std::string key;     // the document's name
    std::string label;   // the console's name
    Unit unit = Unit::BYTES;
    // Ranked components are the near-disjoint parts of the RSS that the top grower is chosen
    // from; the others (VmRSS itself, heap used, glibc in use, ...) overlap them and are shown only.
    bool ranked = false;
    std::string cause;   // what its growth usually means
};

// The catalogue, in console order: VmRSS, heap, non-heap, buffers, threads, each NMT category,
// glibc, JNI memory.
const std::vector<Component>& components();
// Index of a key in the catalogue; throws std::out_of_range for an unknown key.
size_t component_index(const std::string& key);

struct WatchSample {
    double seconds = 0;   // since the watch's first sample
    int64_t epoch_ms = 0; // wall clock
    std::vector<std::optional<int64_t>> values;  // per catalogue entry
    std::optional<int64_t> value(const std::string& key) const { return values.at(component_index(key)); }
};

// The components of one report. NMT categories count their resident size when NMT runs in
// detail mode, else their committed size; "NMT Other" leaves out the direct buffers, which the
// JVM tracks there too.
WatchSample sample_from_report(const MemoryReport& report, double seconds, int64_t epoch_ms);

}  // namespace vorlan::watch
