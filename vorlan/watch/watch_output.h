#pragma once
// What a watch shows: one compact line per sample (sizes in MB), the growth table with the
// closing sentence, and the -j document of the series (its own version, apart from the single
// report's).

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlan/watch/growth.h"
#include "vorlan/watch/watch_sample.h"

namespace vorlan::watch {

inline constexpr const char* WATCH_DOCUMENT_VERSION = "1.0";
// NMT categories shown per line: the largest ones of the first sample.
inline constexpr size_t ROW_NMT_CATEGORIES = 3;

// The columns of the sample lines, chosen from the first sample: the fixed ones, and the largest
// NMT categories when NMT is on.
class SampleLines {
public:
    explicit SampleLines(const WatchSample& first);
    std::string header() const;
    std::string line(const WatchSample& sample) const;

private:
    std::vector<size_t> columns_;  // catalogue indexes
};

// The growth table and, below it, the sentence and the noise floor.
std::string render_growth(const GrowthVerdict& verdict, size_t sample_count);

struct WatchRun {
    int pid = 0;
    int interval_seconds = 0;
    std::optional<std::string> nmt_mode;
    bool interrupted = false;
    std::vector<WatchSample> samples;
};

nlohmann::ordered_json build_watch_document(const WatchRun& run, const GrowthVerdict& verdict);

}  // namespace vorlan::watch
