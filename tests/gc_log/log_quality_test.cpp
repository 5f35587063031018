/*
 * Runs validate_log_quality over a table of small log texts, each with a given format name, and
 * checks the exact issue list and the sufficient flag that come back. One loop serves all rows, so
 * a new case needs only a new table entry.
 */
#include "teskel/gc_log/log_quality.h"

#include <gtest/gtest.h>

using namespace gc_log;
using Strings = std::vector<std::string>;

TEST(LogQuality, Table) {
    // Issues are compared as whole strings, so a reworded message in the validator must be changed
    // here too.
    const std::string no_start = "No [gc,start] events in unified log (selector tag too narrow or level below info)";
    const std::string no_level = "No level decorator in unified log (parser regex requires [info]/[debug])";
    const std::string no_time = "No time/uptime decorator in unified log";
    struct Case {
        const char* name;
        std::string text;
        const char* format;
        // Order counts, as vectors compare element by element: "unified nothing" expects start,
        // then level, then time.
        Strings issues;
    };
    // The late-start row puts its [gc,start] line behind more than 10000 characters and still
    // expects no_start. A [500ms] stamp yields no_time, while [0.5s] passes.
    const std::vector<Case> cases = {
        {"empty", "", "unified", {"Empty log text"}},
        {"classic plain GC lines", "1.234: [GC (Allocation Failure) 1K->0K(2K), 0.01 secs]\n", "classic", {}},
        {"classic date stamps", "x 2024-01-15T10:30:00.123+0800: [Full GC ...\n", "classic", {}},
        {"classic bare", "[GC 1K->0K(2K), 0.01 secs]\n", "classic",
         {"No timestamps found (missing PrintGCDateStamps/PrintGCTimeStamps)", "No GC details found (missing PrintGCDetails)"}},
        {"unified complete", "[0.5s][info][gc,start] GC(0) Pause Young\n", "unified", {}},
        {"unified padded", "[2024-01-15T10:30:00.000+0000][info ][gc,start    ] GC(0) Pause Young\n", "unified", {}},
        {"unified trace level", "[0.5s][trace][gc,start] GC(0) x\n", "unified", {}},
        {"unified uptime millis", "[500ms][info][gc,start] GC(0) Pause Young\n", "unified", {no_time}},
        {"unified nothing", "[gc] GC(0) Pause Young\n", "unified", {no_start, no_level, no_time}},
        {"start line only late", "[0.5s][info][gc] " + std::string(10000, 'x') + "\n[0.6s][info][gc,start] GC(0)\n",
         "unified", {no_start}},
        {"generational ZGC opens collections on [gc] lines",
         "[0.3s][info][gc          ] GC(3) Minor Collection (Allocation Rate)\n"
         "[0.3s][info][gc,phases   ] GC(3) y: Pause Mark Start 0.010ms\n"
         "[0.4s][info][gc          ] GC(3) Minor Collection (Allocation Rate) 60M(62%)->62M(65%) 0.020s\n",
         "unified", {}},
        {"generational ZGC without its phases (-Xlog:gc)",
         "[0.3s][info][gc] GC(3) Minor Collection (Allocation Rate)\n"
         "[0.4s][info][gc] GC(3) Minor Collection (Allocation Rate) 60M(62%)->62M(65%) 0.020s\n",
         "unified", {no_start}},
        {"only the end of a generational collection",
         "[0.4s][info][gc] GC(3) Minor Collection (Allocation Rate) 60M(62%)->62M(65%) 0.020s\n", "unified", {no_start}},
        {"unknown", "whatever", "unknown", {"Unknown log format, cannot validate"}},
    };
    for (const auto& c : cases) {
        auto q = validate_log_quality(c.text, c.format);
        EXPECT_EQ(q.issues, c.issues) << c.name;
        // Sufficiency is derived from the expected list: an empty one means true, while the two
        // issues of "classic bare" mean false.
        EXPECT_EQ(q.sufficient, c.issues.empty()) << c.name;
    }
}
