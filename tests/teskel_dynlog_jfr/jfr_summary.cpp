/*
 * Runs the JDK's summary tool on one recording and turns the table it prints into a map from event
 * type to count.
 */
#include "jfr_summary.h"

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "common/run_cmd.h"
#include "common/text.h"

std::map<std::string, long> recorded_event_types(const std::string& java, const std::string& recording) {
    const std::string jfr = std::filesystem::path(java).parent_path() / "jfr";
    auto r = common::run_cmd(std::vector<std::string>{jfr, "summary", recording}, 60);
    if (r.code != 0) throw std::runtime_error("jfr summary failed: " + r.err);
    std::map<std::string, long> types;
    // Lines above the `=====` rule, such as `Chunks: 1`, can also have a number as second field
    // and would pass for event types.
    bool table = false;
    for (auto line : common::split_lines(r.out)) {
        if (line.starts_with("=====")) {
            table = true;
            continue;
        }
        auto f = common::split_fields(line);
        if (!table || f.size() < 2) continue;
        if (auto n = common::to_number<long>(f[1]); n && *n > 0) types[std::string(f[0])] = *n;
    }
    return types;
}
